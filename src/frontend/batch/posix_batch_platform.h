#pragma once

#include <unistd.h>

#include <csignal>
#include <cstdint>

#include "frontend/batch/batch_platform.h"
#include "frontend/batch/gang_board.h"
#include "frontend/batch/output_queue.h"
#include "frontend/batch/posix_output_sink.h"
#include "frontend/batch/run_checks.h"

namespace kovran {

// How long the lines that must go out wait, all together, for a blocked standard error.
inline constexpr int kReportPatienceMs = 3000;

// A one-port run's report: progress dropped when standard error is blocked, every other line
// kept until there is room, and waited for at the end of the run within the patience.
class StandardError final : public ReportStream {
 public:
  StandardError();
  void waitUntilWritten();
  void showProgress(const Text& line) override;
  void writeNote(const Text& line) override;
  void writeLine(const Text& line) override;
  void writeDiagnostic(const Text& cause) override;
  bool isTerminal() const override { return redrawable_; }
  std::size_t columns() const override;

 private:
  DescriptorSink sink_;
  OutputQueue queue_;
  bool redrawable_;
  bool progressShown_ = false;
};

enum class BoardLayout { RowsOnATerminal, Lines };

class StandardErrorBoard final : public BoardOutput {
 public:
  explicit StandardErrorBoard(BoardLayout layout = BoardLayout::RowsOnATerminal);
  std::size_t writeSome(std::string_view bytes) override { return sink_.writeSome(bytes); }
  bool waitForRoom() override { return sink_.waitForRoom(); }
  bool isTerminal() const override { return redrawable_; }
  std::size_t columns() const override;
  std::size_t rows() const override;

 private:
  DescriptorSink sink_;
  bool redrawable_;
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
  // The errno value of a timer that could not be made; 0 when it was.
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// Counts SIGCONT while it exists; the disposition before it is put back afterwards.
class SignalContinueNotice final : public ContinueNotice {
 public:
  SignalContinueNotice();
  ~SignalContinueNotice() override;
  SignalContinueNotice(const SignalContinueNotice&) = delete;
  SignalContinueNotice& operator=(const SignalContinueNotice&) = delete;

  bool continuedSinceLastAsked() override;

  // SIGCONTs counted so far, for other notices that read the same count.
  static int count();

 private:
  struct sigaction old_ {};
  int seen_ = 0;
};

// Reads the count of a SignalContinueNotice that stands for its whole life: one for each port
// of a gang run, which share one disposition.
class CountedContinueNotice final : public ContinueNotice {
 public:
  CountedContinueNotice() : seen_(SignalContinueNotice::count()) {}
  bool continuedSinceLastAsked() override;

 private:
  int seen_;
};

// Raises the soft limit of open files towards the hard one until it holds `needed`; the limit
// reached, which falls short of `needed` when even the hard one does.
std::uint64_t descriptorLimitFor(std::uint64_t needed);

// What the name leads to, by stat alone: nothing is opened. sysRoot is /sys on a real system.
NodeIdentity identityOf(const Text& path, const Text& sysRoot = "/sys");

}  // namespace kovran
