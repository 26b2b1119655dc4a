// Prints the one-request-at-a-time figure on the guest's 8250: first with kovran run without
// root's rights, where the UART's receive trigger stays at the driver's 8 bytes, then as root,
// where kovran lowers it to 1. QEMU does not pace the line, so these are not wire figures.
#include <chrono>
#include <cstdio>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "guest_session.h"

namespace {

using namespace kovran;
using namespace kovran::guest;

constexpr std::uint64_t kWarmUpBytes = 16;
constexpr std::uint64_t kMeasuredBytes = 1000;

device::DeviceSettings pingPong(std::uint64_t count) {
  device::DeviceSettings settings;
  settings.count = count;
  settings.burst = 1;
  settings.quietMs = 0;
  settings.retryMs = 10000;
  return settings;
}

double bytesPerSecond(GuestSession& session, device::Line& line, std::size_t prompt) {
  if (!session.prompted(prompt, kBootLimit)) throw std::runtime_error("no prompt");
  session.terminal().type("ALL.BIN\r");
  playDevice(line, pingPong(kWarmUpBytes), kStepLimit);
  auto start = std::chrono::steady_clock::now();
  DeviceRun run = playDevice(line, pingPong(kMeasuredBytes), milliseconds(60000));
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (run.report.bytesReceived != kMeasuredBytes) throw std::runtime_error("transfer stalled");
  session.terminal().type("\x1b");
  if (!session.prompted(prompt + 1)) throw std::runtime_error("Esc did not stop the transfer");
  return static_cast<double>(kMeasuredBytes) / took.count();
}

// The levels the probe saw while each kovran held the port.
std::vector<std::string> triggersWhileOpen(const std::string& console) {
  std::vector<std::string> levels;
  std::istringstream lines(console);
  std::string line;
  const std::string marker = "KOVRAN-PROBE during.trigger=";
  while (std::getline(lines, line)) {
    if (line.rfind(marker, 0) == 0) levels.push_back(line.substr(marker.size()));
  }
  return levels;
}

}  // namespace

int main() {
  try {
    GuestSession session("ping-pong", {"ping-pong"});
    device::SerialDeviceLine line(session.qemu().ptyPath("data"));
    double without = bytesPerSecond(session, line, 1);
    session.terminal().type("\r");  // ends the first kovran; the guest starts the second
    double with = bytesPerSecond(session, line, 3);
    session.terminal().type("\r");
    session.qemu().waitForExit(kStepLimit);
    std::vector<std::string> levels = triggersWhileOpen(session.qemu().consoleLog());
    levels.resize(2, "?");
    std::printf("guest 8250 ping-pong, one request at a time, %llu bytes:\n",
                static_cast<unsigned long long>(kMeasuredBytes));
    std::printf("  receive trigger %s bytes (not writable): %8.0f bytes/s\n", levels[0].c_str(), without);
    std::printf("  receive trigger %s byte (kovran lowers it): %6.0f bytes/s\n", levels[1].c_str(), with);
    return 0;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "guest_bench: %s\n", failure.what());
    return 1;
  }
}
