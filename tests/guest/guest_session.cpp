#include "guest_session.h"

namespace kovran::guest {

std::string everyByteValue(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 256);
  return bytes;
}

std::string withoutRequestsOr255(std::size_t size) {
  std::string bytes;
  for (std::size_t i = 0; bytes.size() < size; ++i) {
    char value = static_cast<char>(i % 256);
    if (value != '!' && value != '\xff') bytes += value;
  }
  return bytes;
}

std::map<std::string, std::string> guestFiles() {
  return {{"ALL.BIN", everyByteValue(20480)},
          {"PLAIN.BIN", withoutRequestsOr255(20000)},
          {"LARGE.BIN", everyByteValue(60000)},
          {"SMALL.BIN", everyByteValue(256)}};
}

GuestSession::GuestSession(const std::string& name, const BootOptions& options) {
  std::filesystem::path folder = std::filesystem::path(GUEST_RUNS) / name;
  std::filesystem::path image = folder.string() + ".cpio";
  std::filesystem::create_directories(folder.parent_path());
  ImageParts parts{GUEST_PACKAGES, KOVRAN_PROGRAM, GUEST_PROBE, "/usr/bin/strace", GUEST_INIT,
                   guestFiles()};
  writeInitramfs(parts, image);
  GuestConfig config{options.scenario, folder, kernelOf(GUEST_PACKAGES), image,
                     options.dataLineTakesBreaks, options.usbAdapter};
  qemu_ = std::make_unique<QemuGuest>(config);
  terminal_ = std::make_unique<GuestTerminal>(qemu_->ptyPath("term"));
}

bool GuestSession::prompted(std::size_t times, milliseconds limit) {
  return terminal_->waitForText(kPrompt, times, limit);
}

bool GuestSession::endProgram() {
  terminal_->type("\r");
  return qemu_->waitForExit(kStepLimit);
}

std::string GuestSession::evidence() {
  return qemu_->evidence() + "--- kovran's terminal\n" + terminal_->output() + "\n";
}

}  // namespace kovran::guest
