#include "serial/posix_serial_port.h"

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
#include <cstdlib>
#include <optional>
#include <vector>

#include "common/failure.h"
#include "common/wait.h"
#include "serial/marked_input_decoder.h"
#include "serial/receive_trigger.h"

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
  return Failure::ordinary(refused ? ErrorNumber::PermissionDenied
                                   : ErrorNumber::DeviceUnavailable)
      .withDetail({FailureSubject::Device, error, path, {}});
}

bool isCharacterDevice(const struct stat& info) { return S_ISCHR(info.st_mode); }

// A typo naming a regular file or a pipe must never be opened, let alone written to.
int openCharacterDevice(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw openFailure(errno, path);
  if (!isCharacterDevice(info)) throw openFailure(ENOTTY, path);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw openFailure(errno, path);
  if (::fstat(fd, &info) != 0 || !isCharacterDevice(info)) {
    ::close(fd);
    throw openFailure(ENOTTY, path);
  }
  return fd;
}

// Another program reading the port would steal the device's requests. Both checks fail fast
// and change nothing on the line of a port that someone else holds.
void takeExclusively(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    ::close(fd);
    throw openFailure(error);
  }
  // Fails on anything that is not a terminal device.
  if (::ioctl(fd, TIOCEXCL) != 0) {
    int error = errno;
    ::flock(fd, LOCK_UN);
    ::close(fd);
    throw openFailure(error);
  }
}

void giveBack(int fd) {
  ::ioctl(fd, TIOCNXCL);
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

// The first open after boot, or of a freshly plugged adapter, finds the driver's default line,
// which echoes what arrives: a request the device sends now would go back to it as a byte of
// the file. So the line goes raw before anything else, and what came in meanwhile is dropped.
void makeLineRawAtOnce(int fd) {
  termios line {};
  bool raw = ::tcgetattr(fd, &line) == 0;
  if (raw) {
    cfmakeraw(&line);
    line.c_cflag |= CLOCAL | CREAD;
    raw = ::tcsetattr(fd, TCSANOW, &line) == 0;
  }
  if (!raw) {
    giveBack(fd);
    throw Failure::ordinary(ErrorNumber::DeviceUnavailable);
  }
  ::tcflush(fd, TCIOFLUSH);
}

// USB adapters hold received bytes up to 16 ms by default; with one byte per request that
// delay is the whole speed. Returns the old flags where the driver has the setting.
std::optional<int> enableLowLatency(int fd) {
#ifdef ASYNC_LOW_LATENCY
  serial_struct serial {};
  if (::ioctl(fd, TIOCGSERIAL, &serial) != 0) return std::nullopt;
  int oldFlags = serial.flags;
  serial.flags |= ASYNC_LOW_LATENCY;
  if (::ioctl(fd, TIOCSSERIAL, &serial) != 0) return std::nullopt;
  return oldFlags;
#else
  (void)fd;
  return std::nullopt;
#endif
}

void restoreSerialFlags(int fd, int flags) {
  serial_struct serial {};
  if (::ioctl(fd, TIOCGSERIAL, &serial) != 0) return;
  serial.flags = flags;
  ::ioctl(fd, TIOCSSERIAL, &serial);
}

// Pseudo-terminals have no modem lines and refuse these calls; the lines then count as off.
void switchModemLine(int fd, int line, bool on) {
  ::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &line);
}

std::optional<std::uint32_t> lostByteCount(int fd) {
  serial_icounter_struct counts {};
  if (::ioctl(fd, TIOCGICOUNT, &counts) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(counts.overrun + counts.buf_overrun);
}

speed_t speedCode(std::uint16_t speed) {
  switch (speed) {
    case 75: return B75;
    case 110: return B110;
    case 150: return B150;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    default: return B19200;
  }
}

tcflag_t characterSize(std::uint8_t dataBits) {
  switch (dataBits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
  }
}

tcflag_t parityFlags(Parity parity) {
  switch (parity) {
    case Parity::None: return 0;
    case Parity::Odd: return PARENB | PARODD;
    case Parity::Even: return PARENB;
    case Parity::Mark: return PARENB | CMSPAR | PARODD;
    case Parity::Space: return PARENB | CMSPAR;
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
  line.c_cflag |= CLOCAL | CREAD | characterSize(settings.dataBits) |
                  parityFlags(settings.parity) |
                  (settings.stopBits == StopBits::Long ? CSTOPB : 0);
  line.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | IGNPAR | IGNBRK | BRKINT |
                                         INPCK | ISTRIP);
  line.c_iflag |= PARMRK | (markFaults(settings) ? INPCK : 0);
  line.c_cc[VMIN] = 1;
  line.c_cc[VTIME] = 0;
  cfsetispeed(&line, speedCode(settings.speed));
  cfsetospeed(&line, speedCode(settings.speed));
}

// The driver's own queue is empty here, so this waits only for the bytes inside the UART;
// some drivers cut the last byte short when the port is closed before it has left.
void waitForLastByteToLeave(int fd) { ::tcdrain(fd); }

class PosixSerialPort final : public SerialPort {
 public:
  PosixSerialPort(int fd, const std::string& ttyClassRoot, const std::string& devicePath)
      : fd_(fd), savedSerialFlags_(enableLowLatency(fd)), lostBytes_(lostByteCount(fd)) {
    receiveTrigger_.emplace(ttyClassRoot, devicePath);
  }

  // The level goes back while the port is still open: a driver may refuse it on a closed one.
  ~PosixSerialPort() override {
    receiveTrigger_.reset();
    if (savedSerialFlags_) restoreSerialFlags(fd_, *savedSerialFlags_);
    giveBack(fd_);
  }

  PosixSerialPort(const PosixSerialPort&) = delete;
  PosixSerialPort& operator=(const PosixSerialPort&) = delete;

  void setLine(const PortSettings& settings) override {
    termios line {};
    if (::tcgetattr(fd_, &line) != 0) throw Failure::ordinary(ErrorNumber::DeviceUnavailable);
    makeRawLine(line, settings);
    if (::tcsetattr(fd_, TCSANOW, &line) != 0) {
      throw Failure::ordinary(ErrorNumber::DeviceUnavailable);
    }
    decoder_.setMarkedFault(settings.parity == Parity::None ? kFramingError : kParityError);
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
    waitForLastByteToLeave(fd_);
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

  int fd_;
  bool hungUp_ = false;
  std::optional<int> savedSerialFlags_;
  std::optional<std::uint32_t> lostBytes_;  // absent where the driver does not count
  std::optional<ReceiveTrigger> receiveTrigger_;
  MarkedInputDecoder decoder_;
  std::vector<std::uint8_t> raw_;  // grown once to what the receive buffer has room for
};

}  // namespace

std::string PosixSerialPorts::variableName(int index) {
  return "KOVRAN_COM" + std::to_string(index + 1);
}

std::string PosixSerialPorts::devicePath(int index) {
  const char* named = std::getenv(variableName(index).c_str());
  if (named != nullptr && *named != '\0') return named;
  return "/dev/ttyS" + std::to_string(index);
}

std::unique_ptr<SerialPort> PosixSerialPorts::take(int index) {
  std::string path = devicePath(index);
  int fd = openCharacterDevice(path);
  takeExclusively(fd);
  makeLineRawAtOnce(fd);
  return std::make_unique<PosixSerialPort>(fd, ttyClassRoot_, path);
}

}  // namespace kovran
