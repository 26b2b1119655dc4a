#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/text.h"
#include "common/wait.h"

namespace kovran {

// Why a connection could not be made: an errno, or the lookup's own words when the name
// lookup failed (it has no errno).
struct ConnectFailure {
  int systemError = 0;
  Text words;
  // With several addresses tried, each with what it ran into; empty for one.
  Text triedAddresses;
};

// What one read or write did; ended: the peer closed the stream (error 0) or reset it.
struct StreamIo {
  std::size_t count = 0;
  bool ended = false;
  int error = 0;
};

// A TCP stream to a named host, made without ever blocking the program; a fake stands in for
// it in the network port's tests.
class StreamConnection {
 public:
  enum class State : std::uint8_t { Connecting, Open, Failed };

  virtual ~StreamConnection() = default;
  // Moves the lookup and the connect on as far as they go without waiting.
  virtual State advance() = 0;
  // Meaningful once advance() said Failed.
  virtual ConnectFailure failure() const = 0;
  // Neither waits; count 0 without ended is nothing yet.
  virtual StreamIo read(std::span<std::uint8_t> into) = 0;
  virtual StreamIo write(std::span<const std::uint8_t> bytes) = 0;
  // Bytes written that the peer has not acknowledged yet.
  virtual std::size_t unsentBytes() = 0;
  // True once a peer with bytes waiting for it has stayed silent too long to be alive: keepalive
  // finds a vanished peer only while nothing is outstanding.
  virtual bool peerGone() { return false; }
  // Makes waitHandle ready once ms have passed, replacing an earlier wake; -1 cancels it.
  virtual void wakeAfter(int ms) = 0;
  // Ready when the stream may be read (or, with wantWrite, written), when the connect moved
  // on, or when a wake is due; always ready once the connect failed or the stream ended.
  virtual WaitHandle waitHandle(bool wantWrite) = 0;
};

// A name lookup, or a connect, that has not succeeded after this long has failed. A name with
// several addresses shares the connect's time among them.
constexpr int kConnectTimeLimitMs = 5000;

std::unique_ptr<StreamConnection> connectTcp(const std::string& host, const std::string& service,
                                             int timeLimitMs = kConnectTimeLimitMs);

}  // namespace kovran
