/*
 * Starts a program on an 80 by 24 pseudo-terminal and drives it through the master end. Output is
 * gathered only while a caller waits for text or for the exit, and the same reading step answers
 * the program's cursor queries. The master is non-blocking, so reading takes what is there and the
 * waits do their sleeping in poll.
 */
#include "bench_pty_program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <system_error>

namespace kovran::bench {

namespace {

int millisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Rounding up turns a remaining 0.4 ms into 1, so poll does not spin with a zero timeout; a
  // passed deadline gives 0, as a negative timeout would wait forever.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

PtyProgram::PtyProgram(const std::string& path, const std::string& workingDirectory,
                       const std::vector<std::string>& environment,
                       const std::vector<std::string>& arguments) {
  std::vector<std::string> strings = environment;
  std::vector<char*> envp;
  // The pointer lists are built before the fork and point into these local copies, which must not
  // change until execve has used them.
  for (std::string& entry : strings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = path;
  std::vector<std::string> words = arguments;
  std::vector<char*> argv{program.data()};
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  pid_ = forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "forkpty");
  if (pid_ == 0) {
    if (chdir(workingDirectory.c_str()) == 0) execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtyProgram::~PtyProgram() {
  // Once waitForExit has reaped the child, its pid may belong to another process and must not be
  // signalled.
  if (!exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  close(master_);
}

void PtyProgram::type(std::string_view keys) {
  while (!keys.empty()) {
    ssize_t put = write(master_, keys.data(), keys.size());
    if (put > 0) keys.remove_prefix(static_cast<std::size_t>(put));
    if (put < 0 && errno != EINTR && errno != EAGAIN) return;
  }
}

void PtyProgram::readOutput() {
  char buffer[4096];
  ssize_t got;
  while ((got = read(master_, buffer, sizeof buffer)) > 0)
    output_.append(buffer, static_cast<std::size_t>(got));
  // Counts over the whole output, so a query split between two reads is still found;
  // queriesAnswered_ keeps each from being answered twice.
  std::size_t queries = 0;
  for (std::size_t at = output_.find("\x1b[6n"); at != std::string::npos;
       at = output_.find("\x1b[6n", at + 1))
    ++queries;
  for (; queriesAnswered_ < queries; ++queriesAnswered_) type("\x1b[1;1R");
}

bool PtyProgram::waitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    readOutput();
    if (output_.find(text, searchFrom_) != std::string::npos) return true;
    if (exited_ || std::chrono::steady_clock::now() >= deadline) return false;
    pollfd readable{master_, POLLIN, 0};
    if (poll(&readable, 1, millisecondsLeft(deadline)) == 1 &&
        (readable.revents & (POLLHUP | POLLERR))) {
      // After a hang-up the last output may still be unread, so it is taken before the final
      // search.
      readOutput();
      return output_.find(text, searchFrom_) != std::string::npos;
    }
  }
}

bool PtyProgram::waitForExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exited_) {
    // Draining goes on here, or a program with much to print could block on a full terminal and
    // never exit.
    readOutput();
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      exited_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pollfd readable{master_, POLLIN, 0};
    // The exit is noticed by waitpid, not by poll, so each sleep is cut to 50 ms.
    poll(&readable, 1, std::min(millisecondsLeft(deadline), 50));
  }
  return true;
}

}  // namespace kovran::bench
