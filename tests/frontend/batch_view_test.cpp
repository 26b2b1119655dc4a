#include "frontend/batch/batch_view.h"

#include <gtest/gtest.h>

#include <utility>

#include "support/serial/fake_clock.h"

namespace kovran {
namespace {

class RecordingReport final : public ReportStream {
 public:
  explicit RecordingReport(bool terminal) : terminal_(terminal) {}
  void showProgress(const Text& line) override { progress.push_back(line); }
  void writeNote(const Text& line) override { notes.push_back(line); }
  void writeLine(const Text& line) override { lines.push_back(line); }
  void writeDiagnostic(const Text& cause) override { lines.push_back("kovran: " + cause); }
  bool isTerminal() const override { return terminal_; }
  std::size_t columns() const override { return width; }
  std::size_t width = 0;
  std::vector<Text> progress;
  std::vector<Text> notes;
  std::vector<Text> lines;

 private:
  bool terminal_;
};

class RecordingAlarm final : public Alarm {
 public:
  void setFor(std::int64_t atMs) override { settings.push_back(atMs); }
  WaitHandle handle() const override { return {42, 1}; }
  std::vector<std::int64_t> settings;
};

class ScriptedContinues final : public ContinueNotice {
 public:
  bool continuedSinceLastAsked() override { return std::exchange(continued, false); }
  bool continued = false;
};

struct ViewRig {
  explicit ViewRig(bool terminal, std::optional<int> timeout = std::nullopt)
      : report(terminal), view(report, clock, alarm, continues, timeout) {
    view.attempting("FW.BIN", "COM1:");
  }
  FakeClock clock;
  RecordingReport report;
  RecordingAlarm alarm;
  ScriptedContinues continues;
  BatchView view;
};

TEST(BatchView, OnAPipeWritesAStartAndAnEndLine) {
  ViewRig rig(false);
  rig.view.sending(3);
  for (std::uint32_t n = 1; n <= 3; ++n) rig.view.bytesSent(n, 1);
  rig.view.endOfFile();
  rig.view.finishFile();  // a second end adds nothing
  EXPECT_TRUE(rig.report.progress.empty());
  EXPECT_EQ(rig.report.notes, std::vector<Text>{"FW.BIN: sending 3 bytes"});
  EXPECT_EQ(rig.report.lines, std::vector<Text>{"FW.BIN: 3 bytes sent in 0:00"});
}

// Off a terminal, a line at every tenth, but never more than one in 30 seconds: a slow file
// gets one per tenth, a fast one none between its start and end lines.
TEST(BatchView, OnAPipeNotesATenthAtMostEveryThirtySeconds) {
  struct Case {
    const char* name;
    std::uint64_t total;
    std::int64_t msPerByte;
    std::vector<Text> notes;
    Text end;
  };
  for (const Case& c : {
           Case{"one byte a second", 100, 1000,
                {"FW.BIN: sending 100 bytes",
                 "FW.BIN: 31 of 100 bytes (31%), 1 B/s, 1:09 left",
                 "FW.BIN: 61 of 100 bytes (61%), 1 B/s, 0:39 left",
                 "FW.BIN: 91 of 100 bytes (91%), 1 B/s, 0:09 left"},
                "FW.BIN: 100 bytes sent in 1:39, 1 B/s"},
           Case{"a slow large file", 1000, 1000,
                {"FW.BIN: sending 1000 bytes",
                 "FW.BIN: 100 of 1000 bytes (10%), 1 B/s, 15:00 left",
                 "FW.BIN: 200 of 1000 bytes (20%), 1 B/s, 13:20 left",
                 "FW.BIN: 300 of 1000 bytes (30%), 1 B/s, 11:40 left"},
                "FW.BIN: 300 of 1000 bytes sent in 4:59, 1 B/s"},
           Case{"fast", 1000, 1, {"FW.BIN: sending 1000 bytes"},
                "FW.BIN: 300 of 1000 bytes sent in 0:00, 1000 B/s"},
           Case{"of unknown size", 0, 1000,
                {"FW.BIN: sending", "FW.BIN: 31 bytes sent, 1 B/s",
                 "FW.BIN: 61 bytes sent, 1 B/s", "FW.BIN: 91 bytes sent, 1 B/s"},
                "FW.BIN: 100 bytes sent in 1:39, 1 B/s"},
       }) {
    SCOPED_TRACE(c.name);
    ViewRig rig(false);
    rig.view.sending(c.total);
    std::uint64_t count = c.total == 0 || c.total > 300 ? (c.total == 0 ? 100 : 300) : c.total;
    for (std::uint64_t n = 1; n <= count; ++n) {
      rig.view.lineRead();  // one request a read
      rig.view.bytesSent(n, 1);
      if (n < count) rig.clock.advance(c.msPerByte);
    }
    rig.view.finishFile();
    EXPECT_EQ(rig.report.notes, c.notes);
    EXPECT_EQ(rig.report.lines, std::vector<Text>{c.end});
  }
}

// A port that never opened leaves no count of bytes, only the cause written after it.
TEST(BatchView, AFileWhoseSendingNeverBeganHasNoFinalLine) {
  for (bool terminal : {false, true}) {
    ViewRig rig(terminal);
    rig.view.finishFile();
    EXPECT_TRUE(rig.report.lines.empty());
    EXPECT_TRUE(rig.report.notes.empty());
  }
}

// Before the first request the line counts the wait; once the device stops asking it says so,
// the rate falls to nothing over the window and the time left is unknown; a request ends it.
TEST(BatchView, OnATerminalAStallShowsAndItsClockMoves) {
  ViewRig rig(true);
  rig.view.sending(5000);
  EXPECT_EQ(rig.view.keyboardWaitHandle().fd, 42) << "nothing would wake the clock";
  EXPECT_EQ(rig.alarm.settings, std::vector<std::int64_t>{1000});
  rig.clock.advance(1000);
  rig.view.pollKey();
  EXPECT_EQ(rig.report.progress.back(), "FW.BIN: waiting for the first request, 0:01");
  EXPECT_EQ(rig.alarm.settings.back(), 2000);
  rig.clock.advance(1000);
  for (std::uint32_t n = 1; n <= 1001; ++n) {
    rig.view.lineRead();
    rig.view.bytesSent(n, 1);
    rig.clock.advance(1);
  }
  rig.view.pollKey();
  EXPECT_EQ(rig.report.progress.back(), "FW.BIN: 1001 of 5000 bytes (20%), 1000 B/s, 0:04 left");
  std::size_t drawn = rig.report.progress.size();
  rig.clock.advance(1998);
  rig.view.pollKey();
  EXPECT_EQ(rig.report.progress.size(), drawn) << "a pause shown too soon";
  rig.clock.advance(1);
  rig.view.pollKey();
  EXPECT_EQ(rig.report.progress.back(),
            "FW.BIN: 1001 of 5000 bytes (20%), 333 B/s, paused 0:02, --:-- left");
  rig.clock.advance(5000);
  rig.view.pollKey();
  EXPECT_EQ(rig.report.progress.back(),
            "FW.BIN: 1001 of 5000 bytes (20%), 0 B/s, paused 0:07, --:-- left");
  rig.clock.advance(100);
  rig.view.lineRead();
  rig.view.bytesSent(1002, 1);
  EXPECT_EQ(rig.report.progress.back(), "FW.BIN: 1002 of 5000 bytes (20%), 0 B/s");
}

TEST(BatchView, OnATerminalRedrawsAtMostTenTimesASecond) {
  ViewRig rig(true);
  rig.view.sending(1000);
  for (std::uint32_t n = 1; n <= 1000; ++n) {
    rig.clock.advance(1);  // 1000 bytes a second for one second
    rig.view.lineRead();
    rig.view.bytesSent(n, 1);
  }
  // The first line at the start, then one for each 100 ms after it.
  ASSERT_EQ(rig.report.progress.size(), 11u);
  EXPECT_EQ(rig.report.progress[0], "FW.BIN: waiting for the first request, 0:00");
  EXPECT_EQ(rig.report.progress[1], "FW.BIN: 100 of 1000 bytes (10%), 1000 B/s, 0:01 left");
  EXPECT_TRUE(rig.report.lines.empty());
  rig.view.endOfFile();
  EXPECT_EQ(rig.report.lines, std::vector<Text>{"FW.BIN: 1000 bytes sent in 0:00, 1000 B/s"});
}

// A count held back by the interval must not stay hidden while the device pauses.
TEST(BatchView, OnATerminalTheLastCountShowsWhenTheDevicePauses) {
  struct Case {
    const char* name;
    std::optional<int> timeout;
    // The clock's first tick, the held redraw, then the first of the pause and the timeout.
    std::vector<std::int64_t> alarms;
  };
  for (const Case& c : {Case{"without a timeout", std::nullopt, {1050, 150, 2060}},
                        Case{"with a timeout", 1, {1050, 150, 1060}}}) {
    SCOPED_TRACE(c.name);
    ViewRig rig(true, c.timeout);
    rig.clock.advance(50);
    rig.view.sending(1000);
    rig.clock.advance(5);
    rig.view.lineRead();
    rig.view.bytesSent(1, 1);  // each held: too soon after the first line
    rig.clock.advance(5);
    rig.view.lineRead();
    rig.view.bytesSent(2, 1);
    rig.view.bytesSent(3, 1);
    EXPECT_EQ(rig.view.keyboardWaitHandle().fd, 42);
    rig.clock.advance(89);
    EXPECT_EQ(rig.view.pollKey(), "");
    EXPECT_EQ(rig.report.progress.size(), 1u) << "redrawn before the interval was over";
    rig.clock.advance(1);  // the alarm rings
    EXPECT_EQ(rig.view.pollKey(), "");
    ASSERT_EQ(rig.report.progress.size(), 2u);
    EXPECT_EQ(rig.report.progress[1].substr(0, 28), "FW.BIN: 3 of 1000 bytes (0%)");
    EXPECT_EQ(rig.alarm.settings, c.alarms);
    // Nothing is held now, but a pause would show on the alarm.
    EXPECT_EQ(rig.view.keyboardWaitHandle().fd, 42);
  }
}

// A device may wait long before its first request; that wait is no part of its rate.
TEST(BatchView, MeasuresTheRateFromTheFirstByteSent) {
  ViewRig rig(true);
  rig.view.sending(5000);
  rig.clock.advance(5000);
  for (std::uint32_t n = 1; n <= 101; ++n) {
    rig.clock.advance(1);
    rig.view.lineRead();
    rig.view.bytesSent(n, 1);
  }
  EXPECT_EQ(rig.report.progress,
            (std::vector<Text>{"FW.BIN: waiting for the first request, 0:00",
                               "FW.BIN: 1 of 5000 bytes (0%)",
                               "FW.BIN: 101 of 5000 bytes (2%), 1000 B/s, 0:05 left"}));
}

// The answers to one read of the line answer requests that came together: they neither redraw
// again nor hold off the timeout by the time their own sending took.
TEST(BatchView, TakesTheTimeOfTheRequestsOncePerReadOfTheLine) {
  // Two requests of one read, the second answered 150 ms after the first.
  auto answerOneRead = [](ViewRig& rig) {
    rig.view.sending(1000);
    rig.clock.advance(200);
    rig.view.lineRead();
    rig.view.bytesSent(1, 1);
    rig.clock.advance(150);
    rig.view.bytesSent(2, 1);
  };
  {
    ViewRig rig(true);
    answerOneRead(rig);
    EXPECT_EQ(rig.report.progress.size(), 2u);
  }
  ViewRig rig(false, 1);
  answerOneRead(rig);
  rig.clock.advance(650);  // the alarm of the start rings
  EXPECT_EQ(rig.view.pollKey(), "");
  rig.clock.advance(200);  // a second after the read, though not after the last answer
  EXPECT_THROW(rig.view.pollKey(), RequestTimedOut);
}

// A line wider than the terminal wraps, and the redraw clears only its last row.
TEST(BatchView, FitsEachRedrawToTheTerminalWidthAtThatMoment) {
  ViewRig rig(true);
  rig.report.width = 20;
  rig.view.sending(1000);
  rig.report.width = 40;  // resized during the transfer
  rig.clock.advance(100);
  rig.view.lineRead();
  rig.view.bytesSent(100, 1);
  EXPECT_EQ(rig.report.progress,
            (std::vector<Text>{"waiting, 0:00", "FW.BIN: 100 of 1000 bytes (10%)"}));
}

TEST(BatchView, NeverGivesAKeyAndHasNothingToWakeOnWithoutATimeout) {
  ViewRig rig(false);
  rig.view.sending(10);
  rig.clock.advance(1'000'000);
  EXPECT_EQ(rig.view.pollKey(), "");
  EXPECT_EQ(rig.view.keyboardWaitHandle().fd, -1);
  EXPECT_TRUE(rig.alarm.settings.empty());
}

TEST(BatchView, TimesOutOnlyWhenNoRequestCameForTheTimeout) {
  ViewRig rig(false, 2);
  rig.view.sending(10);
  EXPECT_EQ(rig.alarm.settings, std::vector<std::int64_t>{2000});
  EXPECT_EQ(rig.view.keyboardWaitHandle().fd, 42);
  rig.clock.advance(1500);
  rig.view.lineRead();
  rig.view.bytesSent(1, 1);  // a request answered: the wait starts again
  EXPECT_EQ(rig.view.pollKey(), "");
  rig.clock.advance(600);  // the alarm rang at 2000, early for the new deadline
  EXPECT_EQ(rig.view.pollKey(), "");
  EXPECT_EQ(rig.alarm.settings, (std::vector<std::int64_t>{2000, 3500}));
  rig.clock.advance(1400);
  EXPECT_THROW(rig.view.pollKey(), RequestTimedOut);
}

// Bytes that are not requests keep the line busy, so no wait or key poll comes between them.
TEST(BatchView, BytesOtherThanRequestsDoNotHoldOffTheTimeout) {
  ViewRig rig(false, 1);
  rig.view.sending(10);
  rig.clock.advance(999);
  EXPECT_NO_THROW(rig.view.otherByteDropped());
  rig.clock.advance(1);
  EXPECT_THROW(rig.view.otherByteDropped(), RequestTimedOut);
}

// A full line at 300 baud holds 68 s of answers: the device may still be reading them, so the
// timeout gives it that long more, measured once it has passed, and again after each request.
TEST(BatchView, TheTimeoutWaitsTooForWhatTheLineStillHolds) {
  ViewRig rig(false, 5);
  std::vector<std::int64_t> backlogs = {68266, 0};
  int measured = 0;
  rig.view.measureLineBacklogBy([&] { return backlogs[static_cast<std::size_t>(measured++)]; });
  rig.view.sending(10);
  rig.clock.advance(5000);
  EXPECT_EQ(rig.view.pollKey(), "");
  EXPECT_EQ(rig.alarm.settings, (std::vector<std::int64_t>{5000, 73266}));
  rig.clock.advance(68265);
  EXPECT_EQ(rig.view.pollKey(), "");
  rig.clock.advance(1);
  EXPECT_THROW(rig.view.pollKey(), RequestTimedOut);
  EXPECT_EQ(measured, 1);
  rig.view.bytesSent(1, 1);
  EXPECT_EQ(rig.view.pollKey(), "");  // the wake at the alarm that rang sets the next one
  rig.clock.advance(5000);
  EXPECT_THROW(rig.view.pollKey(), RequestTimedOut);
  EXPECT_EQ(measured, 2);
}

// A stop longer than the timeout is no time the device had to ask in: the wait starts again,
// also when this thread woke before the continue's handler counted it on another.
TEST(BatchView, AContinueAfterAStopStartsTheTimeoutAgain) {
  for (bool counted : {true, false}) {
    SCOPED_TRACE(counted ? "the continue counted" : "woken long after the alarm, not yet counted");
    ViewRig rig(false, 3);
    rig.view.sending(10);
    rig.clock.advance(4000);
    rig.continues.continued = counted;
    EXPECT_EQ(rig.view.pollKey(), "");
    EXPECT_EQ(rig.alarm.settings, (std::vector<std::int64_t>{3000, 7000}));
    rig.clock.advance(2999);
    EXPECT_EQ(rig.view.pollKey(), "");
    rig.clock.advance(1);
    EXPECT_THROW(rig.view.pollKey(), RequestTimedOut);
  }
}

}  // namespace
}  // namespace kovran
