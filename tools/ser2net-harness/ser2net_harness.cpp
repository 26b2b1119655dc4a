/*
 * Picks ports, writes a two-connection ser2net configuration and watches the server from outside
 * through /proc. The functions share no state; the caller carries ports and paths between them.
 * Both checks look once and return at once, so waiting for a change means calling them again.
 */
#include "ser2net_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace kovran::ser2net {

int freeLocalPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
  // back.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // close may overwrite errno, so the cause is saved first.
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

bool holdsPath(pid_t pid, const std::string& path) {
  std::error_code ignored;
  std::filesystem::path descriptors = "/proc/" + std::to_string(pid) + "/fd";
  // If the directory can't be opened the loop is empty and the answer false. Links compare as
  // text, so path must be the resolved name.
  for (const auto& entry : std::filesystem::directory_iterator(descriptors, ignored)) {
    if (std::filesystem::read_symlink(entry.path(), ignored) == path) return true;
  }
  return false;
}

void writeSer2netConfig(const std::string& path, const Ser2netConfig& config) {
  std::ofstream out(path);
  auto connection = [&](const char* alias, const std::string& accepter) {
    out << "connection: &" << alias << "\n"
        << "  accepter: " << accepter << "\n"
        << "  connector: serialdev," << config.device << "," << config.lineDefaults << ",local\n";
    // Returns early so that no options key is left without entries.
    if (config.chardelay && config.extraOptions.empty()) return;
    out << "  options:\n";
    if (!config.chardelay) out << "    chardelay: false\n";
    if (!config.extraOptions.empty()) out << "    " << config.extraOptions << "\n";
  };
  connection("raw", "tcp,127.0.0.1," + std::to_string(config.rawPort));
  connection("rfc2217", "telnet(rfc2217),tcp,127.0.0.1," + std::to_string(config.telnetPort));
}

}  // namespace kovran::ser2net
