/*
 * Plays the receiving end of a serial line and holds the descriptor, terminal and digest helpers
 * it needs. SimDevice::run repeats step until it reports the end: a step queues requests when they
 * are due, writes what the line takes, sleeps in ppoll until the next deadline, then reads the
 * answers into the digest, the sink and the report. The queue pendingOut_, the count outstanding_
 * and the three time marks carry the state between steps. The line's descriptor must be
 * non-blocking, or a full or empty line would hold up the loop.
 */
#include "sim_device.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace kovran::device {

namespace {

constexpr char kRequest = '!';
// The longest sleep between looks at the stop flag, so a stop set just before a wait still
// ends the device promptly.
constexpr std::uint64_t kStopCheckMicros = 200000;

// A pty master reads EIO once no slave is open. EBADF is what a descriptor closed by hangUp gives,
// since get() is then -1.
bool isGone(int error) { return error == EIO || error == EBADF || error == ENXIO; }

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("sha256: libcrypto gave no digest");
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(context_, bytes.data(), bytes.size()) != 1)
    throw std::runtime_error("sha256: update failed");
}

std::string Sha256::hexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_, digest, &length) != 1) throw std::runtime_error("sha256: final failed");
  std::string hex;
  char digits[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", digest[i]);
    hex += digits;
  }
  return hex;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void makeRawLine(int fd) {
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) throw std::system_error(errno, std::generic_category(), "tcgetattr");
  cfmakeraw(&settings);
  settings.c_cflag |= CLOCAL | CREAD;
  settings.c_cflag &= ~CRTSCTS;
  cfsetispeed(&settings, B9600);
  cfsetospeed(&settings, B9600);
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &settings) != 0) throw std::system_error(errno, std::generic_category(), "tcsetattr");
}

PtyPair PtyPair::open() {
  PtyPair pair;
  pair.master_ = UniqueFd(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pair.master_.valid()) throw std::system_error(errno, std::generic_category(), "posix_openpt");
  if (grantpt(pair.master_.get()) != 0 || unlockpt(pair.master_.get()) != 0)
    throw std::system_error(errno, std::generic_category(), "unlockpt");
  char name[128];
  if (ptsname_r(pair.master_.get(), name, sizeof name) != 0)
    throw std::system_error(errno, std::generic_category(), "ptsname_r");
  pair.slavePath_ = name;
  pair.heldSlave_ = UniqueFd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pair.heldSlave_.valid()) throw std::system_error(errno, std::generic_category(), name);
  makeRawLine(pair.heldSlave_.get());
  // readAvailable reads until EAGAIN, so a blocking master would hang it after the last byte.
  int flags = fcntl(pair.master_.get(), F_GETFL);
  fcntl(pair.master_.get(), F_SETFL, flags | O_NONBLOCK);
  return pair;
}

std::size_t PtyPair::unreadBySender() const {
  int unread = 0;
  if (!heldSlave_.valid() || ::ioctl(heldSlave_.get(), FIONREAD, &unread) != 0) return 0;
  return static_cast<std::size_t>(unread);
}

void PtyPair::hangUp() {
  heldSlave_.reset();
  master_.reset();
}

// path_ is declared before fd_, so it is set by the time open reads it; keep that order.
// O_NONBLOCK also keeps open from waiting for a carrier.
SerialDeviceLine::SerialDeviceLine(std::string path)
    : path_(std::move(path)), fd_(::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
  if (!fd_.valid()) throw std::system_error(errno, std::generic_category(), path_);
  makeRawLine(fd_.get());
}

bool readAvailable(int fd, std::string& into) {
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      into.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0) return false;
    if (errno == EINTR) continue;
    return !isGone(errno);
  }
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(put));
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno == EAGAIN) {
      pollfd waitFor{fd, POLLOUT, 0};
      if (::poll(&waitFor, 1, 1000) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
}

SimDevice::SimDevice(Line& line, DeviceSettings settings, ByteSink* sink)
    : line_(line), settings_(settings), sink_(sink) {
  settings_.burst = std::max(settings_.burst, 1);
}

SimDevice::Micros SimDevice::now() {
  auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<Micros>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

DeviceReport SimDevice::run(const std::atomic<bool>& stop) {
  while (!stop.load() && step()) {
  }
  // Tested again here because the loop can also end for a stop, a quiet line or a full count.
  if (hangUpDue()) {
    line_.hangUp();
    report_.hungUp = true;
  }
  // Finishes the digest, so run works once per device.
  report_.sha256 = digest_.hexDigest();
  return report_;
}

// Requests go out without blocking: a line nobody reads fills up, and the device must still
// see a stop then.
bool SimDevice::step() {
  Micros start = now();
  if (done(start)) return false;
  // With old requests still queued none are added, so a full line does not pile up retries.
  if (pendingOut_.empty()) requestIfDue(start);
  if (!flushPending()) report_.lineLost = true;
  if (report_.lineLost) return false;
  Micros wait = sleepFrom(start);
  timespec timeout{static_cast<time_t>(wait / 1000000), static_cast<long>(wait % 1000000) * 1000};
  // POLLOUT is asked for just while bytes wait; an idle line is normally writable, and ppoll would
  // return at once, over and over.
  short events = pendingOut_.empty() ? POLLIN : POLLIN | POLLOUT;
  pollfd line{line_.fd(), events, 0};
  if (::ppoll(&line, 1, &timeout, nullptr) <= 0) return true;
  if ((line.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return true;
  std::string bytes;
  if (!readAvailable(line_.fd(), bytes)) report_.lineLost = true;
  // Runs even when the line was just lost, so the last bytes count. Takes a fresh time because
  // start dates from before the sleep.
  takeBytes(bytes, now());
  return !report_.lineLost;
}

// Writes what the line takes now; false when the line is gone.
bool SimDevice::flushPending() {
  while (!pendingOut_.empty()) {
    ssize_t put = ::write(line_.fd(), pendingOut_.data(), pendingOut_.size());
    if (put > 0) {
      pendingOut_.erase(0, static_cast<std::size_t>(put));
      // An unanswered request is counted from when it left, not from when it was queued.
      if (pendingOut_.empty()) lastRequestAt_ = now();
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    // EAGAIN means full, not lost: the rest stays queued for the next step.
    return put < 0 && errno == EAGAIN;
  }
  return true;
}

bool SimDevice::done(Micros at) const {
  if (hangUpDue()) return true;
  if (settings_.count && report_.bytesReceived >= *settings_.count) return true;
  // Before the first byte silence does not end the run, so a sender may start late.
  bool quietSet = settings_.quietMs > 0 && report_.bytesReceived > 0;
  return quietSet && at - lastByteAt_ >= static_cast<Micros>(settings_.quietMs) * 1000;
}

bool SimDevice::hangUpDue() const {
  return settings_.hangupAfter && report_.bytesReceived >= *settings_.hangupAfter;
}

// A request can be lost (the sender discards input when it opens the port), so an unanswered
// burst is asked again after the retry time.
void SimDevice::requestIfDue(Micros at) {
  Micros retry = static_cast<Micros>(settings_.retryMs) * 1000;
  if (outstanding_ > 0 && retry > 0 && at - lastRequestAt_ >= retry) {
    // Gives up on the whole burst, counted as one re-request however many answers were missing.
    outstanding_ = 0;
    ++report_.reRequests;
  }
  if (outstanding_ > 0) return;
  if (settings_.rateBytesPerSecond > 0 && at < nextRateSlot_) return;
  sendRequests(requestsWanted(), at);
}

std::uint64_t SimDevice::requestsWanted() const {
  auto wanted = static_cast<std::uint64_t>(settings_.burst);
  // Cannot wrap below zero, because done ends the run once the count is reached. With a burst of 8
  // and a count of 300, 296 bytes in leaves 4 to ask for.
  if (settings_.count) wanted = std::min(wanted, *settings_.count - report_.bytesReceived);
  if (settings_.hangupAfter) wanted = std::min(wanted, *settings_.hangupAfter - report_.bytesReceived);
  return wanted;
}

void SimDevice::sendRequests(std::uint64_t requests, Micros at) {
  if (requests == 0) return;
  for (std::uint64_t i = 0; i < requests; ++i) {
    pendingOut_ += noiseBytes(settings_.noise);
    pendingOut_ += kRequest;
  }
  outstanding_ = requests;
  report_.requestsSent += requests;
  report_.noiseSent += requests * static_cast<std::uint64_t>(settings_.noise);
  lastRequestAt_ = at;
  if (settings_.rateBytesPerSecond > 0) {
    // At 960 a second one request takes 1041 microseconds, a burst of 4 takes 4166. The slot
    // starts at 0, so the first burst sets it to the present and the second may follow without a
    // pause.
    Micros interval = requests * 1000000 / static_cast<Micros>(settings_.rateBytesPerSecond);
    // Keeps to the schedule after a short delay, but does not make up for a long stall.
    nextRateSlot_ = std::max(nextRateSlot_ + interval, at);
  }
}

std::string SimDevice::noiseBytes(int amount) {
  std::string bytes;
  for (int i = 0; i < amount; ++i) {
    // A '!' among the noise would count as a request. The counter runs on across calls and wraps
    // from 255 to 0, so 32 is followed by 34.
    if (nextNoise_ == static_cast<std::uint8_t>(kRequest)) ++nextNoise_;
    bytes += static_cast<char>(nextNoise_++);
  }
  return bytes;
}

// With requests still queued only the line (or a stop) can move things on.
SimDevice::Micros SimDevice::sleepFrom(Micros at) const {
  Micros until = pendingOut_.empty() ? nextEventAt(at) : at + kStopCheckMicros;
  // A deadline already past gives 0; the bare subtraction would wrap to a huge unsigned value.
  return std::min(until > at ? until - at : 0, kStopCheckMicros);
}

SimDevice::Micros SimDevice::nextEventAt(Micros at) const {
  bool retries = settings_.retryMs > 0;
  Micros retry = retries ? static_cast<Micros>(settings_.retryMs) * 1000 : kStopCheckMicros;
  Micros next = at + retry;
  // With a retry time of 500 ms and a request sent 120 ms ago, this is 380 ms off, which sleepFrom
  // cuts to 200.
  if (outstanding_ > 0 && retries) next = lastRequestAt_ + retry;
  if (outstanding_ == 0 && settings_.rateBytesPerSecond > 0) next = std::min(next, nextRateSlot_);
  if (settings_.quietMs > 0 && report_.bytesReceived > 0)
    next = std::min(next, lastByteAt_ + static_cast<Micros>(settings_.quietMs) * 1000);
  return next;
}

void SimDevice::takeBytes(std::string_view bytes, Micros at) {
  if (bytes.empty()) return;
  digest_.update(bytes);
  if (sink_ != nullptr) sink_->take(bytes);
  report_.bytesReceived += bytes.size();
  // Late answers to a repeated request can outnumber what is outstanding: 3 bytes against 1 gives
  // 0, not a wrap.
  outstanding_ -= std::min<std::uint64_t>(outstanding_, bytes.size());
  lastByteAt_ = at;
}

}  // namespace kovran::device
