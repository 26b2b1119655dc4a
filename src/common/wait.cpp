#include "common/wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>

#include "common/program_end.h"

namespace kovran {

namespace {

// Lock-free atomics, so that the handler may set them and every thread read them.
std::atomic<int> terminationSignal{0};
// Written by the handler and never read: it stays ready, so every thread's wait wakes, not
// only the one the signal interrupted. -1 while no guard stands.
std::atomic<int> terminationWake{-1};

void noteTermination(int signal) {
  int saved = errno;
  terminationSignal = signal;
  int wake = terminationWake;
  if (wake >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t put = ::write(wake, &one, sizeof one);
  }
  errno = saved;
}

sigset_t terminationSignals(InterruptSignal interrupt) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  if (interrupt == InterruptSignal::Ends) sigaddset(&set, SIGINT);
  return set;
}

timespec toTimespec(int ms) { return {ms / 1000, static_cast<long>(ms % 1000) * 1000000L}; }

// The mask of this thread's innermost SteadySignalMask, or none.
thread_local const sigset_t* steadyWaitMask = nullptr;

sigset_t maskDuringWaits() {
  sigset_t during;
  pthread_sigmask(SIG_SETMASK, nullptr, &during);
  sigdelset(&during, SIGTERM);
  sigdelset(&during, SIGHUP);
  sigdelset(&during, SIGINT);  // ignored at the prompt, noted in a batch run
  return during;
}

constexpr std::size_t kMostHandles = 32;  // one bit each in ReadyHandles

ReadyHandles readyBits(std::span<const pollfd> fds) {
  ReadyHandles ready = 0;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents != 0) ready |= ReadyHandles{1} << i;
  }
  return ready;
}

// A signal the program was started with ignored (nohup, a shell's background job) stays
// ignored, as the one who started it asked.
void noteUnlessIgnored(int signal, const struct sigaction& handling, struct sigaction& old) {
  sigaction(signal, nullptr, &old);
  if (old.sa_handler != SIG_IGN) sigaction(signal, &handling, nullptr);
}

}  // namespace

int terminationSignalNumber() { return terminationSignal; }

void endIfTerminationRequested() {
  if (terminationSignal != 0) {
    throw ProgramEnd{};
  }
}

void endIfTerminationPending() {
  endIfTerminationRequested();
  sigset_t ending;
  sigemptyset(&ending);
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&ending, signal);
  timespec now{};
  int pending = sigtimedwait(&ending, nullptr, &now);
  if (pending > 0) {
    noteTermination(pending);
    throw ProgramEnd{};
  }
}

ReadyHandles waitForReady(std::span<const WaitHandle> handles, int timeoutMs) {
  // Only the entries in use are filled: clearing all of them costs more than the wait's own
  // set-up when a single handle is waited on.
  std::array<pollfd, kMostHandles + 1> fds;
  std::size_t count = std::min(handles.size(), kMostHandles);
  for (std::size_t i = 0; i < count; ++i) fds[i] = {handles[i].fd, handles[i].events, 0};
  // Last, so the caller's bits keep their places; a woken wait throws at the loop's top.
  fds[count] = {terminationWake, POLLIN, 0};
  sigset_t ownMask;
  const sigset_t* during = steadyWaitMask;
  if (during == nullptr) {
    ownMask = maskDuringWaits();
    during = &ownMask;
  }
  timespec limit = toTimespec(timeoutMs);
  for (;;) {
    endIfTerminationRequested();
    int ready = ppoll(fds.data(), count + 1, timeoutMs < 0 ? nullptr : &limit, during);
    if (ready > 0 && fds[count].revents != 0) continue;
    if (ready >= 0) {
      return ready == 0 ? 0 : readyBits({fds.data(), count});
    }
    if (errno != EINTR && errno != EAGAIN) {
      return kAllMayBeReady;  // let the caller's own read report the fault
    }
  }
}

bool waitUntilReady(std::span<const WaitHandle> handles, int timeoutMs) {
  return waitForReady(handles, timeoutMs) != 0;
}

SteadySignalMask::SteadySignalMask() : outer_(steadyWaitMask), duringWaits_(maskDuringWaits()) {
  steadyWaitMask = &duringWaits_;
}

SteadySignalMask::~SteadySignalMask() { steadyWaitMask = outer_; }

SignalGuard::SignalGuard(InterruptSignal interrupt) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &pipe_);

  struct sigaction note {};
  note.sa_handler = noteTermination;
  sigemptyset(&note.sa_mask);
  noteUnlessIgnored(SIGINT, interrupt == InterruptSignal::Ends ? note : ignore, interrupt_);
  noteUnlessIgnored(SIGTERM, note, terminate_);
  noteUnlessIgnored(SIGHUP, note, hangUp_);

  terminationWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  sigset_t block = terminationSignals(interrupt);
  pthread_sigmask(SIG_BLOCK, &block, &mask_);
}

SignalGuard::~SignalGuard() {
  // Unblock first, so a pending SIGTERM still meets our handler rather than the default.
  pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  sigaction(SIGINT, &interrupt_, nullptr);
  sigaction(SIGPIPE, &pipe_, nullptr);
  sigaction(SIGTERM, &terminate_, nullptr);
  sigaction(SIGHUP, &hangUp_, nullptr);
  int wake = terminationWake.exchange(-1);
  if (wake >= 0) ::close(wake);
}

}  // namespace kovran
