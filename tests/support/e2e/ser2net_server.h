#pragma once

#include <termios.h>

#include <chrono>
#include <memory>
#include <string>

#include "../temp_directory.h"
#include "child_process.h"
#include "ser2net_harness.h"

namespace kovran::e2e {

struct Ser2netOptions {
  // The line as ser2net sets it when a client connects, before any client command.
  std::string lineDefaults = "9600n81";
  // Extra lines under each connection's options, e.g. "kickolduser: true".
  std::string extraOptions;
};

// The real ser2net in the foreground, its own config in a temp folder, bridging a raw TCP
// accepter and an RFC 2217 telnet accepter on 127.0.0.1 to one device path. Killed when dropped.
class Ser2netServer {
 public:
  explicit Ser2netServer(const std::string& device, Ser2netOptions options = {});
  ~Ser2netServer();
  Ser2netServer(const Ser2netServer&) = delete;
  Ser2netServer& operator=(const Ser2netServer&) = delete;

  // Both accepters listen; false when ser2net did not get there within the default timeout.
  bool listening() const { return listening_; }
  int rawPort() const { return rawPort_; }
  int telnetPort() const { return telnetPort_; }
  std::string socketUrl() const;
  std::string rfc2217Url() const;

  // ser2net closes the line a few ms after its client left, and until then turns the next
  // client away as if the port were in use; false when it still holds it at the timeout.
  bool waitUntilLineReleased() const;

  // SIGKILL, as a server that crashes: its clients' connections are closed by the kernel.
  void kill();
  pid_t pid() const { return child_->pid(); }

 private:
  std::string device_;
  TempDirectory directory_;
  int rawPort_;
  int telnetPort_;
  std::unique_ptr<ChildProcess> child_;
  bool listening_ = false;
};

using ser2net::freeLocalPort;
using ser2net::listensOnLoopback;

// A TCP client of the test's own, connected (blocking) to 127.0.0.1:port; -1 when refused.
int connectToLoopback(int port);

// Reads from a socket until the peer closes it or the timeout passes; what came in.
std::string readUntilClosed(int fd, std::chrono::milliseconds timeout = kDefaultTimeout);

// The line settings of a pseudo-terminal as its other side sees them; the pair shares one
// termios.
termios lineSettingsOf(const std::string& path);

}  // namespace kovran::e2e
