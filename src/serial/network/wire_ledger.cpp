/*
 * Keeps one flag per wire byte in the order written, true where that byte completes a file byte.
 * written() appends flags and stillUnacknowledged() drops them from the front, with fileBytes_
 * kept equal to the number of true flags still queued.
 */
#include "serial/network/wire_ledger.h"

#include "serial/network/telnet_codec.h"

namespace kovran {

void WireLedger::written(std::span<const std::uint8_t> wire) {
  for (std::uint8_t byte : wire) {
    bool counts = step(state_, byte);
    completesFileByte_.push_back(counts);
    if (counts) ++fileBytes_;
  }
}

std::size_t WireLedger::stillUnacknowledged(std::size_t wireBytes) {
  std::size_t taken = 0;
  // With 41 FF FF written on telnet the flags are true, false, true: a call with 2 pops one and
  // returns 1, then a call with 1 returns 0.
  while (completesFileByte_.size() > wireBytes) {
    if (completesFileByte_.front()) ++taken;
    completesFileByte_.pop_front();
  }
  fileBytes_ -= taken;
  return taken;
}

std::size_t WireLedger::fileBytesIn(std::span<const std::uint8_t> wire) const {
  // Works on a copy, so asking ahead does not move the parser.
  State state = state_;
  std::size_t count = 0;
  for (std::uint8_t byte : wire) count += step(state, byte) ? 1 : 0;
  return count;
}

// Only this program's own output is read here, so every command is well formed.
bool WireLedger::step(State& state, std::uint8_t byte) const {
  if (!telnet_) return true;
  switch (state) {
    case State::Data:
      if (byte != kTelnetIac) return true;
      state = State::Iac;
      return false;
    case State::Iac:
      if (byte == kTelnetIac) {
        state = State::Data;
        return true;
      }
      state = byte == kTelnetSb ? State::Sub : byte >= 251 ? State::Verb : State::Data;
      return false;
    case State::Verb:
      state = State::Data;
      return false;
    case State::Sub:
      if (byte == kTelnetIac) state = State::SubIac;
      return false;
    case State::SubIac:
      state = byte == kTelnetSe ? State::Data : State::Sub;
      return false;
  }
  return false;
}

}  // namespace kovran
