#include "frontend/batch_view.h"

#include <gtest/gtest.h>

#include "support/serial/fake_clock.h"

namespace kovran {
namespace {

class RecordingReport final : public ReportStream {
 public:
  explicit RecordingReport(bool terminal) : terminal_(terminal) {}
  void write(const Text& text) override { written += text; }
  bool isTerminal() const override { return terminal_; }
  Text written;

 private:
  bool terminal_;
};

class RecordingAlarm final : public Alarm {
 public:
  void setFor(std::int64_t atMs) override { settings.push_back(atMs); }
  WaitHandle handle() const override { return {42, 1}; }
  std::vector<std::int64_t> settings;
};

struct ViewRig {
  explicit ViewRig(bool terminal, std::optional<int> timeout = std::nullopt)
      : report(terminal), view(report, clock, alarm, timeout) {
    view.attempting("FW.BIN", "COM1:");
  }
  FakeClock clock;
  RecordingReport report;
  RecordingAlarm alarm;
  BatchView view;
};

TEST(BatchView, OnAPipeWritesOnlyTheFinalLine) {
  ViewRig rig(false);
  rig.view.sending(3);
  for (std::uint32_t n = 1; n <= 3; ++n) rig.view.bytesSent(n);
  rig.view.endOfFile();
  rig.view.finishFile();  // a second end adds nothing
  EXPECT_EQ(rig.report.written, "FW.BIN: 3 bytes sent\n");
}

TEST(BatchView, OnATerminalRedrawsAtMostTenTimesASecond) {
  ViewRig rig(true);
  rig.view.sending(1000);
  for (std::uint32_t n = 1; n <= 1000; ++n) {
    rig.clock.advance(1);  // 1000 bytes a second for one second
    rig.view.bytesSent(n);
  }
  std::size_t redraws = 0;
  for (std::size_t at = rig.report.written.find('\r'); at != Text::npos;
       at = rig.report.written.find('\r', at + 1)) {
    ++redraws;
  }
  // The first line at the start, one for each 100 ms after it; none of them ends the line.
  EXPECT_EQ(redraws, 11u);
  EXPECT_EQ(rig.report.written.find('\n'), Text::npos);
  rig.view.endOfFile();
  EXPECT_TRUE(rig.report.written.ends_with("\r\x1b[KFW.BIN: 1000 bytes sent\n"));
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
  rig.view.bytesSent(1);  // a request answered: the wait starts again
  EXPECT_EQ(rig.view.pollKey(), "");
  rig.clock.advance(600);  // the alarm rang at 2000, early for the new deadline
  EXPECT_EQ(rig.view.pollKey(), "");
  EXPECT_EQ(rig.alarm.settings, (std::vector<std::int64_t>{2000, 3500}));
  rig.clock.advance(1400);
  EXPECT_THROW(rig.view.pollKey(), RequestTimedOut);
}

}  // namespace
}  // namespace kovran
