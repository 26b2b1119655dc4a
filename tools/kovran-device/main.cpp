#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <system_error>

#include "common/version.h"
#include "device_options.h"
#include "sim_device.h"

namespace {

using namespace kovran::device;

std::atomic<bool> stopRequested{false};

extern "C" void noteStop(int) { stopRequested.store(true); }

void catchStopSignals() {
  // No SA_RESTART, so a signal cuts short a blocking wait and the run loop sees the flag soon.
  struct sigaction action{};
  action.sa_handler = noteStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
}

class FileSink final : public ByteSink {
 public:
  // O_TRUNC empties an existing file even if no byte ever arrives.
  explicit FileSink(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
    if (!fd_.valid()) throw std::system_error(errno, std::generic_category(), path);
  }
  void take(std::string_view bytes) override {
    if (!writeAll(fd_.get(), bytes)) throw std::system_error(errno, std::generic_category(), "write");
  }

 private:
  UniqueFd fd_;
};

std::unique_ptr<Line> openLine(const DeviceCommandLine& command) {
  if (command.port.empty()) return std::make_unique<PtyPair>(PtyPair::open());
  return std::make_unique<SerialDeviceLine>(command.port);
}

void printReport(const DeviceReport& report) {
  std::printf("bytes received: %llu\n", static_cast<unsigned long long>(report.bytesReceived));
  std::printf("sha256: %s\n", report.sha256.c_str());
  if (report.hungUp) std::printf("hung up the line\n");
  if (report.lineLost) std::printf("the line went away\n");
}

int runDevice(const DeviceCommandLine& command) {
  std::unique_ptr<Line> line = openLine(command);
  std::unique_ptr<FileSink> sink;
  if (!command.output.empty()) sink = std::make_unique<FileSink>(command.output);
  // Caught before the path is shown, so whoever reads the path may stop the device at once.
  catchStopSignals();
  std::printf("%s\n", line->senderPath().c_str());
  // Into a pipe stdout is fully buffered, so without the flush a reader could wait for the path
  // until the program ends.
  std::fflush(stdout);
  SimDevice device(*line, command.settings, sink.get());
  printReport(device.run(stopRequested));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  DeviceCommandLine command = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!command.error.empty()) {
    // As kovran answers: the complaint and a pointer to the help, not the whole usage.
    std::fprintf(stderr, "kovran-device: %s\nTry 'kovran-device --help' for more information.\n",
                 command.error.c_str());
    return 2;
  }
  if (command.help) {
    std::fputs(kUsage, stdout);
    std::fputs(kovran::kBugReportLine, stdout);
    return 0;
  }
  if (command.version) {
    std::printf("kovran-device %s\n%s", kovran::kVersion, kovran::kVersionNotice);
    return 0;
  }
  try {
    return runDevice(command);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "kovran-device: %s\n", failure.what());
    return 1;
  }
}
