#pragma once

#include <signal.h>

#include <cstdint>
#include <span>

namespace kovran {

// A handle the program can sleep on (a file descriptor and poll events); fd -1 is never ready.
struct WaitHandle {
  int fd = -1;
  short events = 0;
};

// What a wait found: bit i is set when handles[i] may be ready. A wait that cannot tell which
// reports them all, so a caller that trusts a clear bit never misses an event.
using ReadyHandles = std::uint32_t;
inline constexpr ReadyHandles kAllMayBeReady = ~ReadyHandles{0};

inline bool isReady(ReadyHandles ready, std::size_t index) { return (ready >> index & 1u) != 0; }

// Sleeps until one of the handles is ready or timeoutMs passes (-1: no limit); 0 on timeout.
// Interrupted calls are retried; SIGTERM or SIGHUP ends the program by throwing ProgramEnd, in
// every thread's wait at once, not only in the one the signal interrupted.
ReadyHandles waitForReady(std::span<const WaitHandle> handles, int timeoutMs);
// The same, telling only whether anything became ready.
bool waitUntilReady(std::span<const WaitHandle> handles, int timeoutMs);

// Throws ProgramEnd when SIGTERM or SIGHUP has arrived.
void endIfTerminationRequested();
// The same, also for an ending signal that arrived while blocked and is still pending: the
// ending signals reach their handler only inside a wait, and a run may go on without one.
void endIfTerminationPending();

// The signal that asked the program to end; 0 when none has.
int terminationSignalNumber();

// Whether Ctrl-C ends the run like SIGTERM (a batch run) or is ignored (the prompt).
enum class InterruptSignal { Ignored, Ends };

// SIGPIPE ignored for the run, SIGINT too unless it ends the run; the ending signals only noted,
// and delivered only inside waitForReady so that no wait can miss one. Restores the old state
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

// While one exists, every wait of its thread sleeps with the signal mask read once at its
// creation (SIGTERM and SIGHUP let through) instead of reading the mask again per wait. For a loop that waits
// once per byte and changes no signal mask while it runs.
class SteadySignalMask {
 public:
  SteadySignalMask();
  ~SteadySignalMask();
  SteadySignalMask(const SteadySignalMask&) = delete;
  SteadySignalMask& operator=(const SteadySignalMask&) = delete;

 private:
  const sigset_t* outer_;
  sigset_t duringWaits_{};
};

// The sleep of a loop that waits on several sources; a fake stands in for it in tests.
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual ReadyHandles waitForAny(std::span<const WaitHandle> handles) = 0;
};

class PollWaiter final : public Waiter {
 public:
  ReadyHandles waitForAny(std::span<const WaitHandle> handles) override {
    return waitForReady(handles, -1);
  }
};

}  // namespace kovran
