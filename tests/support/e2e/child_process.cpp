/*
 * Starts a program in a session of its own, with chosen descriptors, environment and signal state,
 * and reaps it again. The constructor builds every string and pointer array before fork, because
 * the child must not allocate, and then reads a pipe that tells a failed start from a successful
 * exec. An exit status can be collected only once, so hasExited and kill keep it in status_ and
 * look there first. The destructor kills and reaps a child that is still running.
 */
#include "child_process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace kovran::e2e {

namespace {

std::string variableName(const char* entry) {
  const char* equals = std::strchr(entry, '=');
  return equals == nullptr ? std::string(entry) : std::string(entry, equals);
}

bool overridden(const std::string& name, const Environment& environment) {
  for (const auto& [key, value] : environment) {
    if (key == name) return true;
  }
  return false;
}

std::vector<std::string> buildEnvironment(const Environment& environment) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string name = variableName(*entry);
    // An overridden name is skipped here so that it does not appear twice. KOVRAN_ variables of
    // the test process are not inherited either; a test that wants one must set it in environment.
    if (name.starts_with("KOVRAN_") || overridden(name, environment)) continue;
    entries.emplace_back(*entry);
  }
  for (const auto& [key, value] : environment) {
    // A key without a value was skipped above and is not added here, which unsets it for the
    // program.
    if (value) entries.push_back(key + "=" + *value);
  }
  return entries;
}

// The pointers lead into the strings' own buffers, so the vector must stay alive and unchanged
// while they are used. execve needs the null at the end.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void becomeProgram(const ChildSetup& setup, char* path, char** argv, char** envp,
                                int errorPipe) {
  // Must come before TIOCSCTTY, since only a session leader can take a controlling terminal.
  setsid();
  if (setup.controllingTerminal >= 0) ioctl(setup.controllingTerminal, TIOCSCTTY, 0);
  int wanted[3] = {setup.stdinFd, setup.stdoutFd, setup.stderrFd};
  for (int target = 0; target < 3; ++target) {
    // A copy made by dup2 does not carry close-on-exec, so it stays open in the program.
    if (wanted[target] >= 0) dup2(wanted[target], target);
    if (wanted[target] == kClosedDescriptor) close(target);
  }
  if (!setup.workingDirectory.empty() && chdir(setup.workingDirectory.c_str()) != 0) {
    int error = errno;
    ssize_t ignored = write(errorPipe, &error, sizeof error);
    (void)ignored;
    _exit(127);
  }
  // Nothing of the test process beyond the three standard descriptors reaches the program.
  close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  // Ignored signals stay ignored across execve, so without this the program would inherit, for
  // one, the SIG_IGN set by ignoreBrokenPipes. The signal mask is inherited as well and is emptied
  // next.
  struct sigaction defaults{};
  defaults.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) sigaction(signal, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Blocked first and then raised, the signal stays pending, and both the mask and the pending
  // signal survive execve. This has to follow the emptying of the mask, which would let the signal
  // through here.
  if (setup.pendingSignal != 0) {
    sigset_t pending;
    sigemptyset(&pending);
    sigaddset(&pending, setup.pendingSignal);
    sigprocmask(SIG_BLOCK, &pending, nullptr);
    raise(setup.pendingSignal);
  }
  execve(path, argv, envp);
  // execve returns only on failure. The errno goes to the parent through the pipe, and _exit
  // leaves alone the exit handlers and stdio buffers copied from the test process.
  int error = errno;
  ssize_t ignored = write(errorPipe, &error, sizeof error);
  (void)ignored;
  _exit(127);
}

ExitStatus decode(int waitStatus) {
  ExitStatus status;
  status.exited = WIFEXITED(waitStatus);
  if (status.exited) status.code = WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) status.signal = WTERMSIG(waitStatus);
  return status;
}

}  // namespace

std::string resolveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string directories = path == nullptr ? "/usr/bin:/bin" : path;
  std::size_t start = 0;
  // For "/usr/bin:/bin" the ends are 8 and 13; start then becomes 14, past the size of 13, and the
  // loop stops.
  while (start <= directories.size()) {
    std::size_t end = directories.find(':', start);
    if (end == std::string::npos) end = directories.size();
    std::string candidate = directories.substr(start, end - start) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return program;
}

// A write to a pipe without a reader then fails with EPIPE and does not end the process.
void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  // Rounded up, so that 0.4 ms left gives 1; a 0 would make a waiting caller spin until the
  // deadline. A deadline already past gives 0.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

ChildProcess::ChildProcess(const ChildSetup& setup) {
  std::string path = resolveProgram(setup.program);
  std::vector<std::string> arguments{setup.program};
  arguments.insert(arguments.end(), setup.args.begin(), setup.args.end());
  std::vector<std::string> environment = buildEnvironment(setup.environment);
  std::vector<char*> argv = pointersTo(arguments);
  std::vector<char*> envp = pointersTo(environment);
  int errorPipe[2];
  // Close-on-exec makes a successful execve close the child's write end, so the read below sees
  // the end of the stream.
  if (pipe2(errorPipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  pid_ = fork();
  if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid_ == 0) becomeProgram(setup, path.data(), argv.data(), envp.data(), errorPipe[1]);
  // While the parent held its own write end open, the read would not see that end.
  close(errorPipe[1]);
  int execError = 0;
  ssize_t got;
  do {
    got = read(errorPipe[0], &execError, sizeof execError);
  } while (got < 0 && errno == EINTR);
  close(errorPipe[0]);
  // The libc wrapper is missing C linkage in some releases; the system call is the same.
  pidFd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  // Bytes in the pipe mean that the program did not start. The child is reaped before the throw,
  // so no zombie is left.
  if (got > 0) {
    int waitStatus = 0;
    while (waitpid(pid_, &waitStatus, 0) < 0 && errno == EINTR) {
    }
    status_ = decode(waitStatus);
    throw std::system_error(execError, std::generic_category(), "cannot run " + setup.program);
  }
}

ChildProcess::~ChildProcess() {
  kill();
  if (pidFd_ >= 0) close(pidFd_);
}

bool ChildProcess::hasExited() {
  if (status_) return true;
  int waitStatus = 0;
  // With WNOHANG the call gives 0 while the child runs, so only a return of pid_ brings a status.
  if (waitpid(pid_, &waitStatus, WNOHANG) != pid_) return false;
  status_ = decode(waitStatus);
  return true;
}

void ChildProcess::kill() {
  // A child that has been reaped must not be signalled, as its pid may belong to another process
  // by then. Until it is waited for, the pid stays reserved.
  if (pid_ <= 0 || hasExited()) return;
  ::kill(pid_, SIGKILL);
  int waitStatus = 0;
  while (waitpid(pid_, &waitStatus, 0) < 0 && errno == EINTR) {
  }
  status_ = decode(waitStatus);
}

}  // namespace kovran::e2e
