/*
 * Runs ser2net as a child in front of one device and returns from the constructor once both its
 * loopback ports listen. The constructor writes the config, starts the server through spawn and
 * polls the ports; if they stay shut, the child is killed and its log becomes the error text.
 * Whoever hands the same line to another sender calls waitUntilLineReleased first, because ser2net
 * may still hold the device after a client has gone.
 */
#include "bench_ser2net.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "ser2net_harness.h"

namespace kovran::bench {

namespace {

using namespace std::chrono_literals;

template <typename Condition>
bool pollFor(Condition condition, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

}  // namespace

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// There is no PATH search, so argv[0] must be a full path. A failed execve shows only as exit
// status 127.
pid_t spawn(const std::vector<std::string>& argv, const std::string& errorsPath) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  setsid();
  int null = open("/dev/null", O_RDWR);
  int errors = open(errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(null, 0);
  dup2(null, 1);
  dup2(errors, 2);
  std::vector<char*> pointers;
  for (const std::string& word : argv) pointers.push_back(const_cast<char*>(word.c_str()));
  pointers.push_back(nullptr);
  const char* environment[] = {"PATH=/usr/bin:/bin", "HOME=/tmp", "LC_ALL=C.UTF-8", nullptr};
  execve(pointers[0], pointers.data(), const_cast<char* const*>(environment));
  _exit(127);
}

// Only an interrupted wait is repeated; another error, such as ECHILD for a child already reaped,
// ends the loop.
void stopProcess(pid_t pid) {
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

Ser2net::Ser2net(const std::filesystem::path& directory, const std::string& device,
                 bool chardelay)
    : device_(device), rawPort_(ser2net::freeLocalPort()), telnetPort_(ser2net::freeLocalPort()) {
  std::filesystem::create_directories(directory);
  std::string config = (directory / "ser2net.yaml").string();
  ser2net::writeSer2netConfig(config, {device, rawPort_, telnetPort_, "9600n81", chardelay, ""});
  pid_ = spawn({"/usr/sbin/ser2net", "-n", "-u", "-c", config},
               (directory / "ser2net.log").string());
  if (!pollFor([&] {
        return ser2net::listensOnLoopback(rawPort_) && ser2net::listensOnLoopback(telnetPort_);
      })) {
    // The destructor does not run when the constructor throws, so the child is stopped here.
    stopProcess(pid_);
    throw std::runtime_error("ser2net did not listen: " +
                             readWhole((directory / "ser2net.log").string()));
  }
}

// Returns after pollFor's 20 s even if the device is still held.
void Ser2net::waitUntilLineReleased() const {
  pollFor([&] { return !ser2net::holdsPath(pid_, device_); });
}

}  // namespace kovran::bench
