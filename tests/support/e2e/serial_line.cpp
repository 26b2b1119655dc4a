/*
 * Gives tests the device side of a serial port on a pseudo-terminal, in two forms. With SerialLine
 * the test sends and reads the bytes itself, and a symlink hides which pty is behind the port.
 * With BackgroundDevice a SimDevice runs on a thread and hands its report back through a promise,
 * which collect() takes once before it joins the thread.
 */
#include "serial_line.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace kovran::e2e {

SerialLine::SerialLine(std::chrono::milliseconds timeout)
    : timeout_(timeout), pair_(device::PtyPair::open()) {
  ignoreBrokenPipes();
  char pattern[] = "/tmp/kovran-line-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  directory_ = pattern;
  linkPath_ = directory_ + "/port";
  pointLinkAtDevice();
}

SerialLine::~SerialLine() {
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

void SerialLine::pointLinkAtDevice() {
  std::string fresh = linkPath_ + ".new";
  // A leftover link has to go first, since create_symlink() fails on an existing name. The rename
  // then swaps the link in one step, so a program opening the path finds the old device or the new
  // one, not a gap.
  std::filesystem::remove(fresh);
  std::filesystem::create_symlink(pair_.senderPath(), fresh);
  std::filesystem::rename(fresh, linkPath_);
}

void SerialLine::send(std::string_view bytes) {
  if (!device::writeAll(pair_.fd(), bytes)) throw std::runtime_error("serial line: write failed");
}

void SerialLine::sendRequests(int count) { send(std::string(static_cast<std::size_t>(count), '!')); }

const std::string& SerialLine::received() {
  if (pair_.isOpen()) device::readAvailable(pair_.fd(), received_);
  return received_;
}

std::string SerialLine::takeReceived() {
  received();
  return std::exchange(received_, {});
}

// The total includes bytes from earlier calls but not those removed by takeReceived(): with 10
// received and 5 more expected, pass 15.
bool SerialLine::waitForBytes(std::size_t total) {
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  while (received().size() < total) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pollfd readable{pair_.fd(), POLLIN, 0};
    ::poll(&readable, 1, millisecondsUntil(deadline));
  }
  return true;
}

void SerialLine::hangUp() {
  // Bytes still waiting in the pty would be lost with it, so they are gathered first.
  received();
  pair_.hangUp();
}

void SerialLine::reconnect() {
  pair_ = device::PtyPair::open();
  pointLinkAtDevice();
}

void MemorySink::take(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  bytes_ += bytes;
}

std::string MemorySink::contents() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

BackgroundDevice::BackgroundDevice(device::DeviceSettings settings, Start when)
    : pair_(device::PtyPair::open()),
      path_(pair_.senderPath()),
      report_(promise_.get_future()),
      settings_(settings) {
  if (when == Start::Now) start();
}

void BackgroundDevice::start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] {
    device::SimDevice device(pair_, settings_, &sink_);
    promise_.set_value(device.run(stop_));
  });
}

BackgroundDevice::~BackgroundDevice() { stop(); }

void BackgroundDevice::collect() {
  if (!thread_.joinable()) {
    finished_ = device::DeviceReport{};  // never started
    return;
  }
  // get() blocks until the thread has set the promise and can be called only once, so callers
  // check finished_ first.
  finished_ = report_.get();
  thread_.join();
}

std::optional<device::DeviceReport> BackgroundDevice::waitUntilDone(std::chrono::milliseconds timeout) {
  if (!finished_ && report_.wait_for(timeout) == std::future_status::ready) collect();
  return finished_;
}

device::DeviceReport BackgroundDevice::stop() {
  // The flag must be set before collect(), which could otherwise wait forever for a device that
  // does not end by itself.
  stop_.store(true);
  if (!finished_) collect();
  return *finished_;
}

}  // namespace kovran::e2e
