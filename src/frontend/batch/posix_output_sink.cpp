#include "frontend/batch/posix_output_sink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "common/program_end.h"
#include "common/wait.h"

namespace kovran {

namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_rdev == b.st_rdev;
}

// A second open file of the same terminal or pipe, whose O_NONBLOCK is this program's alone.
int reopenedNonBlocking(int fd, const struct stat& original) {
  Text path = "/proc/self/fd/" + std::to_string(fd);
  int own;
  do {
    own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (own < 0 && errno == EINTR);
  if (own < 0) return -1;
  struct stat opened {};
  if (::fstat(own, &opened) == 0 && sameFile(opened, original)) return own;
  ::close(own);
  return -1;
}

bool roomNow(int fd) {
  pollfd ready{fd, POLLOUT, 0};
  int found;
  do {
    found = ::poll(&ready, 1, 0);
  } while (found < 0 && errno == EINTR);
  return found != 0;
}

std::int64_t steadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

DescriptorSink::DescriptorSink(int fd, int patienceMs) : fd_(fd), patienceLeftMs_(patienceMs) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return;
  if (S_ISSOCK(status.st_mode)) {
    way_ = Way::Socket;
  } else if (S_ISCHR(status.st_mode) || S_ISFIFO(status.st_mode)) {
    own_ = reopenedNonBlocking(fd, status);
    way_ = own_ >= 0 ? Way::OwnDescription : Way::PollFirst;
  }
}

DescriptorSink::~DescriptorSink() {
  if (own_ >= 0) ::close(own_);
}

long DescriptorSink::putOnce(std::string_view bytes) {
  if (way_ == Way::Socket) {
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // Not a socket after all, or one that takes no send: written as a file.
    if (sent >= 0 || errno != ENOTSOCK) return sent;
    way_ = Way::Plain;
  }
  if (way_ == Way::PollFirst && !roomNow(fd_)) {
    errno = EAGAIN;
    return -1;
  }
  return ::write(writeFd(), bytes.data(), bytes.size());
}

std::size_t DescriptorSink::writeSome(std::string_view bytes) {
  for (;;) {
    long put = putOnce(bytes);
    if (put >= 0) return static_cast<std::size_t>(put);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return bytes.size();  // a reader gone or a broken device: the report is lost, no more
  }
}

bool DescriptorSink::waitForRoom() {
  if (patienceLeftMs_ <= 0) return false;
  std::int64_t startMs = steadyMs();
  const WaitHandle room[] = {{writeFd(), POLLOUT}};
  bool ready = false;
  try {
    ready = waitUntilReady(room, patienceLeftMs_);
  } catch (const ProgramEnd&) {
    // An ending signal ends the run now, whatever is left unwritten.
    patienceLeftMs_ = 0;
    return false;
  }
  patienceLeftMs_ -= static_cast<int>(steadyMs() - startMs);
  return ready;
}

}  // namespace kovran
