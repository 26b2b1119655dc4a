#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include "frontend/batch/batch_platform.h"
#include "frontend/batch/progress_line.h"
#include "frontend/transfer_record.h"
#include "serial/clock.h"
#include "transfer/paced_transfer.h"

namespace kovran {

// Thrown by the view's key poll when the device has sent no request for the timeout.
struct RequestTimedOut {};

// The transfer in a batch run: no keyboard, and the request timeout. On a terminal a progress
// line redrawn at most 10 times a second, and once a second while the device has not asked
// yet or has paused, so that a stall shows. Elsewhere a line at the start of each file, one at
// every tenth of it but at most one in 30 seconds, and one at its end.
class BatchView final : public TransferView {
 public:
  BatchView(ReportStream& report, Clock& clock, Alarm& alarm, ContinueNotice& continues,
            std::optional<int> timeoutSeconds);

  void attempting(const Text& fileName, const PortName& port) override;
  void sending(std::uint64_t fileSize) override;
  void progressMark() override {}
  void bytesSent(std::uint64_t count, std::size_t answered) override;
  // The requests of one read came at one moment: the clock is read once for all of them.
  void lineRead() override { requestTimeTaken_ = false; }
  void endOfFile() override;
  // A device that only chatters never sends the request the timeout waits for.
  void otherByteDropped() override { failIfTimedOut(); }
  void stoppedByKey() override {}
  // Never a key; throws RequestTimedOut once the timeout has passed without a request.
  Text pollKey() override;
  WaitHandle keyboardWaitHandle() const override;
  bool keyPollWaits() const override { return false; }

  // How long the bytes the line still holds take to leave it, asked once the timeout has passed:
  // a device reading them at a slow line's pace leaves no room for the next answer meanwhile,
  // so that much more is waited before it counts as having stopped reading.
  void measureLineBacklogBy(std::function<std::int64_t()> backlogMs) {
    backlogMs_ = std::move(backlogMs);
  }

  // Ends the progress line with the bytes sent, once per file, if the file's sending began.
  void finishFile();
  // Ends the file with no line of bytes sent: its port never gave a line (a server that could
  // not be reached is found only once the sending has begun).
  void dropFinalLine() { started_ = false; }
  // The file's size at open was known and more than what was sent: it was cut meanwhile.
  bool sentLessThanSize() const { return total_ > 0 && record_.bytesSent < total_; }
  std::uint64_t fileSize() const { return total_; }
  const TransferRecord& record() const { return record_; }

 private:
  struct Sample {
    std::int64_t atMs;
    std::uint64_t sent;
  };

  void failIfTimedOut();
  void holdRedraw();
  void showHeldRedraw();
  void showTickDue(std::int64_t now);
  // A file on show on a terminal: the line's clock moves each second while no request comes.
  bool ticking() const { return onTerminal_ && started_ && !finished_; }
  void setAlarm();
  bool stoppedMeanwhile(std::int64_t now);
  void restartTimeout(std::int64_t now);
  void noteProgressIfDue(std::int64_t now);
  void sample(std::int64_t now);
  void dropOldSamples(std::int64_t now);
  std::optional<std::uint64_t> recentRate(std::int64_t now);
  std::int64_t nextTickMs(std::int64_t now) const;
  std::int64_t graceMs() const;
  ProgressSnapshot snapshot();
  void redraw();

  ReportStream& report_;
  Clock& clock_;
  Alarm& alarm_;
  ContinueNotice& continues_;
  std::optional<std::int64_t> timeoutMs_;
  bool onTerminal_;
  TransferRecord record_;
  std::uint64_t total_ = 0;
  bool started_ = false;   // the file's sending began: its port is open
  bool finished_ = true;   // no file on show yet
  std::int64_t startMs_ = 0;
  std::optional<std::int64_t> firstByteMs_;
  std::int64_t lastByteMs_ = 0;
  std::int64_t lastRequestMs_ = 0;  // for the timeout, which a stop starts again
  bool requestTimeTaken_ = false;  // for the requests of the line's last read
  std::function<std::int64_t()> backlogMs_;
  // The backlog measured when the timeout after this request passed, if it has.
  std::optional<std::pair<std::int64_t, std::int64_t>> graceAfterRequest_;
  std::int64_t alarmAtMs_ = 0;
  std::int64_t lastLookMs_ = 0;  // when the timeout was last looked at
  std::optional<std::int64_t> lastDrawMs_;
  std::int64_t tickAtMs_ = 0;
  bool redrawHeld_ = false;  // a count came too soon after the last redraw to show
  std::deque<Sample> samples_;
  std::int64_t lastNoteMs_ = 0;
  std::uint64_t lastNoteTenth_ = 0;
};

}  // namespace kovran
