#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace kovran {

// A listener on a free loopback port. The kernel completes connects to it before any accept.
class LoopbackListener {
 public:
  // backlog: how many connects the kernel completes before one is accepted, less one.
  explicit LoopbackListener(int backlog = 4)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    where_.sin_family = AF_INET;
    where_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof where_;
    EXPECT_EQ(::bind(fd_, address(), length), 0);
    EXPECT_EQ(::listen(fd_, backlog), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&where_), &length);
  }
  ~LoopbackListener() { ::close(fd_); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
  // Ready once a connect has come in.
  int fd() const { return fd_; }
  int port() const { return ntohs(where_.sin_port); }
  std::string service() const { return std::to_string(port()); }
  const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&where_); }
  socklen_t addressLength() const { return sizeof where_; }

 private:
  int fd_;
  sockaddr_in where_{};
};

// Reads from the peer's end until `count` bytes or the end came, waiting at most 5 s per read.
inline std::string readFromPeer(int fd, std::size_t count) {
  std::string got;
  char buffer[512];
  while (got.size() < count) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 5000) <= 0) break;
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - got.size()));
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

}  // namespace kovran
