#include "common/output_descriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "common/wait.h"

namespace kovran {

namespace {

// Pipes take writes up to this size whole once they poll writable.
constexpr std::size_t kWriteChunk = 4096;

bool isNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

// Opened again, a pipe or a terminal is the same one; a pty's controlling side would be a new
// pty, and another device may act on an open, so those keep the poll for room.
bool sameWhenOpenedAgain(int fd, const struct stat& info) {
  if (S_ISFIFO(info.st_mode)) return true;
  if (!S_ISCHR(info.st_mode) || ::isatty(fd) != 1) return false;
  constexpr unsigned kPtyMultiplexerMajor = 5, kPtyMultiplexerMinor = 2;
  constexpr unsigned kFirstPtyMasterMajor = 128, kLastPtyMasterMajor = 135;
  unsigned deviceMajor = major(info.st_rdev);
  if (deviceMajor == kPtyMultiplexerMajor && minor(info.st_rdev) == kPtyMultiplexerMinor) return false;
  return deviceMajor < kFirstPtyMasterMajor || deviceMajor > kLastPtyMasterMajor;
}

int openTwin(int fd) {
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  int twin;
  do {
    twin = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (twin < 0 && errno == EINTR);
  return twin;
}

bool roomNow(int fd) {
  pollfd room{fd, POLLOUT, 0};
  int found;
  do {
    found = ::poll(&room, 1, 0);
  } while (found < 0 && errno == EINTR);
  return found != 0;
}

void waitForRoom(int fd) {
  WaitHandle writable{fd, POLLOUT};
  waitUntilReady({&writable, 1}, -1);
}

}  // namespace

OutputDescriptor::OutputDescriptor(int fd) : fd_(fd) {
  struct stat info {};
  if (fd_ < 0 || ::fstat(fd_, &info) != 0) return;
  // A file is never short of room, and a descriptor that is non-blocking already needs no
  // twin: either is written straight, as its own twin.
  if (S_ISREG(info.st_mode) || isNonBlocking(fd_)) {
    twin_ = fd_;
    return;
  }
  if (!sameWhenOpenedAgain(fd_, info)) return;
  twin_ = openTwin(fd_);
  ownsTwin_ = twin_ >= 0;
}

OutputDescriptor::~OutputDescriptor() {
  if (ownsTwin_) ::close(twin_);
}

void OutputDescriptor::writeAll(std::string_view bytes) const {
  if (twin_ < 0) {
    writeAfterPoll(bytes);
    return;
  }
  while (!bytes.empty()) {
    ssize_t written = ::write(twin_, bytes.data(), bytes.size());
    if (written < 0 && errno == EAGAIN) waitForRoom(twin_);
    if (written < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::size_t OutputDescriptor::writeNow(std::string_view bytes) const {
  if (fd_ < 0) return bytes.size();
  int fd = roomDescriptor();
  if (twin_ < 0) {
    if (!roomNow(fd_)) return 0;
    bytes = bytes.substr(0, std::min(bytes.size(), kWriteChunk));
  }
  for (;;) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written >= 0) return static_cast<std::size_t>(written);
    if (errno == EINTR) continue;
    return errno == EAGAIN ? 0 : bytes.size();
  }
}

void OutputDescriptor::writeAfterPoll(std::string_view bytes) const {
  while (fd_ >= 0 && !bytes.empty()) {
    waitForRoom(fd_);
    ssize_t written = ::write(fd_, bytes.data(), std::min(bytes.size(), kWriteChunk));
    if (written < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace kovran
