#include "serial/local/posix_serial_port.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "common/failure.h"
#include "common/wait.h"
#include "serial/local/device_locks.h"
#include "serial/local/exact_speed.h"
#include "serial/local/line_check.h"
#include "serial/marked_input_decoder.h"
#include "serial/local/port_tuning.h"
#include "serial/local/receive_trigger.h"
#include "serial/local/reserved_terminals.h"

namespace kovran {

namespace {

constexpr int kDrainPollMs = 10;

std::int64_t steadyNowMs() {
  auto sinceStart = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(sinceStart).count();
}

// The errno and the path go with it, so that the user can be told which it was.
Failure openFailure(int error, const std::string& path = {}) {
  bool refused = error == EACCES || error == EPERM;
  return Failure::ordinary(refused ? ErrorNumber::PermissionDenied : ErrorNumber::DeviceUnavailable)
      .withDetail({FailureSubject::Device, error, path, {}});
}

bool isCharacterDevice(const struct stat& info) { return S_ISCHR(info.st_mode); }

Failure refusalFailure(DeviceRefusal refusal, const std::string& path) {
  FailureDetail detail{FailureSubject::Device, 0, path, {}};
  detail.refusal = refusal;
  return Failure::ordinary(ErrorNumber::DeviceUnavailable).withDetail(detail);
}

// A typo naming a regular file or a pipe must never be opened, let alone written to; nor may a
// terminal of the user or the system, which the port would leave raw.
dev_t serialDeviceNumber(const std::string& path, const std::string& ttyClassRoot) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw openFailure(errno, path);
  if (!isCharacterDevice(info)) throw openFailure(ENOTTY, path);
  DeviceRefusal refusal = terminalRefusal(info.st_rdev, ttyClassRoot);
  if (refusal != DeviceRefusal::None) throw refusalFailure(refusal, path);
  return info.st_rdev;
}

// The port's node, open; closing it gives back the node's locks.
class PortNode {
 public:
  explicit PortNode(const std::string& path) : fd_(openCharacterDevice(path)) {}
  ~PortNode() {
    if (exclusive_) ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);  // and with it the flock
  }
  PortNode(const PortNode&) = delete;
  PortNode& operator=(const PortNode&) = delete;

  int fd() const { return fd_; }

  // Another program reading the port would steal the device's requests. The flock fails fast
  // and changes nothing on the line of a port that someone else holds.
  void takeExclusively() {
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) throw openFailure(errno);
    // Fails on anything that is not a terminal device.
    if (::ioctl(fd_, TIOCEXCL) != 0) throw openFailure(errno);
    exclusive_ = true;
  }

 private:
  static int openCharacterDevice(const std::string& path) {
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw openFailure(errno, path);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !isCharacterDevice(info)) {
      ::close(fd);
      throw openFailure(ENOTTY, path);
    }
    return fd;
  }

  int fd_;
  bool exclusive_ = false;
};

// The first open after boot, or of a freshly plugged adapter, finds the driver's default line,
// which echoes what arrives: a request the device sends now would go back to it as a byte of
// the file. So the line goes raw before anything else, and what came in meanwhile is dropped.
// The output queue stays: on a pty it holds what the last run wrote and the far side has not
// read yet.
void makeLineRawAtOnce(int fd) {
  termios line{};
  bool raw = ::tcgetattr(fd, &line) == 0;
  if (raw) {
    cfmakeraw(&line);
    line.c_cflag |= CLOCAL | CREAD;
    raw = ::tcsetattr(fd, TCSANOW, &line) == 0;
  }
  if (!raw) throw Failure::ordinary(ErrorNumber::DeviceUnavailable);
  ::tcflush(fd, TCIFLUSH);
}

// Pseudo-terminals have no modem lines and refuse these calls; the lines then count as off.
void switchModemLine(int fd, int line, bool on) { ::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &line); }

std::optional<std::uint32_t> lostByteCount(int fd) {
  serial_icounter_struct counts{};
  if (::ioctl(fd, TIOCGICOUNT, &counts) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(counts.overrun + counts.buf_overrun);
}

// The rates termios names by a code; any other goes through termios2.
std::optional<speed_t> speedCode(std::uint32_t speed) {
  static constexpr std::array<std::pair<std::uint32_t, speed_t>, 30> kCodes = {{
      {50, B50},         {75, B75},         {110, B110},       {134, B134},
      {150, B150},       {200, B200},       {300, B300},       {600, B600},
      {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
      {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
      {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
      {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
      {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
      {3500000, B3500000}, {4000000, B4000000},
  }};
  for (const auto& [rate, code] : kCodes) {
    if (rate == speed) return code;
  }
  return std::nullopt;
}

tcflag_t characterSize(std::uint8_t dataBits) {
  switch (dataBits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;
  }
}

tcflag_t parityFlags(Parity parity) {
  switch (parity) {
    case Parity::None:
      return 0;
    case Parity::Odd:
      return PARENB | PARODD;
    case Parity::Even:
      return PARENB;
    case Parity::Mark:
      return PARENB | CMSPAR | PARODD;
    case Parity::Space:
      return PARENB | CMSPAR;
  }
  return 0;
}

// Without parity the receiver checks only framing, so INPCK marks framing errors alone;
// with parity it marks both alike, which only the parity-error option asks for.
bool markFaults(const PortSettings& settings) {
  return settings.parity == Parity::None || settings.reportParityErrors;
}

void makeRawLine(termios& line, const PortSettings& settings) {
  cfmakeraw(&line);
  line.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  line.c_cflag |= CLOCAL | CREAD | characterSize(settings.dataBits) | parityFlags(settings.parity) |
                  (settings.stopBits == StopBits::Long ? CSTOPB : 0) |
                  (settings.flow == FlowControl::RtsCts ? CRTSCTS : 0);
  line.c_iflag &=
      ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | IGNPAR | IGNBRK | BRKINT | INPCK | ISTRIP);
  line.c_iflag |= PARMRK | (markFaults(settings) ? INPCK : 0);
  line.c_cc[VMIN] = 1;
  line.c_cc[VTIME] = 0;
  if (std::optional<speed_t> code = speedCode(settings.speed)) {
    cfsetispeed(&line, *code);
    cfsetospeed(&line, *code);
  }
}

// The driver's own queue is empty here, so this waits only for the bytes inside the UART;
// some drivers cut the last byte short when the port is closed before it has left. Under
// RTS/CTS a device that holds CTS off keeps them in the chip, and a USB adapter's drain then
// waits without end: the UART's empty flag is watched instead, until the deadline, where the
// driver shows it, and elsewhere the close's own bounded wait is left to do it.
void waitForLastByteToLeave(int fd, bool flowControlled, std::int64_t deadlineMs) {
  if (!flowControlled) {
    ::tcdrain(fd);
    return;
  }
  for (;;) {
    int status = 0;
    if (::ioctl(fd, TIOCSERGETLSR, &status) != 0 || (status & TIOCSER_TEMT) != 0) return;
    std::int64_t left = deadlineMs - steadyNowMs();
    if (left <= 0) return;
    waitUntilReady({}, static_cast<int>(std::min<std::int64_t>(left, kDrainPollMs)));
  }
}

class PosixSerialPort final : public SerialPort {
 public:
  // The locks come first, so that a port someone else holds is not even opened: opening a
  // UART raises its modem lines. The line settings of a serial port are not put back when it
  // is given back: a restored echo would send the device's later requests back to it as data.
  PosixSerialPort(const std::string& path, dev_t device, const PortRoots& roots)
      : path_(path), locks_(roots.lockFolder, path, device), node_(path), fd_(node_.fd()) {
    node_.takeExclusively();
    makeLineRawAtOnce(fd_);
    lostBytes_ = lostByteCount(fd_);
    tuning_.emplace(fd_, ReceiveTrigger(roots.ttyClass, path),
                    TuningRecord(tuningRecordPlaces(
                        roots.lockFolder, roots.runtimeFolder.value_or(systemRuntimeFolder()),
                        device)));
  }

  PosixSerialPort(const PosixSerialPort&) = delete;
  PosixSerialPort& operator=(const PosixSerialPort&) = delete;

  // A driver may quietly keep another speed or framing than asked (a rate beyond its clock, a
  // data size its chip lacks); only the read-back tells, and a line at another pace would turn
  // every request into garbage.
  void setLine(const PortSettings& settings) override {
    termios line{};
    bool set = ::tcgetattr(fd_, &line) == 0;
    if (set) {
      makeRawLine(line, settings);
      set = ::tcsetattr(fd_, TCSANOW, &line) == 0;
    }
    if (set && !speedCode(settings.speed)) set = setExactSpeed(fd_, settings.speed);
    std::optional<LineTaken> taken = set ? readLineBack(fd_) : std::nullopt;
    if (!taken) throw lineFailure(errno, "the driver refused the line settings");
    std::string notTaken = lineNotTaken(settings, *taken);
    if (!notTaken.empty()) throw lineFailure(0, notTaken);
    decoder_.setMarkedFault(settings.parity == Parity::None ? kFramingError : kParityError);
    flowControlled_ = settings.flow == FlowControl::RtsCts;
  }

  void setDtr(bool on) override { switchModemLine(fd_, TIOCM_DTR, on); }
  void setRts(bool on) override { switchModemLine(fd_, TIOCM_RTS, on); }

  ModemStatus modemStatus() override {
    int lines = 0;
    if (::ioctl(fd_, TIOCMGET, &lines) != 0) return {};
    return {(lines & TIOCM_CTS) != 0, (lines & TIOCM_DSR) != 0, (lines & TIOCM_CD) != 0};
  }

  void discardInput() override {
    ::tcflush(fd_, TCIFLUSH);
    decoder_.reset();
  }

  ReceiveResult receive(std::span<ReceivedByte> into) override {
    ReceiveResult result;
    std::size_t wanted = into.size() - 1;  // room for a mark carried over from the last read
    if (raw_.size() < wanted) raw_.resize(wanted);
    ssize_t got;
    do {
      got = ::read(fd_, raw_.data(), wanted);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
      result.count = decoder_.decode({raw_.data(), static_cast<std::size_t>(got)}, into);
      result.more = static_cast<std::size_t>(got) == wanted;
      result.overrunSeen = bytesWereLost();
    } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      hungUp_ = true;  // a terminal that reads 0 or EIO has been hung up
    }
    return result;
  }

  std::size_t send(std::span<const std::uint8_t> bytes) override {
    if (hungUp_) return 0;
    ssize_t put;
    do {
      put = ::write(fd_, bytes.data(), bytes.size());
    } while (put < 0 && errno == EINTR);
    if (put >= 0) return static_cast<std::size_t>(put);
    if (errno != EAGAIN && errno != EWOULDBLOCK) hungUp_ = true;
    return 0;
  }

  std::size_t queuedOutput() override {
    int queued = 0;
    if (::ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued < 0) return 0;
    return static_cast<std::size_t>(queued);
  }

  std::size_t drain(int timeoutMs) override {
    if (hungUp_) return 0;
    std::int64_t deadline = steadyNowMs() + timeoutMs;
    while (std::size_t queued = queuedOutput()) {
      std::int64_t left = deadline - steadyNowMs();
      if (left <= 0) {
        ::tcflush(fd_, TCOFLUSH);
        return queued;
      }
      waitUntilReady({}, static_cast<int>(std::min<std::int64_t>(left, kDrainPollMs)));
    }
    waitForLastByteToLeave(fd_, flowControlled_, deadline);
    return 0;
  }

  bool hungUp() const override { return hungUp_; }

  WaitHandle waitHandle(bool wantSend) const override {
    return {fd_, static_cast<short>(POLLIN | (wantSend ? POLLOUT : 0))};
  }

  void waitForService(bool wantSend, int timeoutMs) override {
    WaitHandle handle = waitHandle(wantSend);
    waitUntilReady({&handle, 1}, timeoutMs);
  }

 private:
  // Asked once per read that brought bytes; a driver that refuses the count once (a pty) is
  // never asked again.
  bool bytesWereLost() {
    if (!lostBytes_) return false;
    std::optional<std::uint32_t> now = lostByteCount(fd_);
    if (!now) {
      lostBytes_.reset();
      return false;
    }
    if (*now == *lostBytes_) return false;
    lostBytes_ = now;
    return true;
  }

  Failure lineFailure(int error, const std::string& words) const {
    FailureDetail detail{FailureSubject::Device, error, path_, {}};
    detail.note = words;
    return Failure::ordinary(ErrorNumber::DeviceUnavailable).withDetail(detail);
  }

  std::string path_;
  DeviceLocks locks_;
  PortNode node_;
  int fd_;
  bool hungUp_ = false;
  bool flowControlled_ = false;
  std::optional<std::uint32_t> lostBytes_;  // absent where the driver does not count
  // Goes before the node is closed: a driver may refuse the values on a closed port.
  std::optional<PortTuning> tuning_;
  MarkedInputDecoder decoder_;
  std::vector<std::uint8_t> raw_;  // grown once to what the receive buffer has room for
};

}  // namespace

std::unique_ptr<SerialPort> openLocalPort(const std::string& path, const PortRoots& roots) {
  dev_t device = serialDeviceNumber(path, roots.ttyClass);
  return std::make_unique<PosixSerialPort>(path, device, roots);
}

}  // namespace kovran
