#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace kovran::device {

// SHA-256 of a byte stream, fed in pieces (libcrypto's digest).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // Finishes the digest; the object is spent afterwards.
  std::string hexDigest();

 private:
  evp_md_ctx_st* context_;
};

// Owns a file descriptor and closes it once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

// The device's end of the serial line.
class Line {
 public:
  virtual ~Line() = default;
  virtual int fd() const = 0;
  // The path the sender opens as its port.
  virtual const std::string& senderPath() const = 0;
  virtual void hangUp() = 0;
};

// A pseudo-terminal pair whose slave side plays the serial port. The pair holds a raw slave
// descriptor of its own, so the master never sees a hang-up while the sender closes and reopens
// the port, and nothing written before the sender opens is echoed back.
class PtyPair final : public Line {
 public:
  // Throws std::system_error when the system has no pseudo-terminal to give.
  static PtyPair open();

  int fd() const override { return master_.get(); }
  const std::string& senderPath() const override { return slavePath_; }
  bool isOpen() const { return master_.valid(); }
  // Closes both held sides: the sender's open slave then reads a hang-up.
  void hangUp() override;
  // Bytes sent on the line that the sender has not read yet.
  std::size_t unreadBySender() const;

 private:
  UniqueFd master_;
  UniqueFd heldSlave_;
  std::string slavePath_;
};

// A real serial device, opened raw at 9600 8N1; hanging up closes it.
class SerialDeviceLine final : public Line {
 public:
  explicit SerialDeviceLine(std::string path);
  int fd() const override { return fd_.get(); }
  const std::string& senderPath() const override { return path_; }
  void hangUp() override { fd_.reset(); }

 private:
  std::string path_;
  UniqueFd fd_;
};

// Puts a terminal descriptor in raw mode at 9600 baud, 8N1, no flow control.
void makeRawLine(int fd);

// Reads what is there without waiting; false when the line is gone (EIO, end of file).
bool readAvailable(int fd, std::string& into);

// Writes all bytes, waiting in poll() while the line is full; false when the line is gone.
bool writeAll(int fd, std::string_view bytes);

struct DeviceSettings {
  std::optional<std::uint64_t> count;        // bytes to ask for; none: until the line is quiet
  int quietMs = 2000;                        // after the first byte; 0: never end by quiet
  int rateBytesPerSecond = 0;                // request rate cap; 0: as fast as answered
  int burst = 1;                             // requests sent at a time
  int noise = 0;                             // non-request bytes sent before each request
  std::optional<std::uint64_t> hangupAfter;  // close the line after this many bytes
  int retryMs = 500;                         // re-request when nothing answered this long;
                                             // 0: never
};

struct DeviceReport {
  std::uint64_t bytesReceived = 0;
  std::uint64_t requestsSent = 0;
  std::uint64_t noiseSent = 0;
  std::uint64_t reRequests = 0;
  bool hungUp = false;
  bool lineLost = false;
  std::string sha256;
};

// Receives what the device takes in; the default keeps nothing.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void take(std::string_view bytes) = 0;
};

// The receiving device: asks with "!" and takes one byte per request.
class SimDevice {
 public:
  SimDevice(Line& line, DeviceSettings settings, ByteSink* sink = nullptr);

  // Runs until the count is reached, the line falls quiet or is lost, the hang-up point
  // (where it hangs the line up), or stop is set.
  DeviceReport run(const std::atomic<bool>& stop);

 private:
  using Micros = std::uint64_t;  // steady clock
  static Micros now();

  bool step();
  bool done(Micros now) const;
  bool hangUpDue() const;
  void requestIfDue(Micros now);
  std::uint64_t requestsWanted() const;
  void sendRequests(std::uint64_t requests, Micros now);
  bool flushPending();
  std::string noiseBytes(int amount);
  Micros sleepFrom(Micros now) const;
  Micros nextEventAt(Micros now) const;
  void takeBytes(std::string_view bytes, Micros now);

  Line& line_;
  DeviceSettings settings_;
  ByteSink* sink_;
  Sha256 digest_;
  DeviceReport report_;
  std::string pendingOut_;  // requests not yet taken by the line
  std::uint64_t outstanding_ = 0;
  Micros lastRequestAt_ = 0;
  Micros nextRateSlot_ = 0;
  Micros lastByteAt_ = 0;
  std::uint8_t nextNoise_ = 0;
};

}  // namespace kovran::device
