#include "frontend/batch/batch_view.h"

#include <algorithm>

#include "common/wait.h"

namespace kovran {

namespace {

constexpr std::int64_t kRedrawIntervalMs = 100;
// A device that has not asked for this long is shown as paused.
constexpr std::int64_t kPauseMs = 2000;
constexpr std::int64_t kTickMs = 1000;
// The rate is measured over this much of the recent past, so that it falls during a pause.
constexpr std::int64_t kRateWindowMs = 5000;
constexpr std::int64_t kSampleIntervalMs = 250;
// Off a terminal, a line at every tenth of the file, but at most one in this time.
constexpr std::int64_t kNoteIntervalMs = 30000;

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
  started_ = false;
  finished_ = false;
  lastDrawMs_.reset();
  redrawHeld_ = false;
}

void BatchView::sending(std::uint64_t fileSize) {
  total_ = fileSize;
  started_ = true;
  firstByteMs_.reset();
  samples_.clear();
  startMs_ = lastNoteMs_ = clock_.nowMs();
  lastNoteTenth_ = 0;
  lastRequestMs_ = lastByteMs_ = startMs_;
  if (onTerminal_) {
    redraw();
  } else {
    report_.writeNote(startLine(record_.fileName, total_));
  }
  setAlarm();
}

void BatchView::bytesSent(std::uint64_t count, std::size_t) {
  record_.bytesSent = count;
  if (!requestTimeTaken_) {
    lastRequestMs_ = lastByteMs_ = clock_.nowMs();
    requestTimeTaken_ = true;
  }
  if (!firstByteMs_) firstByteMs_ = lastByteMs_;
  sample(lastByteMs_);
  if (!onTerminal_) {
    noteProgressIfDue(lastByteMs_);
    return;
  }
  if (lastDrawMs_ && lastByteMs_ - *lastDrawMs_ < kRedrawIntervalMs) {
    holdRedraw();
    return;
  }
  redraw();
}

// A sample at most every so often: enough to measure the recent rate by, few enough to keep.
void BatchView::sample(std::int64_t now) {
  if (!samples_.empty() && now - samples_.back().atMs < kSampleIntervalMs) return;
  samples_.push_back({now, record_.bytesSent});
  dropOldSamples(now);
}

// One sample older than the window stays as its start.
void BatchView::dropOldSamples(std::int64_t now) {
  while (samples_.size() > 1 && samples_[1].atMs <= now - kRateWindowMs) samples_.pop_front();
}

// Over the window, or since the first byte when that came later; none before it.
std::optional<std::uint64_t> BatchView::recentRate(std::int64_t now) {
  dropOldSamples(now);
  if (samples_.empty()) return std::nullopt;
  const Sample& from = samples_.front();
  if (now <= from.atMs) return std::nullopt;
  return (record_.bytesSent - from.sent) * 1000 / static_cast<std::uint64_t>(now - from.atMs);
}

void BatchView::noteProgressIfDue(std::int64_t now) {
  if (now - lastNoteMs_ < kNoteIntervalMs) return;
  std::uint64_t tenth = total_ > 0 ? record_.bytesSent * 10 / total_ : lastNoteTenth_ + 1;
  if (tenth <= lastNoteTenth_ || (total_ > 0 && record_.bytesSent >= total_)) return;
  lastNoteTenth_ = tenth;
  lastNoteMs_ = now;
  report_.writeNote(progressLine(snapshot()));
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

// While the device has not asked yet, or has stopped asking, the line's clock moves each second.
void BatchView::showTickDue(std::int64_t now) {
  if (ticking() && now >= tickAtMs_) redraw();
}

std::int64_t BatchView::nextTickMs(std::int64_t now) const {
  std::int64_t since = firstByteMs_ ? lastByteMs_ : startMs_;
  std::int64_t first = firstByteMs_ ? kPauseMs : kTickMs;
  std::int64_t passed = now - since;
  if (passed < first) return since + first;
  return since + (passed / kTickMs + 1) * kTickMs;
}

// The alarm rings at the first of the timeout, the held redraw and the clock's next tick.
void BatchView::setAlarm() {
  std::optional<std::int64_t> at;
  auto earliest = [&at](std::int64_t due) { at = at ? std::min(*at, due) : due; };
  if (timeoutMs_) earliest(lastRequestMs_ + *timeoutMs_ + graceMs());
  if (redrawHeld_) earliest(*lastDrawMs_ + kRedrawIntervalMs);
  if (ticking()) earliest(tickAtMs_);
  if (!at) return;
  alarmAtMs_ = *at;
  alarm_.setFor(alarmAtMs_);
}

void BatchView::endOfFile() { finishFile(); }

Text BatchView::pollKey() {
  showHeldRedraw();
  showTickDue(clock_.nowMs());
  failIfTimedOut();
  return {};
}

// The alarm is set again only when it has rung, not once per byte.
void BatchView::failIfTimedOut() {
  // Requests can keep the line busy so that no wait comes; the signals are looked at here too.
  endIfTerminationRequested();
  std::int64_t now = clock_.nowMs();
  if (timeoutMs_) {
    if (stoppedMeanwhile(now)) restartTimeout(now);
    std::int64_t deadline = lastRequestMs_ + *timeoutMs_;
    bool measured = graceAfterRequest_ && graceAfterRequest_->first == lastRequestMs_;
    if (now >= deadline && backlogMs_ && !measured) {
      graceAfterRequest_.emplace(lastRequestMs_, backlogMs_());
    }
    if (now >= deadline + graceMs()) throw RequestTimedOut{};
  }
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
  return timeoutMs_ || redrawHeld_ || ticking() ? alarm_.handle() : WaitHandle{};
}

// A file whose port never opened has no count to show, only the cause that follows.
void BatchView::finishFile() {
  if (finished_) return;
  finished_ = true;
  redrawHeld_ = false;
  if (started_) report_.writeLine(finalLine(snapshot()));
}

ProgressSnapshot BatchView::snapshot() {
  std::int64_t now = clock_.nowMs();
  ProgressSnapshot progress;
  progress.file = record_.fileName;
  progress.sent = record_.bytesSent;
  progress.total = total_;
  progress.elapsedMs = firstByteMs_ ? now - *firstByteMs_ : 0;
  if (!firstByteMs_) {
    progress.phase = ProgressPhase::WaitingForFirstRequest;
    progress.phaseMs = now - startMs_;
    return progress;
  }
  progress.recentRate = recentRate(now);
  if (now - lastByteMs_ >= kPauseMs) {
    progress.phase = ProgressPhase::Paused;
    progress.phaseMs = now - lastByteMs_;
  }
  return progress;
}

void BatchView::redraw() {
  if (!onTerminal_) return;
  std::int64_t now = clock_.nowMs();
  lastDrawMs_ = now;
  redrawHeld_ = false;
  tickAtMs_ = nextTickMs(now);
  report_.showProgress(progressLine(snapshot(), report_.columns()));
}

}  // namespace kovran
