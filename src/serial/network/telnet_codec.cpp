/*
 * Turns a received telnet byte stream into plain data and commands, and builds the escaped bytes
 * for sending. The decoder is a state machine that takes one byte at a time; its state, the
 * pending verb and the open subnegotiation live in members, so a command may begin in one feed and
 * end in a later one. The append functions work only on their arguments.
 */
#include "serial/network/telnet_codec.h"

namespace kovran {

namespace {

bool isVerb(std::uint8_t byte) {
  return byte >= static_cast<std::uint8_t>(TelnetVerb::Will) &&
         byte <= static_cast<std::uint8_t>(TelnetVerb::Dont);
}

// Made in place: moving a whole event through a temporary makes g++ 12 warn falsely
// (-Wmaybe-uninitialized) in optimised builds.
template <typename What>
void addEvent(TelnetDecoded& out, const What& what) {
  TelnetEvent& event = out.events.emplace_back();
  // The event's place is the data length so far: after "AB" and then IAC WILL 0, at is 2.
  event.at = out.data.size();
  event.what = what;
}

}  // namespace

void TelnetDecoder::feed(std::span<const std::uint8_t> bytes, TelnetDecoded& out) {
  for (std::uint8_t byte : bytes) step(byte, out);
}

void TelnetDecoder::step(std::uint8_t byte, TelnetDecoded& out) {
  switch (state_) {
    case State::Data:
      if (byte == kTelnetIac) {
        state_ = State::Iac;
      } else {
        out.data.push_back(byte);
      }
      return;
    case State::Iac:
      afterIac(byte, out);
      return;
    case State::Option:
      addEvent(out, TelnetNegotiation{verb_, byte});
      state_ = State::Data;
      return;
    case State::SbOption:
      // IAC right after SB leaves the subnegotiation without an option; it is dropped.
      sbHasOption_ = byte != kTelnetIac;
      // When the byte was IAC, 255 lands here as the option, but sbHasOption_ is false and keeps
      // it from being reported.
      sb_.option = byte;
      state_ = sbHasOption_ ? State::Sb : State::SbIac;
      return;
    case State::Sb:
      inSubnegotiation(byte);
      return;
    case State::SbIac:
      afterSbIac(byte, out);
      return;
  }
}

void TelnetDecoder::afterIac(std::uint8_t byte, TelnetDecoded& out) {
  if (byte == kTelnetIac) {
    out.data.push_back(kTelnetIac);
    state_ = State::Data;
  } else if (isVerb(byte)) {
    verb_ = static_cast<TelnetVerb>(byte);
    state_ = State::Option;
  } else if (byte == kTelnetSb) {
    startSubnegotiation();
  } else {
    // NOP, GA, a stray SE and the rest carry nothing the port needs.
    state_ = State::Data;
  }
}

void TelnetDecoder::startSubnegotiation() {
  sb_.payload.clear();
  sbHasOption_ = false;
  sbOverlong_ = false;
  state_ = State::SbOption;
}

// Bytes past the limit are discarded but still parsed, so the end of an overlong subnegotiation is
// found while memory stays bounded.
void TelnetDecoder::keep(std::uint8_t byte) {
  if (sb_.payload.size() < kMaxPayload) {
    sb_.payload.push_back(byte);
  } else {
    sbOverlong_ = true;
  }
}

void TelnetDecoder::inSubnegotiation(std::uint8_t byte) {
  if (byte == kTelnetIac) {
    state_ = State::SbIac;
  } else {
    keep(byte);
  }
}

void TelnetDecoder::afterSbIac(std::uint8_t byte, TelnetDecoded& out) {
  if (byte == kTelnetIac) {
    keep(kTelnetIac);
    state_ = State::Sb;
  } else if (byte == kTelnetSe) {
    if (sbHasOption_ && !sbOverlong_) addEvent(out, sb_);
    sb_.payload.clear();
    state_ = State::Data;
  } else {
    sb_.payload.clear();
    // The byte after IAC is a command in its own right: IAC SB 44 1 IAC WILL 0 drops the 44 and
    // reports WILL 0.
    afterIac(byte, out);
  }
}

void appendTelnetData(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out) {
  for (std::uint8_t byte : data) {
    if (byte == kTelnetIac) out.push_back(kTelnetIac);
    out.push_back(byte);
  }
}

void appendTelnetNegotiation(TelnetNegotiation negotiation, std::vector<std::uint8_t>& out) {
  out.push_back(kTelnetIac);
  out.push_back(static_cast<std::uint8_t>(negotiation.verb));
  out.push_back(negotiation.option);
}

void appendTelnetSubnegotiation(std::uint8_t option, std::span<const std::uint8_t> payload,
                                std::vector<std::uint8_t>& out) {
  out.push_back(kTelnetIac);
  out.push_back(kTelnetSb);
  out.push_back(option);
  // An undoubled 0xFF in the payload would be read as the start of a command. The option goes out
  // undoubled, so it must not be 255.
  appendTelnetData(payload, out);
  out.push_back(kTelnetIac);
  out.push_back(kTelnetSe);
}

}  // namespace kovran
