#include "frontend/batch/batch_view.h"

#include "common/wait.h"

namespace kovran {

namespace {

constexpr std::int64_t kRedrawIntervalMs = 100;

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
}

void BatchView::sending(std::uint64_t fileSize) {
  total_ = fileSize;
  firstByteMs_.reset();
  restartTimeout(clock_.nowMs());
  redraw();
}

void BatchView::bytesSent(std::uint64_t count) {
  record_.bytesSent = count;
  lastRequestMs_ = clock_.nowMs();
  if (!firstByteMs_) firstByteMs_ = lastRequestMs_;
  if (lastDrawMs_ && lastRequestMs_ - *lastDrawMs_ < kRedrawIntervalMs) return;
  redraw();
}

void BatchView::endOfFile() { finishFile(); }

Text BatchView::pollKey() {
  failIfTimedOut();
  return {};
}

// The alarm is set again only when it has rung, not once per byte.
void BatchView::failIfTimedOut() {
  // Requests can keep the line busy so that no wait comes; the signals are looked at here too.
  endIfTerminationRequested();
  if (!timeoutMs_) return;
  std::int64_t now = clock_.nowMs();
  if (continues_.continuedSinceLastAsked()) restartTimeout(now);
  std::int64_t deadline = lastRequestMs_ + *timeoutMs_;
  if (now >= deadline) throw RequestTimedOut{};
  if (now >= alarmAtMs_) {
    alarmAtMs_ = deadline;
    alarm_.setFor(alarmAtMs_);
  }
}

// The window starts again after a stop too: how long the program was stopped is not known, only
// that the device may have asked meanwhile.
void BatchView::restartTimeout(std::int64_t now) {
  lastRequestMs_ = now;
  if (!timeoutMs_) return;
  alarmAtMs_ = now + *timeoutMs_;
  alarm_.setFor(alarmAtMs_);
}

WaitHandle BatchView::keyboardWaitHandle() const {
  return timeoutMs_ ? alarm_.handle() : WaitHandle{};
}

void BatchView::finishFile() {
  if (finished_) return;
  finished_ = true;
  report_.writeLine(finalLine(snapshot()));
}

ProgressSnapshot BatchView::snapshot() {
  std::int64_t elapsedMs = firstByteMs_ ? clock_.nowMs() - *firstByteMs_ : 0;
  return {record_.fileName, record_.bytesSent, total_, elapsedMs};
}

void BatchView::redraw() {
  if (!onTerminal_) return;
  lastDrawMs_ = clock_.nowMs();
  report_.showProgress(progressLine(snapshot(), report_.columns()));
}

}  // namespace kovran
