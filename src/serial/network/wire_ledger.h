#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

namespace kovran {

// The bytes written to the server that it has not acknowledged yet, and how many of them are
// file bytes: on a telnet stream a doubled 0xFF counts once and the commands not at all, so that
// what is at stake is counted as the device would count it.
class WireLedger {
 public:
  explicit WireLedger(bool telnet) : telnet_(telnet) {}

  void written(std::span<const std::uint8_t> wire);
  // The socket's send queue holds this many of the bytes written; returns how many file bytes
  // the server took since the last call.
  std::size_t stillUnacknowledged(std::size_t wireBytes);
  std::size_t fileBytes() const { return fileBytes_; }
  // The file bytes among bytes not written yet, were they written next.
  std::size_t fileBytesIn(std::span<const std::uint8_t> wire) const;

 private:
  enum class State : std::uint8_t { Data, Iac, Verb, Sub, SubIac };
  // True when the byte completes a file byte.
  bool step(State& state, std::uint8_t byte) const;

  bool telnet_;
  State state_ = State::Data;
  std::deque<bool> completesFileByte_;  // one entry per unacknowledged wire byte
  std::size_t fileBytes_ = 0;
};

}  // namespace kovran
