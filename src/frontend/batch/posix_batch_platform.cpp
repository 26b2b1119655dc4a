#include "frontend/batch/posix_batch_platform.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "common/printable.h"

namespace kovran {

namespace {

// Back to the line's start, and clear what a longer line left there.
const Text kRedrawLine = "\r\x1b[K";

// A terminal that cannot move the cursor gets the lines a file or pipe would.
bool redrawableTerminal() {
  if (::isatty(STDERR_FILENO) != 1) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || Text(term) != "dumb";
}

winsize terminalSize() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return {};
  return size;
}

// Lock-free, so the handler may add to it and every port's thread read it. A thread that reads
// the new count sees every write made before the continue was counted.
std::atomic<int> continues{0};

void countContinue(int) { continues.fetch_add(1, std::memory_order_release); }

int continuesNow() { return continues.load(std::memory_order_acquire); }

// Pseudo-terminals have no node in sysfs; every other tty is in its tty class.
bool isTerminalNumber(dev_t number, const Text& sysRoot) {
  constexpr unsigned kFirstPtyMajor = 136, kLastPtyMajor = 143;  // Unix 98 pty slaves
  constexpr unsigned kOldPtyMaster = 2, kOldPtySlave = 3;        // BSD ptys
  unsigned deviceMajor = major(number);
  if (deviceMajor >= kFirstPtyMajor && deviceMajor <= kLastPtyMajor) return true;
  if (deviceMajor == kOldPtyMaster || deviceMajor == kOldPtySlave) return true;
  std::error_code error;
  std::filesystem::path subsystem =
      std::filesystem::read_symlink(sysRoot + "/dev/char/" + std::to_string(deviceMajor) + ":" +
                                        std::to_string(minor(number)) + "/subsystem",
                                    error);
  return !error && subsystem.filename() == "tty";
}

NodeIdentity::Kind kindOf(mode_t mode) {
  using Kind = NodeIdentity::Kind;
  if (S_ISREG(mode)) return Kind::RegularFile;
  if (S_ISDIR(mode)) return Kind::Directory;
  if (S_ISFIFO(mode)) return Kind::Fifo;
  if (S_ISCHR(mode)) return Kind::CharacterDevice;
  return Kind::Other;
}

}  // namespace

StandardError::StandardError()
    : sink_(STDERR_FILENO, kReportPatienceMs), queue_(sink_), redrawable_(redrawableTerminal()) {}

// A file name may hold controls that would clear the screen or split the line; every line is
// shown escaped, and only the stream's own codes act on the terminal.
void StandardError::showProgress(const Text& line) {
  if (queue_.offer(kRedrawLine + printable(line))) progressShown_ = true;
}

void StandardError::writeNote(const Text& line) { queue_.offer(printable(line) + "\n"); }

// Kept, not waited for: the next file's requests may already be coming.
void StandardError::writeLine(const Text& line) {
  queue_.keep((progressShown_ ? kRedrawLine : Text()) + printable(line) + "\n");
  progressShown_ = false;
}

void StandardError::waitUntilWritten() { queue_.flush(); }

void StandardError::writeDiagnostic(const Text& cause) { writeLine(kDiagnosticPrefix + cause); }

std::size_t StandardError::columns() const { return terminalSize().ws_col; }

StandardErrorBoard::StandardErrorBoard(BoardLayout layout)
    : sink_(STDERR_FILENO, kReportPatienceMs),
      redrawable_(layout == BoardLayout::RowsOnATerminal && redrawableTerminal()) {}

std::size_t StandardErrorBoard::columns() const { return terminalSize().ws_col; }

std::size_t StandardErrorBoard::rows() const { return terminalSize().ws_row; }

TimerAlarm::TimerAlarm() : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
  if (fd_ < 0) error_ = errno;
}

TimerAlarm::~TimerAlarm() {
  if (fd_ >= 0) ::close(fd_);
}

void TimerAlarm::setFor(std::int64_t atMs) {
  if (fd_ < 0) return;
  itimerspec setting{};
  // 0 would disarm it; a moment already past fires at once.
  std::int64_t at = atMs > 0 ? atMs : 1;
  setting.it_value.tv_sec = at / 1000;
  setting.it_value.tv_nsec = static_cast<long>(at % 1000) * 1000000L;
  ::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &setting, nullptr);
}

WaitHandle TimerAlarm::handle() const { return {fd_, POLLIN}; }

SignalContinueNotice::SignalContinueNotice() : seen_(continuesNow()) {
  struct sigaction count {};
  count.sa_handler = countContinue;
  count.sa_flags = SA_RESTART;
  sigemptyset(&count.sa_mask);
  sigaction(SIGCONT, &count, &old_);
}

SignalContinueNotice::~SignalContinueNotice() { sigaction(SIGCONT, &old_, nullptr); }

int SignalContinueNotice::count() { return continuesNow(); }

bool CountedContinueNotice::continuedSinceLastAsked() {
  int now = continuesNow();
  bool continued = now != seen_;
  seen_ = now;
  return continued;
}

bool SignalContinueNotice::continuedSinceLastAsked() {
  int now = continuesNow();
  bool continued = now != seen_;
  seen_ = now;
  return continued;
}

std::uint64_t descriptorLimitFor(std::uint64_t needed) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return needed;  // none known: let the run try
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed) return needed;
  rlimit raised = limit;
  raised.rlim_cur =
      limit.rlim_max == RLIM_INFINITY ? needed : std::min<rlim_t>(needed, limit.rlim_max);
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return limit.rlim_cur;
  return raised.rlim_cur;
}

NodeIdentity identityOf(const Text& path, const Text& sysRoot) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  NodeIdentity identity;
  identity.kind = kindOf(info.st_mode);
  identity.device = info.st_dev;
  identity.inode = info.st_ino;
  if (identity.kind != NodeIdentity::Kind::CharacterDevice) return identity;
  identity.number = info.st_rdev;
  identity.terminal = isTerminalNumber(info.st_rdev, sysRoot);
  return identity;
}

}  // namespace kovran
