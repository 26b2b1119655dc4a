#include "sim_device.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace kovran::device {

namespace {

constexpr std::array<std::uint32_t, 64> kRoundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

std::uint32_t rotateRight(std::uint32_t value, int bits) {
  return (value >> bits) | (value << (32 - bits));
}

std::uint32_t loadBigEndian(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

constexpr char kRequest = '!';

bool isGone(int error) { return error == EIO || error == EBADF || error == ENXIO; }

}  // namespace

Sha256::Sha256()
    : state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

void Sha256::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  totalBytes_ += bytes.size();
  for (std::uint8_t byte : bytes) {
    block_[blockFill_++] = byte;
    if (blockFill_ == block_.size()) {
      compressBlock(block_.data());
      blockFill_ = 0;
    }
  }
}

void Sha256::compressBlock(const std::uint8_t* block) {
  std::array<std::uint32_t, 64> schedule;
  for (int i = 0; i < 16; ++i) schedule[i] = loadBigEndian(block + 4 * i);
  for (int i = 16; i < 64; ++i) {
    std::uint32_t s0 = rotateRight(schedule[i - 15], 7) ^ rotateRight(schedule[i - 15], 18) ^
                       (schedule[i - 15] >> 3);
    std::uint32_t s1 = rotateRight(schedule[i - 2], 17) ^ rotateRight(schedule[i - 2], 19) ^
                       (schedule[i - 2] >> 10);
    schedule[i] = schedule[i - 16] + s0 + schedule[i - 7] + s1;
  }
  auto [a, b, c, d, e, f, g, h] = state_;
  for (int i = 0; i < 64; ++i) {
    std::uint32_t sum1 = rotateRight(e, 6) ^ rotateRight(e, 11) ^ rotateRight(e, 25);
    std::uint32_t choice = (e & f) ^ (~e & g);
    std::uint32_t t1 = h + sum1 + choice + kRoundConstants[i] + schedule[i];
    std::uint32_t sum0 = rotateRight(a, 2) ^ rotateRight(a, 13) ^ rotateRight(a, 22);
    std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + sum0 + majority;
  }
  std::array<std::uint32_t, 8> rounds{a, b, c, d, e, f, g, h};
  for (int i = 0; i < 8; ++i) state_[i] += rounds[i];
}

std::string Sha256::hexDigest() {
  std::uint64_t bitLength = totalBytes_ * 8;
  const std::uint8_t one = 0x80;
  const std::uint8_t zero = 0;
  update(std::span(&one, 1));
  while (blockFill_ != 56) update(std::span(&zero, 1));
  std::array<std::uint8_t, 8> length;
  for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(bitLength >> (56 - 8 * i));
  update(length);
  std::string hex;
  char digits[9];
  for (std::uint32_t word : state_) {
    std::snprintf(digits, sizeof digits, "%08x", word);
    hex += digits;
  }
  return hex;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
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
  int flags = fcntl(pair.master_.get(), F_GETFL);
  fcntl(pair.master_.get(), F_SETFL, flags | O_NONBLOCK);
  return pair;
}

void PtyPair::hangUp() {
  heldSlave_.reset();
  master_.reset();
}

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
  if (hangUpDue()) {
    line_.hangUp();
    report_.hungUp = true;
  }
  report_.sha256 = digest_.hexDigest();
  return report_;
}

bool SimDevice::step() {
  Micros start = now();
  if (done(start)) return false;
  requestIfDue(start);
  if (report_.lineLost) return false;
  Micros wakeAt = nextEventAt(start);
  Micros wait = wakeAt > start ? wakeAt - start : 0;
  timespec timeout{static_cast<time_t>(wait / 1000000), static_cast<long>(wait % 1000000) * 1000};
  pollfd readable{line_.fd(), POLLIN, 0};
  int ready = ::ppoll(&readable, 1, &timeout, nullptr);
  if (ready <= 0) return true;
  std::string bytes;
  if (!readAvailable(line_.fd(), bytes)) report_.lineLost = true;
  takeBytes(bytes, now());
  return !report_.lineLost;
}

bool SimDevice::done(Micros at) const {
  if (hangUpDue()) return true;
  if (settings_.count && report_.bytesReceived >= *settings_.count) return true;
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
  if (outstanding_ > 0 && at - lastRequestAt_ >= retry) {
    outstanding_ = 0;
    ++report_.reRequests;
  }
  if (outstanding_ > 0) return;
  if (settings_.rateBytesPerSecond > 0 && at < nextRateSlot_) return;
  sendRequests(requestsWanted(), at);
}

std::uint64_t SimDevice::requestsWanted() const {
  auto wanted = static_cast<std::uint64_t>(settings_.burst);
  if (settings_.count) wanted = std::min(wanted, *settings_.count - report_.bytesReceived);
  if (settings_.hangupAfter) wanted = std::min(wanted, *settings_.hangupAfter - report_.bytesReceived);
  return wanted;
}

void SimDevice::sendRequests(std::uint64_t requests, Micros at) {
  if (requests == 0) return;
  std::string bytes;
  for (std::uint64_t i = 0; i < requests; ++i) {
    bytes += noiseBytes(settings_.noise);
    bytes += kRequest;
  }
  if (!writeAll(line_.fd(), bytes)) {
    report_.lineLost = true;
    return;
  }
  outstanding_ = requests;
  report_.requestsSent += requests;
  report_.noiseSent += requests * static_cast<std::uint64_t>(settings_.noise);
  lastRequestAt_ = at;
  if (settings_.rateBytesPerSecond > 0) {
    Micros interval = requests * 1000000 / static_cast<Micros>(settings_.rateBytesPerSecond);
    // Keeps to the schedule after a short delay, but does not make up for a long stall.
    nextRateSlot_ = std::max(nextRateSlot_ + interval, at);
  }
}

std::string SimDevice::noiseBytes(int amount) {
  std::string bytes;
  for (int i = 0; i < amount; ++i) {
    if (nextNoise_ == static_cast<std::uint8_t>(kRequest)) ++nextNoise_;
    bytes += static_cast<char>(nextNoise_++);
  }
  return bytes;
}

SimDevice::Micros SimDevice::nextEventAt(Micros at) const {
  Micros next = at + static_cast<Micros>(settings_.retryMs) * 1000;
  if (outstanding_ > 0) next = lastRequestAt_ + static_cast<Micros>(settings_.retryMs) * 1000;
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
  outstanding_ -= std::min<std::uint64_t>(outstanding_, bytes.size());
  lastByteAt_ = at;
}

}  // namespace kovran::device
