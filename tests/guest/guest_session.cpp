/*
 * Makes the files the guest tests send and brings up the guest for one test. The constructor packs
 * an initramfs, boots QEMU on it, then opens the pty that QEMU gave the label "term". That order
 * is fixed: QEMU reads the image at start, and the terminal's path is known once QemuGuest has
 * been constructed. Later calls type and wait through the terminal, and turn to QEMU for the exit
 * and the logs.
 */
#include "guest_session.h"

#include <stdexcept>
#include <vector>

namespace kovran::guest {

std::string everyByteValue(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 256);
  return bytes;
}

std::string withoutRequestsOr255(std::size_t size) {
  std::string bytes;
  // Counts the bytes kept, so the result has exactly size bytes although values are skipped: i =
  // 32 fills index 32, i = 33 ('!') adds nothing, and i = 34 lands at index 33.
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

namespace {

// ser2net loads its accepters and connectors as modules at run time, so ldd cannot name them.
std::vector<std::filesystem::path> ser2netFiles() {
  std::filesystem::path program = "/usr/sbin/ser2net";
  if (!std::filesystem::exists(program)) throw std::runtime_error("no " + program.string());
  std::vector<std::filesystem::path> files = {program};
  const std::filesystem::path modules = "/usr/libexec/x86_64-linux-gnu/gensio";
  // The version folders are listed, not named, so any installed version is found; a missing
  // modules folder throws here.
  for (const auto& version : std::filesystem::directory_iterator(modules)) {
    for (const char* module : {"net", "telnet", "serialdev"}) {
      files.push_back(version.path() / ("libgensio_" + std::string(module) + ".so"));
    }
  }
  return files;
}

}  // namespace

GuestSession::GuestSession(const std::string& name, const BootOptions& options) {
  std::filesystem::path folder = std::filesystem::path(GUEST_RUNS) / name;
  // Beside the run folder, not inside it: QemuGuest empties that folder before it starts, which
  // would delete the image.
  std::filesystem::path image = folder.string() + ".cpio";
  std::filesystem::create_directories(folder.parent_path());
  ImageParts parts{GUEST_PACKAGES, KOVRAN_PROGRAM, GUEST_PROBE, "/usr/bin/strace", GUEST_INIT,
                   guestFiles(), {}};
  if (options.withSer2net) parts.hostFiles = ser2netFiles();
  writeInitramfs(parts, image);
  GuestConfig config{options.scenario, folder, kernelOf(GUEST_PACKAGES), image,
                     options.dataLineTakesBreaks, options.usbAdapters, options.fourUarts};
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
