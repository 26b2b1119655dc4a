#pragma once

#include <csignal>

#include "frontend/batch_platform.h"

namespace kovran {

class StandardError final : public ReportStream {
 public:
  void showProgress(const Text& line) override;
  void writeLine(const Text& line) override;
  bool isTerminal() const override;
  std::size_t columns() const override;

 private:
  bool progressShown_ = false;
};

// A timerfd on the monotonic clock, which SteadyClock also reads.
class TimerAlarm final : public Alarm {
 public:
  TimerAlarm();
  ~TimerAlarm() override;
  TimerAlarm(const TimerAlarm&) = delete;
  TimerAlarm& operator=(const TimerAlarm&) = delete;

  void setFor(std::int64_t atMs) override;
  WaitHandle handle() const override;

 private:
  int fd_ = -1;
};

// Counts SIGCONT while it exists; the disposition before it is put back afterwards.
class SignalContinueNotice final : public ContinueNotice {
 public:
  SignalContinueNotice();
  ~SignalContinueNotice() override;
  SignalContinueNotice(const SignalContinueNotice&) = delete;
  SignalContinueNotice& operator=(const SignalContinueNotice&) = delete;

  bool continuedSinceLastAsked() override;

 private:
  struct sigaction old_ {};
  int seen_ = 0;
};

}  // namespace kovran
