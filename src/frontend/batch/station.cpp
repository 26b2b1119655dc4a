#include "frontend/batch/station.h"

#include <algorithm>
#include <array>

#include "common/program_end.h"
#include "common/wait.h"
#include "frontend/batch/batch_platform.h"
#include "frontend/batch/port_wait.h"
#include "frontend/batch/progress_line.h"
#include "serial/clock.h"

namespace kovran {

namespace {

constexpr int kFirstBackoffMs = 500;
constexpr int kLongestBackoffMs = 4000;
constexpr std::int64_t kTickMs = 1000;
// A wait with nothing due still wakes now and then, as a watch may miss what a look finds.
constexpr std::int64_t kIdleWakeMs = 60 * 1000;

enum class WaitEnd { Done, Due, Limit, Signal };

bool isLineFailure(int status) { return status == static_cast<int>(BatchStatus::LineFailed); }

bool stoppedBySignal(int status) { return status > kSignalStatusBase; }

class Station {
 public:
  Station(const StationPlan& plan, StationPlatform& platform, const PortAttempt& attempt,
          const PassEnded& passEnded)
      : plan_(plan), platform_(platform), attempt_(attempt), passEnded_(passEnded) {}

  PortOutcome run() {
    PortOutcome last;
    for (;;) {
      PassRecord pass = onePass();
      // Stopped while waiting for the next device: no pass was cut short.
      if (passes_ > 0 && pass.attempts == 0 && stoppedBySignal(pass.outcome.status)) {
        last.status = pass.outcome.status;
        last.cause = pass.outcome.cause;
        break;
      }
      last = pass.outcome;
      ++passes_;
      attempts_ += pass.attempts;
      if (last.status != 0) ++failedPasses_;
      passEnded_(pass);
      if (!plan_.repeat || !cyclesOn(last.status)) break;
      if (!awaitNextDevice(last)) break;
    }
    last.passes = passes_;
    last.failedPasses = failedPasses_;
    last.attempts = attempts_;
    return last;
  }

 private:
  // A file that cannot be read fails every pass alike, and a signal ends the station.
  static bool cyclesOn(int status) {
    return status != static_cast<int>(BatchStatus::FileFailed) && !stoppedBySignal(status);
  }

  PassRecord onePass() {
    PassRecord pass;
    pass.startMs = platform_.clock.nowMs();
    std::optional<std::int64_t> startedAt;
    // A station waits for its first device as for every later one.
    bool waits = plan_.wait || plan_.repeat;
    // The first device is waited for as long as asked; every later one for as long as it takes.
    std::optional<std::int64_t> limit = passes_ == 0 ? limitFromNow() : std::nullopt;
    backoffMs_ = 0;
    for (;;) {
      if (waits && !awaitPresent(limit, pass.outcome)) break;
      std::int64_t attemptAt = platform_.wallClock.nowMs();
      // Only a removal from now on tells of the next device.
      platform_.presence.wentAway();
      pass.outcome = attempt_(waits);
      if (!pass.outcome.portAbsent) saidWait_.clear();
      if (pass.outcome.portAbsent) {
        if (!awaitRetryDue(limit, pass.outcome)) break;
        continue;
      }
      ++pass.attempts;
      if (!startedAt) startedAt = attemptAt;
      if (!isLineFailure(pass.outcome.status) || pass.attempts > plan_.retries) break;
      platform_.report.writeLine("retry " + std::to_string(pass.attempts) + " of " +
                                 std::to_string(plan_.retries) + ": sending again from the start");
      waits = true;
      limit = limitFromNow();
      backoffMs_ = 0;
    }
    pass.outcome.portAbsent = false;
    pass.endMs = platform_.clock.nowMs();
    pass.outcome.endedAtMs = platform_.wallClock.nowMs();
    pass.outcome.startedAtMs = startedAt.value_or(pass.outcome.endedAtMs);
    return pass;
  }

  std::optional<std::int64_t> limitFromNow() {
    if (!plan_.waitSeconds) return std::nullopt;
    return platform_.clock.nowMs() + static_cast<std::int64_t>(*plan_.waitSeconds) * 1000;
  }

  // A server is asked by the attempt itself; only a node is looked for first.
  bool awaitPresent(std::optional<std::int64_t> limit, PortOutcome& outcome) {
    PortPresence& presence = platform_.presence;
    if (presence.asksByConnecting()) return true;
    WaitEnd end = waitUntil([&] { return presence.present(); }, std::nullopt, limit, "appear");
    return accept(end, "appear", outcome);
  }

  bool awaitRetryDue(std::optional<std::int64_t> limit, PortOutcome& outcome) {
    backoffMs_ = nextBackoffMs(backoffMs_);
    std::int64_t due = platform_.clock.nowMs() + backoffMs_;
    const char* what = platform_.presence.asksByConnecting() ? "answer" : "appear";
    WaitEnd end = waitUntil([] { return false; }, due, limit, what);
    return accept(end, what, outcome);
  }

  // After a pass the device in place is the one just served: the next is the one that comes
  // after it has gone.
  bool awaitNextDevice(PortOutcome& outcome) {
    PortPresence& presence = platform_.presence;
    backoffMs_ = 0;
    for (;;) {
      if (!presence.asksByConnecting()) {
        WaitEnd end = waitUntil([&] { return presence.wentAway() || !presence.present(); },
                                std::nullopt, std::nullopt, "go away");
        return accept(end, "go away", outcome);
      }
      if (!serverStillThere(outcome)) return terminationSignalNumber() == 0;
      backoffMs_ = nextBackoffMs(backoffMs_);
      WaitEnd end = waitUntil([] { return false; }, platform_.clock.nowMs() + backoffMs_,
                              std::nullopt, "go away");
      if (!accept(end, "go away", outcome)) return false;
    }
  }

  // Asking costs a connection, which a signal may cut short.
  bool serverStillThere(PortOutcome& outcome) {
    try {
      return platform_.presence.present();
    } catch (const ProgramEnd&) {
      accept(WaitEnd::Signal, "go away", outcome);
      return false;
    }
  }

  // Turns a wait's end into the outcome when it ends the pass: the limit, or a signal.
  bool accept(WaitEnd end, const Text& what, PortOutcome& outcome) {
    if (end == WaitEnd::Done || end == WaitEnd::Due) return true;
    Text cause;
    if (end == WaitEnd::Limit) {
      // A line that failed and never came back stays a failure of the line.
      if (!isLineFailure(outcome.status))
        outcome.status = static_cast<int>(BatchStatus::PortFailed);
      cause = plan_.watched + ": did not " + what + " within " + secondsText(*plan_.waitSeconds);
      if (!outcome.cause.empty()) cause += " (last try: " + outcome.cause + ")";
    } else {
      int signal = terminationSignalNumber();
      outcome.status = kSignalStatusBase + signal;
      cause = "stopped by " + signalName(signal) + " while waiting for " + plan_.watched + " to " +
              what;
    }
    outcome.cause = cause;
    platform_.report.writeDiagnostic(cause);
    return false;
  }

  // Sleeps on the port's changes and the alarm until done() holds, the moment due comes, the
  // limit passes or a signal arrives; the waiting line counts the seconds meanwhile.
  template <typename Condition>
  WaitEnd waitUntil(Condition done, std::optional<std::int64_t> due,
                    std::optional<std::int64_t> limit, const Text& what) {
    std::int64_t startMs = platform_.clock.nowMs();
    Text line = "waiting for " + plan_.watched + " to " + what;
    try {
      for (;;) {
        // A wait woken by the port's changes again and again must still end on a signal.
        endIfTerminationPending();
        // Asked once a round: a condition may take what it tells.
        if (done()) return WaitEnd::Done;
        std::int64_t now = platform_.clock.nowMs();
        if (due && now >= *due) return WaitEnd::Due;
        if (limit && now >= *limit) return WaitEnd::Limit;
        std::int64_t waited = now - startMs;
        sayWaiting(line, waited);
        // Off a terminal nothing is redrawn: the wait sleeps until something is due.
        std::int64_t wake = platform_.report.isTerminal() ? now + kTickMs - waited % kTickMs
                                                          : now + kIdleWakeMs;
        if (due) wake = std::min(wake, *due);
        if (limit) wake = std::min(wake, *limit);
        sleepUntil(wake);
      }
    } catch (const ProgramEnd&) {
      return WaitEnd::Signal;
    }
  }

  // On a terminal the line counts the seconds; off one, a wait is said once, not again at each
  // try of the same port.
  void sayWaiting(const Text& line, std::int64_t waitedMs) {
    if (platform_.report.isTerminal()) {
      platform_.report.showProgress(waitingLine({}, line, waitedMs));
    } else if (line != saidWait_) {
      platform_.report.writeLine(line);
      saidWait_ = line;
    }
  }

  void sleepUntil(std::int64_t atMs) {
    platform_.alarm.setFor(atMs);
    std::array<WaitHandle, 2> handles = {platform_.presence.changeHandle(),
                                         platform_.alarm.handle()};
    ReadyHandles ready = platform_.waiter.waitForAny(handles);
    if (isReady(ready, 0)) platform_.presence.takeChanges();
  }

  const StationPlan& plan_;
  StationPlatform& platform_;
  const PortAttempt& attempt_;
  const PassEnded& passEnded_;
  int passes_ = 0;
  int failedPasses_ = 0;
  int attempts_ = 0;
  int backoffMs_ = 0;
  Text saidWait_;
};

}  // namespace

int nextBackoffMs(int lastMs) {
  return lastMs <= 0 ? kFirstBackoffMs : std::min(lastMs * 2, kLongestBackoffMs);
}

Text passCounts(const Text& label, const PortOutcome& outcome) {
  auto counted = [](int count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
  };
  return label + ": " + counted(outcome.passes, "pass", "passes") + " (" +
         std::to_string(outcome.failedPasses) + " failed), " +
         counted(outcome.attempts, "send", "sends");
}

PortOutcome runStation(const StationPlan& plan, StationPlatform& platform,
                       const PortAttempt& attempt, const PassEnded& passEnded) {
  Station station(plan, platform, attempt, passEnded);
  return station.run();
}

}  // namespace kovran
