#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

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
    std::signal(c.signal, c.ignoredAtStart ? SIG_IGN : SIG_DFL);
    SignalGuard guard(c.interrupt);
    struct sigaction now {};
    sigaction(c.signal, nullptr, &now);
    ::_exit(now.sa_handler != SIG_IGN && now.sa_handler != SIG_DFL ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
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

}  // namespace
}  // namespace kovran
