#include "common/wait.h"

#include <poll.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <vector>

#include "common/program_end.h"

namespace kovran {

namespace {

volatile std::sig_atomic_t terminationSignal = 0;

void noteTermination(int signal) { terminationSignal = signal; }

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

struct SavedSignals {
  struct sigaction interrupt, pipe, terminate, hangUp;
  sigset_t mask;
};
SavedSignals saved;

timespec toTimespec(int ms) { return {ms / 1000, static_cast<long>(ms % 1000) * 1000000L}; }

}  // namespace

void endIfTerminationRequested() {
  if (terminationSignal != 0) {
    throw ProgramEnd{};
  }
}

bool waitUntilReady(std::span<const WaitHandle> handles, int timeoutMs) {
  std::vector<pollfd> fds;
  fds.reserve(handles.size());
  for (const WaitHandle& handle : handles) {
    fds.push_back({handle.fd, handle.events, 0});
  }
  sigset_t during;
  pthread_sigmask(SIG_SETMASK, nullptr, &during);
  sigdelset(&during, SIGTERM);
  sigdelset(&during, SIGHUP);
  timespec limit = toTimespec(timeoutMs);
  for (;;) {
    endIfTerminationRequested();
    int ready = ppoll(fds.data(), fds.size(), timeoutMs < 0 ? nullptr : &limit, &during);
    if (ready >= 0) {
      return ready > 0;
    }
    if (errno != EINTR && errno != EAGAIN) {
      return true;  // let the caller's own read report the fault
    }
  }
}

SignalGuard::SignalGuard() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGINT, &ignore, &saved.interrupt);
  sigaction(SIGPIPE, &ignore, &saved.pipe);

  struct sigaction note {};
  note.sa_handler = noteTermination;
  sigemptyset(&note.sa_mask);
  sigaction(SIGTERM, &note, &saved.terminate);
  sigaction(SIGHUP, &note, &saved.hangUp);

  sigset_t block = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &block, &saved.mask);
}

SignalGuard::~SignalGuard() {
  // Unblock first, so a pending SIGTERM still meets our handler rather than the default.
  pthread_sigmask(SIG_SETMASK, &saved.mask, nullptr);
  sigaction(SIGINT, &saved.interrupt, nullptr);
  sigaction(SIGPIPE, &saved.pipe, nullptr);
  sigaction(SIGTERM, &saved.terminate, nullptr);
  sigaction(SIGHUP, &saved.hangUp, nullptr);
}

}  // namespace kovran
