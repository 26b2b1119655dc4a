#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kovran::e2e {

// Long enough for a sanitizer build on a loaded machine; waits end at the event, not here.
inline constexpr std::chrono::milliseconds kDefaultTimeout{20000};

// Extra environment for a child; a value of nullopt removes the variable.
using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct ExitStatus {
  bool exited = false;  // false: killed by a signal
  int code = -1;
  int signal = 0;
  bool cleanExit() const { return exited && code == 0; }
};

// A standard descriptor given this starts the program with that descriptor closed.
inline constexpr int kClosedDescriptor = -2;

// What the child starts with. Inherited KOVRAN_* variables are dropped so runs are hermetic.
struct ChildSetup {
  std::string program;  // a path, or a name looked up in PATH
  std::vector<std::string> args;
  Environment environment;
  int stdinFd = -1;  // -1: the test's own
  int stdoutFd = -1;
  int stderrFd = -1;
  int controllingTerminal = -1;  // -1: a new session with no controlling terminal
  std::string workingDirectory;   // empty: the test's own
  int pendingSignal = 0;  // blocked and raised before exec: the program starts with it waiting
};

// A started program, its exit noticed through a pidfd. Killed and reaped when dropped.
class ChildProcess {
 public:
  explicit ChildProcess(const ChildSetup& setup);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Readable (POLLIN) once the program has ended.
  int exitFd() const { return pidFd_; }
  // Reaps the program if it has ended, without waiting.
  bool hasExited();
  const std::optional<ExitStatus>& status() const { return status_; }
  void kill();

 private:
  pid_t pid_ = -1;
  int pidFd_ = -1;
  std::optional<ExitStatus> status_;
};

// The program path resolved against PATH, as execve needs it.
std::string resolveProgram(const std::string& program);

// Writes to a pipe whose reader has gone must fail with EPIPE, not end the test.
void ignoreBrokenPipes();

// Milliseconds left until the deadline, for poll(); never negative.
int millisecondsUntil(std::chrono::steady_clock::time_point deadline);

void setNonBlocking(int fd);

}  // namespace kovran::e2e
