#include "common/output_descriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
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

int openTwin(int fd) {
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  int twin;
  do {
    twin = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (twin < 0 && errno == EINTR);
  return twin;
}

void waitForRoom(int fd) {
  WaitHandle writable{fd, POLLOUT};
  waitUntilReady({&writable, 1}, -1);
}

}  // namespace

OutputDescriptor::OutputDescriptor(int fd) : fd_(fd) {
  struct stat info {};
  if (fd_ < 0 || ::fstat(fd_, &info) != 0) return;
  regularFile_ = S_ISREG(info.st_mode);
  if (regularFile_) return;
  if (isNonBlocking(fd_)) {
    twin_ = fd_;
    return;
  }
  twin_ = openTwin(fd_);
  ownsTwin_ = twin_ >= 0;
}

OutputDescriptor::~OutputDescriptor() {
  if (ownsTwin_) ::close(twin_);
}

void OutputDescriptor::writeAll(std::string_view bytes) const {
  if (twin_ < 0 && !regularFile_) {
    writeAfterPoll(bytes);
    return;
  }
  int fd = regularFile_ ? fd_ : twin_;
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EAGAIN) waitForRoom(fd);
    if (written < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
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
