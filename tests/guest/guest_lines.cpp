/*
 * Gives the host its ends of the guest's lines: a terminal to type on and search, a telnet serial
 * line, a simulated device and a flood of requests. Descriptors are polled in short waits against
 * a steady-clock deadline, so a silent guest does not hold up a test past its limit. Terminal and
 * flood keep all they have read, and later calls search or measure that growing text. The telnet
 * line must lose its opening negotiation before anyone else reads from it, so its constructor does
 * that.
 */
#include "guest_lines.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace kovran::guest {

namespace {

constexpr milliseconds kConnectLimit{10000};
constexpr milliseconds kNegotiationLimit{2000};
// QEMU opens a telnet connection with this many bytes of option negotiation.
constexpr std::size_t kNegotiationBytes = 12;

using Clock = std::chrono::steady_clock;

// Stops at zero, because poll takes a negative timeout as a wait without end.
int msUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Also true on a hangup or an error, which the read that follows has to find out.
bool readable(int fd, int timeoutMs) {
  pollfd handle{fd, POLLIN, 0};
  return ::poll(&handle, 1, timeoutMs) > 0;
}

class StringSink final : public device::ByteSink {
 public:
  void take(std::string_view bytes) override { bytes_.append(bytes); }
  std::string bytes_;
};

}  // namespace

GuestTerminal::GuestTerminal(const std::string& ptyPath)
    : fd_(::open(ptyPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
  if (!fd_.valid()) throw std::system_error(errno, std::generic_category(), ptyPath);
  // Raw at once, or this end would echo the program's output back to it as keys.
  device::makeRawLine(fd_.get());
}

void GuestTerminal::type(std::string_view keys) {
  if (!device::writeAll(fd_.get(), keys)) throw std::runtime_error("terminal line gone");
}

bool GuestTerminal::takeOutput() { return device::readAvailable(fd_.get(), output_); }

std::size_t GuestTerminal::count(std::string_view text) {
  takeOutput();
  std::size_t found = 0;
  // The search resumes one character further on, so overlapping matches count: "aa" is found twice
  // in "aaa".
  for (std::size_t at = output_.find(text); at != std::string::npos; at = output_.find(text, at + 1)) {
    ++found;
  }
  return found;
}

bool GuestTerminal::waitForText(std::string_view text, std::size_t times, milliseconds limit) {
  Clock::time_point deadline = Clock::now() + limit;
  while (count(text) < times) {
    int left = msUntil(deadline);
    if (left == 0 || !takeOutput()) return false;
    // Sleeps until output arrives, for 50 ms at most, and then counts again over the whole text.
    readable(fd_.get(), std::min(left, 50));
  }
  return true;
}

const std::string& GuestTerminal::output() {
  takeOutput();
  return output_;
}

TelnetLine::TelnetLine(const std::string& socketPath) : path_(socketPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  Clock::time_point deadline = Clock::now() + kConnectLimit;
  for (;;) {
    // Each attempt gets a new socket, as one whose connect failed cannot portably be used again.
    fd_ = device::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
    if (msUntil(deadline) == 0) throw std::runtime_error("no telnet socket at " + socketPath);
    std::this_thread::sleep_for(milliseconds(50));
  }
  ::fcntl(fd_.get(), F_SETFL, O_NONBLOCK);
  skipNegotiation();
}

// The bytes are dropped so they don't pass for output of the program. On a line that stays quiet,
// the wait ends after two seconds and the connection is used as it is.
void TelnetLine::skipNegotiation() {
  Clock::time_point deadline = Clock::now() + kNegotiationLimit;
  std::string negotiation;
  while (negotiation.size() < kNegotiationBytes && readable(fd_.get(), msUntil(deadline))) {
    device::readAvailable(fd_.get(), negotiation);
  }
}

void TelnetLine::sendBreak() {
  if (!device::writeAll(fd_.get(), "\xff\xf3")) throw std::runtime_error("telnet line gone");
}

DeviceRun playDevice(device::Line& line, const device::DeviceSettings& settings, milliseconds limit) {
  StringSink sink;
  std::atomic<bool> stop{false};
  device::SimDevice device(line, settings, &sink);
  // run() occupies this thread, so a second one raises the stop flag when the limit passes.
  std::thread watchdog([&] {
    Clock::time_point deadline = Clock::now() + limit;
    while (!stop.load() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
    stop.store(true);
  });
  DeviceRun run;
  run.report = device.run(stop);
  // Lets the watchdog leave within about 10 ms when the device finishes early; it must be joined
  // before the locals it refers to go away.
  stop.store(true);
  watchdog.join();
  run.received = std::move(sink.bytes_);
  return run;
}

namespace {
constexpr std::size_t kFloodWindow = 64;
constexpr milliseconds kFloodRepeat{100};
constexpr milliseconds kFloodQuiet{1000};
}  // namespace

void RequestFlood::request(std::size_t count) {
  std::string requests(count, '!');
  // The line may take fewer bytes than offered, and just those taken count as sent and
  // outstanding. When it takes none, a later step tries again.
  ssize_t put = ::write(fd_, requests.data(), requests.size());
  if (put <= 0) return;
  sent_ += static_cast<std::uint64_t>(put);
  outstanding_ += static_cast<std::size_t>(put);
}

void RequestFlood::step() {
  Clock::time_point now = Clock::now();
  // Both times must be old: without the second test, a silent line would get a new burst on every
  // 10 ms step.
  if (now - lastByteAt_ > kFloodRepeat && now - lastBurstAt_ > kFloodRepeat) {
    outstanding_ = 0;  // requests that got no answer are taken as lost
    request(kFloodWindow);
    lastBurstAt_ = now;
  } else if (now - lastByteAt_ <= kFloodRepeat && outstanding_ < kFloodWindow) {
    // Tops the window up: with 64 outstanding and 10 answers in, 54 remain and the next step asks
    // for 10 more.
    request(kFloodWindow - outstanding_);
  }
  if (!readable(fd_, 10)) return;
  std::size_t before = received_.size();
  device::readAvailable(fd_, received_);
  std::size_t answers = received_.size() - before;
  if (answers == 0) return;
  // Answers to requests already written off can still arrive, so the subtraction is capped to keep
  // the unsigned count from wrapping.
  outstanding_ -= std::min(outstanding_, answers);
  lastByteAt_ = Clock::now();
}

void RequestFlood::run(milliseconds during) {
  Clock::time_point deadline = Clock::now() + during;
  while (msUntil(deadline) > 0) step();
}

// Requests go on during the quiet second too. The result includes bytes from earlier run() calls,
// and may be shorter than expected if the limit passes first.
std::string RequestFlood::runUntilQuiet(std::size_t expected, milliseconds limit) {
  Clock::time_point deadline = Clock::now() + limit;
  while (msUntil(deadline) > 0) {
    if (received_.size() >= expected && Clock::now() - lastByteAt_ > kFloodQuiet) break;
    step();
  }
  return received_;
}

// Keeps reading for the full time, even after bytes have arrived, so that late ones are included.
std::string collect(int fd, milliseconds during) {
  Clock::time_point deadline = Clock::now() + during;
  std::string bytes;
  while (msUntil(deadline) > 0) {
    if (readable(fd, msUntil(deadline))) device::readAvailable(fd, bytes);
  }
  return bytes;
}

}  // namespace kovran::guest
