/*
 * Opens a pseudo-terminal pair and passes bytes through either end under time limits, so a silent
 * peer gives a short result or an exception instead of a hang. Both ends are non-blocking, and the
 * helpers poll before each read or write.
 */
#include "support/serial/pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace kovran {

namespace {

// Stops at 0 because poll takes a negative timeout as no limit.
int msLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  return static_cast<int>(
      std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
}

// Also true on a hang-up or error, which poll reports unasked, so callers still check what read or
// write returns.
bool waitFor(int fd, short events, int timeoutMs) {
  pollfd handle{fd, events, 0};
  return ::poll(&handle, 1, timeoutMs) > 0;
}

void writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (!waitFor(fd, POLLOUT, 5000)) throw std::runtime_error("pty does not take bytes");
    ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0) throw std::runtime_error("pty write failed");
    done += static_cast<std::size_t>(put);
  }
}

}  // namespace

PtyPair::PtyPair() {
  device_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (device_ < 0 || ::grantpt(device_) != 0 || ::unlockpt(device_) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  portPath_ = ::ptsname(device_);
  portHolder_ = ::open(portPath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // Raw mode keeps the terminal layer from echoing bytes or translating them, such as a carriage
  // return into a line feed.
  termios raw{};
  ::tcgetattr(portHolder_, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(portHolder_, TCSANOW, &raw);
}

PtyPair::~PtyPair() {
  if (portHolder_ >= 0) ::close(portHolder_);
  if (device_ >= 0) ::close(device_);
}

void PtyPair::send(const std::string& bytes) { writeAll(device_, bytes); }

void PtyPair::sendFromPort(const std::string& bytes) { writeAll(portHolder_, bytes); }

std::string PtyPair::receive(std::size_t count, int timeoutMs) {
  // One deadline covers all the reads, so bytes that trickle in do not extend the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string bytes;
  char chunk[512];
  while (bytes.size() < count && waitFor(device_, POLLIN, msLeft(deadline))) {
    ssize_t got = ::read(device_, chunk, std::min(sizeof chunk, count - bytes.size()));
    if (got <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  return bytes;
}

std::string PtyPair::receiveUntil(char stop, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string bytes;
  char byte;
  // Takes one byte at a time so that whatever follows `stop` stays unread for the next call.
  while (waitFor(device_, POLLIN, msLeft(deadline)) && ::read(device_, &byte, 1) == 1) {
    if (byte == stop) return bytes;
    bytes += byte;
  }
  return bytes;
}

bool PtyPair::portHasInput(int timeoutMs) { return waitFor(portHolder_, POLLIN, timeoutMs); }

void PtyPair::hangUp() {
  ::close(device_);
  // Keeps the destructor from closing the same number again, which might by then belong to another
  // open file.
  device_ = -1;
}

}  // namespace kovran
