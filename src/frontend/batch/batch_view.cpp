#include "frontend/batch/batch_view.h"

#include <algorithm>

#include "common/wait.h"

namespace kovran {

namespace {

constexpr std::int64_t kRedrawIntervalMs = 100;

// A wake this long past the alarm means the program did not run meanwhile.
constexpr std::int64_t kLateWakeMs = 250;

}  // namespace

BatchView::BatchView(ReportStream& report, Clock& clock, Alarm& alarm, ContinueNotice& continues,
                     std::optional<int> timeoutSeconds)
    : report_(report),
      clock_(clock),
      alarm_(alarm),
      continues_(continues),
      onTerminal_(report.isTerminal()) {
  if (timeoutSeconds) timeoutMs_ = static_cast<std::int64_t>(*timeoutSeconds) * 1000;
}

void BatchView::attempting(const Text& fileName, const PortName& port) {
  record_.start(fileName, port);
  total_ = 0;
  finished_ = false;
  lastDrawMs_.reset();
  redrawHeld_ = false;
}

void BatchView::sending(std::uint64_t fileSize) {
  total_ = fileSize;
  firstByteMs_.reset();
  restartTimeout(clock_.nowMs());
  redraw();
}

void BatchView::bytesSent(std::uint64_t count) {
  record_.bytesSent = count;
  if (!requestTimeTaken_) {
    lastRequestMs_ = clock_.nowMs();
    requestTimeTaken_ = true;
  }
  if (!firstByteMs_) firstByteMs_ = lastRequestMs_;
  if (lastDrawMs_ && lastRequestMs_ - *lastDrawMs_ < kRedrawIntervalMs) {
    holdRedraw();
    return;
  }
  redraw();
}

// The count held back shows once the interval is over, even when no byte comes then: a device
// that pauses must not leave an old count on show. The alarm is set once per interval.
void BatchView::holdRedraw() {
  if (redrawHeld_) return;
  redrawHeld_ = true;
  setAlarm();
}

void BatchView::showHeldRedraw() {
  if (redrawHeld_ && clock_.nowMs() >= *lastDrawMs_ + kRedrawIntervalMs) redraw();
}

// The alarm rings at the first of the timeout and the held redraw.
void BatchView::setAlarm() {
  std::optional<std::int64_t> at;
  if (timeoutMs_) at = lastRequestMs_ + *timeoutMs_ + graceMs();
  if (redrawHeld_) {
    std::int64_t due = *lastDrawMs_ + kRedrawIntervalMs;
    at = at ? std::min(*at, due) : due;
  }
  if (!at) return;
  alarmAtMs_ = *at;
  alarm_.setFor(alarmAtMs_);
}

void BatchView::endOfFile() { finishFile(); }

Text BatchView::pollKey() {
  showHeldRedraw();
  failIfTimedOut();
  return {};
}

// The alarm is set again only when it has rung, not once per byte.
void BatchView::failIfTimedOut() {
  // Requests can keep the line busy so that no wait comes; the signals are looked at here too.
  endIfTerminationRequested();
  if (!timeoutMs_) return;
  std::int64_t now = clock_.nowMs();
  if (stoppedMeanwhile(now)) restartTimeout(now);
  std::int64_t deadline = lastRequestMs_ + *timeoutMs_;
  bool measured = graceAfterRequest_ && graceAfterRequest_->first == lastRequestMs_;
  if (now >= deadline && backlogMs_ && !measured) {
    graceAfterRequest_.emplace(lastRequestMs_, backlogMs_());
  }
  if (now >= deadline + graceMs()) throw RequestTimedOut{};
  if (now >= alarmAtMs_) setAlarm();
}

// The continue's handler runs on one thread, maybe after the others have woken with their
// deadlines past, so a thread that woke long after its alarm takes that as a stop by itself.
// Only an alarm still ahead at the last look was slept towards: one that had rung already
// wakes the wait at once.
bool BatchView::stoppedMeanwhile(std::int64_t now) {
  bool continued = continues_.continuedSinceLastAsked();
  bool sleptPastAlarm = alarmAtMs_ > lastLookMs_ && now - alarmAtMs_ >= kLateWakeMs;
  lastLookMs_ = now;
  return continued || sleptPastAlarm;
}

// The window starts again after a stop too: how long the program was stopped is not known, only
// that the device may have asked meanwhile.
void BatchView::restartTimeout(std::int64_t now) {
  lastRequestMs_ = now;
  if (timeoutMs_) setAlarm();
}

std::int64_t BatchView::graceMs() const {
  bool current = graceAfterRequest_ && graceAfterRequest_->first == lastRequestMs_;
  return current ? graceAfterRequest_->second : 0;
}

WaitHandle BatchView::keyboardWaitHandle() const {
  return timeoutMs_ || redrawHeld_ ? alarm_.handle() : WaitHandle{};
}

void BatchView::finishFile() {
  if (finished_) return;
  finished_ = true;
  redrawHeld_ = false;
  report_.writeLine(finalLine(snapshot()));
}

ProgressSnapshot BatchView::snapshot() {
  std::int64_t elapsedMs = firstByteMs_ ? clock_.nowMs() - *firstByteMs_ : 0;
  return {record_.fileName, record_.bytesSent, total_, elapsedMs};
}

void BatchView::redraw() {
  if (!onTerminal_) return;
  lastDrawMs_ = clock_.nowMs();
  redrawHeld_ = false;
  report_.showProgress(progressLine(snapshot(), report_.columns()));
}

}  // namespace kovran
