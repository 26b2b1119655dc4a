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
#include <thread>

namespace kovran::e2e {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

template <typename Condition>
bool pollFor(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + kDefaultTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace

int freeLocalPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    int error = errno;
    close(fd);
    throw std::system_error(error, std::generic_category(), "bind");
  }
  close(fd);
  return ntohs(address.sin_port);
}

bool listensOnLoopback(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local == wanted && state == "0A") return true;  // 0A: LISTEN
  }
  return false;
}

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
  int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  termios settings{};
  int result = tcgetattr(fd, &settings);
  int error = errno;
  close(fd);
  if (result != 0) throw std::system_error(error, std::generic_category(), "tcgetattr");
  return settings;
}

Ser2netServer::Ser2netServer(const std::string& device, Ser2netOptions options)
    : device_(device), rawPort_(freeLocalPort()), telnetPort_(freeLocalPort()) {
  std::string config = writeConfig(device, options);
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
  listening_ = pollFor([this] {
    return !child_->hasExited() && listensOnLoopback(rawPort_) && listensOnLoopback(telnetPort_);
  });
}

Ser2netServer::~Ser2netServer() { child_->kill(); }

std::string Ser2netServer::socketUrl() const { return "socket://127.0.0.1:" + std::to_string(rawPort_); }

std::string Ser2netServer::rfc2217Url() const {
  return "rfc2217://127.0.0.1:" + std::to_string(telnetPort_);
}

bool Ser2netServer::waitUntilLineReleased() const {
  std::string descriptors = "/proc/" + std::to_string(child_->pid()) + "/fd";
  return pollFor([&] {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(descriptors, ignored)) {
      if (std::filesystem::read_symlink(entry.path(), ignored) == device_) return false;
    }
    return true;
  });
}

void Ser2netServer::kill() { child_->kill(); }

std::string Ser2netServer::writeConfig(const std::string& device, const Ser2netOptions& options) const {
  std::string path = (directory_.path() / "ser2net.yaml").string();
  std::ofstream config(path);
  // chardelay off: by default ser2net holds each received byte back for a few character
  // times, which a one-request-one-byte protocol pays on every byte.
  auto connection = [&](const char* alias, const std::string& accepter) {
    config << "connection: &" << alias << "\n"
           << "  accepter: " << accepter << "\n"
           << "  connector: serialdev," << device << "," << options.lineDefaults << ",local\n"
           << "  options:\n"
           << "    chardelay: false\n";
    if (!options.extraOptions.empty()) config << "    " << options.extraOptions << "\n";
  };
  connection("raw", "tcp,127.0.0.1," + std::to_string(rawPort_));
  connection("rfc2217", "telnet(rfc2217),tcp,127.0.0.1," + std::to_string(telnetPort_));
  return path;
}

}  // namespace kovran::e2e
