/*
 * Checks which signals SignalGuard puts a handler on, and that an ending signal wakes the waits of
 * all eight threads. Both tests work in forked children, which report through their exit codes, so
 * the test process keeps its own signal dispositions and survives the SIGTERM.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include "common/program_end.h"
#include "common/wait.h"

namespace kovran {
namespace {

struct GuardCase {
  const char* name;
  int signal;
  bool ignoredAtStart;
  InterruptSignal interrupt;
  bool handledDuringRun;
};

// In a child of its own, so that this process keeps its dispositions: true when the signal
// has a handler of the program's while the guard stands.
bool handledUnderGuard(const GuardCase& c) {
  pid_t child = ::fork();
  if (child == 0) {
    // The disposition has to be set before the guard is built, since it stands for what the
    // program inherited at its start.
    std::signal(c.signal, c.ignoredAtStart ? SIG_IGN : SIG_DFL);
    SignalGuard guard(c.interrupt);
    struct sigaction now {};
    sigaction(c.signal, nullptr, &now);
    ::_exit(now.sa_handler != SIG_IGN && now.sa_handler != SIG_DFL ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child that was ended by a signal also gives false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST(SignalGuard, NotesTheEndingSignalsButLeavesThoseThatCameInIgnored) {
  const GuardCase cases[] = {
      {"SIGHUP at its default", SIGHUP, false, InterruptSignal::Ends, true},
      {"SIGHUP ignored, as under nohup", SIGHUP, true, InterruptSignal::Ends, false},
      {"SIGTERM ignored", SIGTERM, true, InterruptSignal::Ignored, false},
      {"SIGINT in a batch run", SIGINT, false, InterruptSignal::Ends, true},
      {"SIGINT ignored, as for a background job", SIGINT, true, InterruptSignal::Ends, false},
      {"SIGINT at the prompt", SIGINT, false, InterruptSignal::Ignored, false},
  };
  for (const GuardCase& c : cases) {
    EXPECT_EQ(handledUnderGuard(c), c.handledDuringRun) << c.name;
  }
}

// The signal interrupts one thread's wait; every other thread's wait must end too, or a run of
// many ports would stop only one of them.
void waitOnThreadsUntilSignalled() {
  SignalGuard guard(InterruptSignal::Ends);
  // Both ends stay open and nothing is written, so the read end becomes neither readable nor hung
  // up and a wait can end by the signal alone.
  int never[2];
  if (::pipe(never) != 0) ::_exit(3);
  std::atomic<int> waiting{0}, ended{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      WaitHandle handle{never[0], POLLIN};
      // The count goes up before the wait begins, so SIGTERM may arrive ahead of some waits; those
      // must end as well.
      ++waiting;
      try {
        waitForReady({&handle, 1}, -1);
      } catch (const ProgramEnd&) {
        ++ended;
      }
    });
  }
  while (waiting < 8) std::this_thread::yield();
  ::kill(::getpid(), SIGTERM);
  // A thread that does not wake blocks this join for good, which the parent's deadline turns into
  // a failure.
  for (std::thread& thread : threads) thread.join();
  ::_exit(ended == 8 && terminationSignalNumber() == SIGTERM ? 0 : 1);
}

TEST(SignalGuard, AnEndingSignalWakesTheWaitOfEveryThread) {
  pid_t child = ::fork();
  // The child leaves through _exit inside this call and so does not reach the parent's code below.
  if (child == 0) waitOnThreadsUntilSignalled();
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // WNOHANG lets the parent watch the clock; past the deadline it kills and reaps the child before
  // failing.
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      FAIL() << "a thread's wait never woke";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(WIFEXITED(status));
  // 1 means a wrong count of woken threads or a wrong signal number, 3 that the pipe could not be
  // made.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kovran
