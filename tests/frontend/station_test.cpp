/*
 * Runs the station's loop of waiting, sending, retrying and repeating on a scripted timeline, with
 * no real port and no real time. runStation sleeps in TimelineWaiter, which moves the fake clock
 * to the next alarm or port change and updates ScriptedPresence; each try to send calls back into
 * StationRig, which notes the moment and hands out the next scripted outcome. A test therefore
 * sets presence, changes and outcomes before calling run, then checks the moments of the attempts,
 * the passes and the reported lines. The last test checks separately which failures count as an
 * absent port.
 */
#include "frontend/batch/station.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <cerrno>
#include <deque>
#include <functional>
#include <map>

#include "common/failure.h"
#include "common/program_end.h"
#include "frontend/batch/batch_platform.h"
#include "frontend/batch/port_wait.h"
#include "support/serial/fake_clock.h"

namespace kovran {
namespace {

// Plain numbers to tell the handles apart; the fakes open no descriptor for them. TimelineWaiter
// compares the first handle with kChangeFd to learn whether the port is being watched.
constexpr int kChangeFd = 7;
constexpr int kAlarmFd = 8;

// A port that comes and goes at given moments.
class ScriptedPresence final : public PortPresence {
 public:
  bool present() override { return there; }
  // Reading clears the flag, so one removal is reported once. It is independent of there: a port
  // taken out and put back is present and still has a removal to report.
  bool wentAway() override { return std::exchange(gone, false); }
  bool asksByConnecting() const override { return server; }
  WaitHandle changeHandle() const override {
    // A server has nothing to watch, so it gives an empty handle. The waiter then does not wake
    // for its changes, and they show only when an alarm rings or an attempt is made.
    return server ? WaitHandle{} : WaitHandle{kChangeFd, POLLIN};
  }
  void takeChanges() override { ++changesTaken; }

  bool there = false;
  bool gone = false;  // taken away since last asked
  bool server = false;
  int changesTaken = 0;
};

// Progress is kept apart from notes, lines and diagnostics, which share one list so that their
// order can be checked. Diagnostics get the prefix "kovran: " there, which lets a test tell them
// from notes.
class RecordingReport final : public ReportStream {
 public:
  explicit RecordingReport(bool terminal) : terminal_(terminal) {}
  void showProgress(const Text& line) override { progress.push_back(line); }
  void writeNote(const Text& line) override { lines.push_back(line); }
  void writeLine(const Text& line) override { lines.push_back(line); }
  void writeDiagnostic(const Text& cause) override { lines.push_back("kovran: " + cause); }
  bool isTerminal() const override { return terminal_; }
  std::size_t columns() const override { return 80; }
  std::vector<Text> progress;
  std::vector<Text> lines;

 private:
  bool terminal_;
};

class SettableAlarm final : public Alarm {
 public:
  // The value is a moment on the fake clock, not a duration: the waiter compares it directly with
  // nowMs().
  void setFor(std::int64_t ms) override { atMs = ms; }
  WaitHandle handle() const override { return {kAlarmFd, POLLIN}; }
  // -1 lies before any moment of the clock and so means that no alarm is set.
  std::int64_t atMs = -1;
};

// Sleeps by moving the clock to the first of the alarm and the next change of the port. A
// sleep past the script's end stands for a wait that nothing would end: here a signal ends it.
class TimelineWaiter final : public Waiter {
 public:
  TimelineWaiter(FakeClock& clock, SettableAlarm& alarm, ScriptedPresence& presence)
      : clock_(clock), alarm_(alarm), presence_(presence) {}

  ReadyHandles waitForAny(std::span<const WaitHandle> handles) override {
    ++waits;
    // Relies on the station passing the port's change handle first.
    bool watched = handles[0].fd == kChangeFd;
    std::optional<std::int64_t> change;
    if (!changes.empty() && watched) change = changes.begin()->first;
    std::int64_t now = clock_.nowMs();
    std::optional<std::int64_t> alarm;
    // An alarm whose moment has passed counts as not set; otherwise the clock would have to go
    // backwards to reach it.
    if (alarm_.atMs >= now) alarm = alarm_.atMs;
    // Picks the earlier of change and alarm, or the script's end if there is neither. With an
    // alarm at 1000 and a change at 2500 it wakes at 1000; once the alarm is at 3000, it wakes at
    // 2500.
    std::int64_t wake = change ? *change : alarm ? *alarm : endAtMs;
    if (alarm) wake = std::min(wake, *alarm);
    if (wake >= endAtMs) throw ProgramEnd{};
    // At the same moment the change wins over the alarm. Past this branch an alarm must exist:
    // with neither, wake was endAtMs and the function has thrown, and a change alone is handled
    // here.
    if (change && (!alarm || *change <= *alarm)) {
      clock_.advance(*change - now);
      take(changes.begin()->second);
      changes.erase(changes.begin());
      // 1 reports the change handle, 2 further down reports the alarm.
      return 1;
    }
    clock_.advance(*alarm - now);
    // Lets a server's changes that fell into the sleep take effect, since they did not end it.
    applyDueChanges();
    return 2;
  }

  // A server's coming and going is seen only by asking, at whatever moment that is.
  void applyDueChanges() {
    while (!changes.empty() && changes.begin()->first <= clock_.nowMs()) {
      take(changes.begin()->second);
      changes.erase(changes.begin());
    }
  }

  void take(bool there) {
    // Coming back does not clear gone, so a quick swap still leaves its trace for wentAway().
    if (!there) presence_.gone = true;
    presence_.there = there;
  }

  // Ordered by moment, so begin() is the next change. Each one is erased once taken and happens a
  // single time.
  std::map<std::int64_t, bool> changes;  // at which moment the port comes (true) or goes
  std::int64_t endAtMs = 60000;
  int waits = 0;

 private:
  FakeClock& clock_;
  SettableAlarm& alarm_;
  ScriptedPresence& presence_;
};

PortOutcome outcomeOf(int status, Text cause = {}) {
  PortOutcome outcome;
  outcome.status = status;
  outcome.cause = std::move(cause);
  return outcome;
}

// Has status 3 like other failures to open a port; portAbsent is what lets a wait go on through
// it.
PortOutcome absent() {
  PortOutcome outcome = outcomeOf(3, "rfc2217://box:7000: connection refused");
  outcome.portAbsent = true;
  return outcome;
}

struct Attempt {
  std::int64_t atMs;
  bool quiet;
};

// The waiter holds references to the clock, alarm and presence of the same rig, so these are
// declared before it and a rig must stay where it was built.
struct StationRig {
  explicit StationRig(bool terminal = false) : report(terminal) {}

  PortOutcome run(const StationPlan& plan) {
    StationPlatform platform{presence, waiter, clock, alarm, report, clock};
    PortAttempt attempt = [&](bool quiet) {
      // Noted before onAttempt runs, so that a hook reading attempts.size() counts the attempt
      // under way. Attempts take no time on the fake clock: only the waiter moves it.
      attempts.push_back({clock.nowMs(), quiet});
      if (onAttempt) onAttempt();
      // Connecting is a way of asking, so a server's changes due by now must count before the
      // outcome is chosen.
      if (presence.server) waiter.applyDueChanges();
      // Once the script runs out, the result follows the port: success if it is there, otherwise
      // absent. Tests that script no outcomes rely on this.
      if (outcomes.empty()) return presence.there ? outcomeOf(0) : absent();
      PortOutcome next = outcomes.front();
      outcomes.pop_front();
      return next;
    };
    PassEnded passEnded = [&](const PassRecord& pass) { passes.push_back(pass); };
    return runStation(plan, platform, attempt, passEnded);
  }

  FakeClock clock;
  ScriptedPresence presence;
  SettableAlarm alarm;
  RecordingReport report;
  TimelineWaiter waiter{clock, alarm, presence};
  std::deque<PortOutcome> outcomes;
  std::function<void()> onAttempt;
  std::vector<Attempt> attempts;
  std::vector<PassRecord> passes;
};

StationPlan planFor(Text watched) {
  StationPlan plan;
  plan.watched = std::move(watched);
  return plan;
}

TEST(Station, WithoutItsOptionsSendsOnceAtOnceAndLoudly) {
  StationRig rig;
  // Port absence is not marked and no wait is asked for, so the failure stands after one attempt.
  // The pass is still recorded, and the station itself writes nothing.
  rig.outcomes = {outcomeOf(3, "/dev/ttyUSB0: no such device")};
  PortOutcome outcome = rig.run(planFor("/dev/ttyUSB0"));
  EXPECT_EQ(outcome.status, 3);
  ASSERT_EQ(rig.attempts.size(), 1u);
  EXPECT_FALSE(rig.attempts[0].quiet);
  EXPECT_EQ(rig.waiter.waits, 0);
  ASSERT_EQ(rig.passes.size(), 1u);
  EXPECT_EQ(rig.passes[0].attempts, 1);
  EXPECT_TRUE(rig.report.lines.empty());
}

TEST(Station, WaitsForANodeToAppearAndCountsTheSecondsOnATerminal) {
  StationRig rig(true);
  // The waiter wakes at 1000 and 2000 for the counted seconds and at 2500 for the node. The send
  // starts at 2500, not at the next full second.
  rig.waiter.changes = {{2500, true}};
  StationPlan plan = planFor("/dev/ttyUSB0");
  plan.wait = true;
  PortOutcome outcome = rig.run(plan);
  EXPECT_EQ(outcome.status, 0);
  ASSERT_EQ(rig.attempts.size(), 1u);
  EXPECT_EQ(rig.attempts[0].atMs, 2500);
  EXPECT_TRUE(rig.attempts[0].quiet);
  EXPECT_EQ(rig.report.progress, (std::vector<Text>{"waiting for /dev/ttyUSB0 to appear, 0:00",
                                                    "waiting for /dev/ttyUSB0 to appear, 0:01",
                                                    "waiting for /dev/ttyUSB0 to appear, 0:02"}));
  EXPECT_EQ(rig.presence.changesTaken, 1);
}

TEST(Station, OffATerminalTheWaitIsOneLine) {
  StationRig rig(false);
  rig.waiter.changes = {{5000, true}};
  StationPlan plan = planFor("/dev/ttyUSB0");
  plan.wait = true;
  rig.run(plan);
  // The same wait without a terminal must not fill a log with one line per second.
  EXPECT_EQ(rig.report.lines, (std::vector<Text>{"waiting for /dev/ttyUSB0 to appear"}));
  EXPECT_TRUE(rig.report.progress.empty());
}

TEST(Station, AWaitWithALimitFailsThePortWhenNothingCame) {
  StationRig rig;
  StationPlan plan = planFor("/dev/ttyUSB0");
  plan.wait = true;
  plan.waitSeconds = 3;
  PortOutcome outcome = rig.run(plan);
  EXPECT_EQ(outcome.status, 3);
  EXPECT_EQ(outcome.cause, "/dev/ttyUSB0: did not appear within 3 seconds");
  // The limit ends the wait at exactly 3000 ms. No send was tried, yet the pass is recorded with 0
  // attempts, so the failure is still accounted for.
  EXPECT_EQ(rig.clock.nowMs(), 3000);
  EXPECT_TRUE(rig.attempts.empty());
  ASSERT_EQ(rig.passes.size(), 1u);
  EXPECT_EQ(rig.passes[0].attempts, 0);
  EXPECT_EQ(rig.report.lines.back(), "kovran: " + outcome.cause);
}

TEST(Station, AServerIsTriedAgainWithAGrowingPauseAndTheLastCauseKept) {
  StationRig rig;
  rig.presence.server = true;
  rig.presence.there = true;
  // Four refusals, then the empty script with a present server gives success on the fifth try.
  rig.outcomes = {absent(), absent(), absent(), absent()};
  StationPlan plan = planFor("rfc2217://box:7000");
  plan.wait = true;
  plan.waitSeconds = 10;
  PortOutcome outcome = rig.run(plan);
  std::vector<std::int64_t> times;
  for (const Attempt& attempt : rig.attempts) times.push_back(attempt.atMs);
  // The gaps are 500, 1000, 2000 and 4000 ms, as nextBackoffMs gives them.
  EXPECT_EQ(times, (std::vector<std::int64_t>{0, 500, 1500, 3500, 7500}));
  EXPECT_EQ(outcome.status, 0);
  // Refused tries belong to the wait and do not count as attempts; only the one that got through
  // does.
  EXPECT_EQ(outcome.attempts, 1);

  // This server is not there at all. Its tries fail until the 10 seconds are over, and the message
  // must keep the last cause, which would otherwise be lost because the waiting attempts are
  // quiet.
  StationRig never;
  never.presence.server = true;
  outcome = never.run(plan);
  EXPECT_EQ(outcome.status, 3);
  EXPECT_EQ(outcome.cause,
            "rfc2217://box:7000: did not answer within 10 seconds (last try: "
            "rfc2217://box:7000: connection refused)");
}

TEST(Station, BackoffDoublesUpToAFewSeconds) {
  std::vector<int> pauses;
  // Each pause is computed from the one before, starting from 0 for none yet; from 4000 on it
  // stays the same.
  for (int last = 0, i = 0; i < 6; ++i) pauses.push_back(last = nextBackoffMs(last));
  EXPECT_EQ(pauses, (std::vector<int>{500, 1000, 2000, 4000, 4000, 4000}));
}

TEST(Station, ALineFailureIsRetriedFromTheStartWhileRetriesAreLeft) {
  struct Case {
    const char* label;
    std::deque<PortOutcome> outcomes;
    int retries;
    int status;
    int attempts;
  };
  // Status 4 is the one retried here; 5 ends the pass at once although retries are left. Retries
  // come on top of the first attempt, so 2 of them allow 3 attempts.
  for (const Case& c : {Case{"succeeds on the second", {outcomeOf(4), outcomeOf(0)}, 2, 0, 2},
                        Case{"runs out", {outcomeOf(4), outcomeOf(4), outcomeOf(4)}, 2, 4, 3},
                        Case{"not a line failure", {outcomeOf(5)}, 2, 5, 1},
                        Case{"no retries", {outcomeOf(4)}, 0, 4, 1}}) {
    SCOPED_TRACE(c.label);
    StationRig rig;
    rig.presence.there = true;
    rig.outcomes = c.outcomes;
    StationPlan plan = planFor("/dev/ttyUSB0");
    plan.retries = c.retries;
    PortOutcome outcome = rig.run(plan);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.attempts, c.attempts);
    ASSERT_EQ(rig.passes.size(), 1u);
    EXPECT_EQ(rig.passes[0].attempts, c.attempts);
    for (std::size_t i = 1; i < rig.attempts.size(); ++i) EXPECT_TRUE(rig.attempts[i].quiet);
  }
}

// The hang-up comes first and the node goes with it: the retry waits for the node anew.
TEST(Station, ARetryWaitsForTheNodeToComeBackWithinTheWaitLimit) {
  StationRig rig;
  // The port is absent from the start, but without the wait option the first attempt is made
  // unasked and takes this scripted outcome. The retry finds no node and sleeps until 1800, when
  // the empty script yields success.
  rig.outcomes = {outcomeOf(4, "COM1: the device hung up after 100 bytes")};
  rig.waiter.changes = {{1800, true}};
  StationPlan plan = planFor("/dev/ttyUSB0");
  plan.retries = 1;
  plan.waitSeconds = 5;
  PortOutcome outcome = rig.run(plan);
  EXPECT_EQ(outcome.status, 0);
  ASSERT_EQ(rig.attempts.size(), 2u);
  EXPECT_EQ(rig.attempts[1].atMs, 1800);
  EXPECT_EQ(rig.report.lines.front(), "retry 1 of 1: sending again from the start");

  // Not back in time: the line's failure stands, with the wait's end beside it.
  StationRig gone;
  gone.outcomes = {outcomeOf(4, "COM1: the device hung up after 100 bytes")};
  outcome = gone.run(plan);
  // The status stays 4 from the broken line and does not turn into the 3 of a wait that ran out.
  EXPECT_EQ(outcome.status, 4);
  EXPECT_EQ(outcome.cause,
            "/dev/ttyUSB0: did not appear within 5 seconds (last try: COM1: the device hung up "
            "after 100 bytes)");
  EXPECT_EQ(gone.clock.nowMs(), 5000);
}

TEST(Station, RepeatServesEachNewDeviceUntilStopped) {
  StationRig rig;
  rig.presence.there = true;
  // The second pass fails, and with no retries that ends the pass but not the repeating: the next
  // device is served all the same.
  rig.outcomes = {outcomeOf(0), outcomeOf(4), outcomeOf(0)};
  // The first board is taken out at 10 s, the next put in at 12 s, and so on.
  rig.waiter.changes = {{10000, false}, {12000, true}, {20000, false}, {21000, true}};
  StationPlan plan = planFor("/dev/ttyUSB0");
  plan.repeat = true;
  PortOutcome outcome = rig.run(plan);
  ASSERT_EQ(rig.attempts.size(), 3u);
  EXPECT_EQ(rig.attempts[1].atMs, 12000);
  EXPECT_EQ(rig.attempts[2].atMs, 21000);
  EXPECT_EQ(rig.passes.size(), 3u);
  EXPECT_EQ(outcome.passes, 3);
  EXPECT_EQ(outcome.failedPasses, 1);
  // After the third pass no change is left, so the waiter throws ProgramEnd as a signal would. The
  // station turns that into an outcome that still carries the counts of the finished passes.
  EXPECT_GE(outcome.status, 128);
  EXPECT_EQ(outcome.cause.rfind("stopped by ", 0), 0u) << outcome.cause;
  EXPECT_EQ(passCounts("COM1", outcome), "COM1: 3 passes (1 failed), 3 sends");
}

// The board is swapped while the pass still closes: the node was seen going, so the next pass
// need not wait for a removal that already happened.
TEST(Station, RepeatTakesASwapFasterThanALookForTheNextDevice) {
  StationRig rig;
  rig.presence.there = true;
  rig.outcomes = {outcomeOf(0), outcomeOf(0)};
  // Marks a removal during the first attempt and clears it during the second. The port stays
  // present throughout, so the second pass can start at 0 ms only because of that mark, and no
  // third one follows.
  rig.onAttempt = [&] { rig.presence.gone = rig.attempts.size() == 1; };
  rig.waiter.endAtMs = 5000;
  StationPlan plan = planFor("/dev/ttyUSB0");
  plan.repeat = true;
  PortOutcome outcome = rig.run(plan);
  EXPECT_EQ(outcome.passes, 2);
  ASSERT_EQ(rig.attempts.size(), 2u);
  EXPECT_EQ(rig.attempts[1].atMs, 0);
}

TEST(Station, RepeatEndsAtAFileThatCannotBeRead) {
  StationRig rig;
  rig.presence.there = true;
  rig.outcomes = {outcomeOf(1, "fw.bin: no such file")};
  StationPlan plan = planFor("/dev/ttyUSB0");
  plan.repeat = true;
  PortOutcome outcome = rig.run(plan);
  EXPECT_EQ(outcome.status, 1);
  // A file that cannot be read would fail for the next device too, so the station ends without
  // sleeping even once.
  EXPECT_EQ(rig.waiter.waits, 0);
}

TEST(Station, RepeatOnAServerWaitsUntilItTurnsAConnectionAway) {
  StationRig rig;
  rig.presence.server = true;
  rig.presence.there = true;
  // The server's removal at 1200 must be seen before anything is sent again, or the same device
  // would be served twice. Tries made between 1200 and 3000 find it absent and count neither as
  // passes nor as failed ones.
  rig.waiter.changes = {{1200, false}, {3000, true}};
  rig.waiter.endAtMs = 10000;
  StationPlan plan = planFor("socket://box:7000");
  plan.repeat = true;
  PortOutcome outcome = rig.run(plan);
  // The first pass; the second once the server is back; then the same device stays until the
  // end: no third pass.
  EXPECT_EQ(outcome.passes, 2);
  EXPECT_EQ(outcome.failedPasses, 0);
  ASSERT_GE(rig.attempts.size(), 3u);
  EXPECT_GE(rig.attempts[1].atMs, 1200);
  // Unsigned arithmetic: the assertion above, at least 3 attempts, keeps this index from wrapping
  // round.
  EXPECT_LT(rig.attempts[rig.attempts.size() - 2].atMs, 3000);
  EXPECT_GE(rig.attempts.back().atMs, 3000);
}

// Which failures a wait for the port goes on through: only those that say it is not there.
TEST(PortAbsence, IsANodeOrServerNotThereNotOneThatRefuses) {
  struct Case {
    const char* label;
    FailureSubject subject;
    int error;
    Text note;
    bool portWasOpen;
    bool absent;
  };
  // For a device the error number decides, and a line that had been open is not absent. For a
  // network port absence holds even with portWasOpen true, and where the error is 0 the note alone
  // separates a failed lookup from a refused baud rate.
  for (const Case& c : {
           Case{"no node", FailureSubject::Device, ENOENT, "", false, true},
           Case{"a node without its device", FailureSubject::Device, ENODEV, "", false, true},
           Case{"no permission", FailureSubject::Device, EACCES, "", false, false},
           Case{"in use", FailureSubject::Device, EBUSY, "", false, false},
           Case{"a line that failed once open", FailureSubject::Device, EIO, "", true, false},
           Case{"refused", FailureSubject::Network, ECONNREFUSED, "", true, true},
           Case{"no such host", FailureSubject::Network, 0, "cannot look up box: Name unknown",
                true, true},
           Case{"let go at once", FailureSubject::Network, 0,
                "the server ended the connection before the first request was answered", true,
                true},
           Case{"a setting refused", FailureSubject::Network, 0,
                "the server set 9600 baud, not 115200", true, false},
           Case{"a file", FailureSubject::File, ENOENT, "", false, false},
       }) {
    SCOPED_TRACE(c.label);
    FailureDetail detail{c.subject, c.error, "port", {}};
    detail.note = c.note;
    // The error number is the same for every case, so the answer can come only from the detail and
    // from portWasOpen.
    Failure failure = Failure::ordinary(ErrorNumber::DeviceUnavailable).withDetail(detail);
    EXPECT_EQ(isPortAbsence(failure, c.portWasOpen), c.absent);
  }
}

}  // namespace
}  // namespace kovran
