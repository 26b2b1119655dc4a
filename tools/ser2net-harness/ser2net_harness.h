#pragma once

#include <sys/types.h>

#include <string>

namespace kovran::ser2net {

// A port on 127.0.0.1 that nothing listened on a moment ago.
int freeLocalPort();

// True once some socket listens on the port of 127.0.0.1 (read from /proc/net/tcp, so that
// looking makes no connection a server would count).
bool listensOnLoopback(int port);

// Whether the process has the path open; ser2net holds the device a few ms after its client
// left, and until then turns the next client away as if the port were in use.
bool holdsPath(pid_t pid, const std::string& path);

// One device behind a raw TCP accepter and an RFC 2217 telnet accepter, both on 127.0.0.1.
struct Ser2netConfig {
  std::string device;
  int rawPort = 0;
  int telnetPort = 0;
  // The line as ser2net sets it when a client connects, before any client command.
  std::string lineDefaults = "9600n81";
  // By default ser2net holds each received byte back for a few character times, which a
  // one-request-one-byte protocol pays on every byte.
  bool chardelay = false;
  // Extra lines under each connection's options, e.g. "kickolduser: true".
  std::string extraOptions;
};

// Writes the YAML for ser2net -c.
void writeSer2netConfig(const std::string& path, const Ser2netConfig& config);

}  // namespace kovran::ser2net
