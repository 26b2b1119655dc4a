/*
 * Starts a ser2net process on free loopback ports for one device path and supplies the small
 * socket and termios helpers that tests use around it. The constructor writes the config, spawns
 * the child and polls until both ports accept, leaving the outcome in listening_ instead of
 * throwing. The URLs are built from the same two port numbers that went into the config, and waits
 * go through eventually().
 */
#include "ser2net_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "eventually.h"

namespace kovran::e2e {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

// The caller owns the returned descriptor. A failed socket() throws, while a failed connect()
// closes the descriptor and gives -1.
int connectToLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in address = loopback(port);
  int result;
  do {
    result = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The deadline is fixed once, so a peer that keeps trickling bytes cannot extend it. Bytes
// gathered before a timeout or read error are still returned, and the descriptor stays open for
// the caller.
std::string readUntilClosed(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string got;
  char buffer[4096];
  while (true) {
    pollfd readable{fd, POLLIN, 0};
    int ready = poll(&readable, 1, millisecondsUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return got;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return got;
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

termios lineSettingsOf(const std::string& path) {
  // O_NOCTTY keeps the device from becoming the test's controlling terminal, and O_NONBLOCK keeps
  // open() from waiting for a carrier.
  int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  termios settings{};
  int result = tcgetattr(fd, &settings);
  // Saved before close(), which may overwrite errno.
  int error = errno;
  close(fd);
  if (result != 0) throw std::system_error(error, std::generic_category(), "tcgetattr");
  return settings;
}

Ser2netServer::Ser2netServer(const std::string& device, Ser2netOptions options)
    : device_(device), rawPort_(freeLocalPort()), telnetPort_(freeLocalPort()) {
  std::string config = (directory_.path() / "ser2net.yaml").string();
  ser2net::writeSer2netConfig(
      config, {device, rawPort_, telnetPort_, options.lineDefaults, false, options.extraOptions});
  std::string log = (directory_.path() / "ser2net.log").string();
  int output = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // -u: no UUCP lock files, which would need /var/lock; -P: the pid file stays in our folder.
  ChildSetup setup;
  setup.program = "ser2net";
  setup.args = {"-n", "-u", "-c", config, "-P", (directory_.path() / "ser2net.pid").string()};
  setup.stdoutFd = output;
  setup.stderrFd = output;
  child_ = std::make_unique<ChildProcess>(setup);
  close(output);
  // An early exit of ser2net makes the condition false too, so a failed start shows up as
  // listening() being false once the timeout has passed.
  listening_ = eventually([this] {
    return !child_->hasExited() && listensOnLoopback(rawPort_) && listensOnLoopback(telnetPort_);
  });
}

Ser2netServer::~Ser2netServer() { child_->kill(); }

std::string Ser2netServer::socketUrl() const {
  return "socket://127.0.0.1:" + std::to_string(rawPort_);
}

std::string Ser2netServer::rfc2217Url() const {
  return "rfc2217://127.0.0.1:" + std::to_string(telnetPort_);
}

// Looks at what the ser2net process holds open, so no client connection is needed that would
// itself occupy the line.
bool Ser2netServer::waitUntilLineReleased() const {
  return eventually([&] { return !ser2net::holdsPath(child_->pid(), device_); });
}

void Ser2netServer::kill() { child_->kill(); }

}  // namespace kovran::e2e
