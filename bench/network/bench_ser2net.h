#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kovran::bench {

// A child running argv with stdin and stdout on /dev/null and stderr into errorsPath.
pid_t spawn(const std::vector<std::string>& argv, const std::string& errorsPath);
// SIGKILL and the wait for it.
void stopProcess(pid_t pid);
std::string readWhole(const std::string& path);

// ser2net in the foreground with a raw TCP and an RFC 2217 accepter on one device, its config
// and log in a folder of its own; killed when dropped.
class Ser2net {
 public:
  Ser2net(const std::filesystem::path& directory, const std::string& device, bool chardelay);
  ~Ser2net() { stopProcess(pid_); }
  Ser2net(const Ser2net&) = delete;
  Ser2net& operator=(const Ser2net&) = delete;

  int rawPort() const { return rawPort_; }
  std::string socketUrl() const { return "socket://127.0.0.1:" + std::to_string(rawPort_); }
  std::string rfc2217Url() const { return "rfc2217://127.0.0.1:" + std::to_string(telnetPort_); }
  void waitUntilLineReleased() const;

 private:
  std::string device_;
  int rawPort_;
  int telnetPort_;
  pid_t pid_ = -1;
};

}  // namespace kovran::bench
