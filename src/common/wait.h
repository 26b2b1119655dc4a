#pragma once

#include <signal.h>

#include <span>

namespace kovran {

// A handle the program can sleep on (a file descriptor and poll events); fd -1 is never ready.
struct WaitHandle {
  int fd = -1;
  short events = 0;
};

// Sleeps until one of the handles is ready or timeoutMs passes (-1: no limit); false on timeout.
// Interrupted calls are retried; SIGTERM or SIGHUP ends the program by throwing ProgramEnd.
bool waitUntilReady(std::span<const WaitHandle> handles, int timeoutMs);

// Throws ProgramEnd when SIGTERM or SIGHUP has arrived.
void endIfTerminationRequested();

// The signal that asked the program to end; 0 when none has.
int terminationSignalNumber();

// Whether Ctrl-C ends the run like SIGTERM (a batch run) or is ignored (the prompt).
enum class InterruptSignal { Ignored, Ends };

// SIGPIPE ignored for the run, SIGINT too unless it ends the run; the ending signals only noted,
// and delivered only inside waitUntilReady so that no wait can miss one. Restores the old state
// when destroyed.
class SignalGuard {
 public:
  explicit SignalGuard(InterruptSignal interrupt = InterruptSignal::Ignored);
  ~SignalGuard();
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

 private:
  struct sigaction interrupt_ {}, pipe_{}, terminate_{}, hangUp_{};
  sigset_t mask_{};
};

// The sleep of a loop that waits on several sources; a fake stands in for it in tests.
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual void waitForAny(std::span<const WaitHandle> handles) = 0;
};

class PollWaiter final : public Waiter {
 public:
  void waitForAny(std::span<const WaitHandle> handles) override { waitUntilReady(handles, -1); }
};

}  // namespace kovran
