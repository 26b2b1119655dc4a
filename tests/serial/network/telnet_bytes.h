#pragma once

#include <cstdint>
#include <initializer_list>
#include <variant>
#include <vector>

#include "serial/network/com_port_control.h"
#include "serial/network/telnet_codec.h"

namespace kovran {

// What a server sends, as bytes on the wire, for the network tests.
using Bytes = std::vector<std::uint8_t>;

// A COM-PORT-OPTION message from the server: the command's answer code and its value.
inline Bytes comPortMessage(ComPortCommand command, Bytes value) {
  value.insert(value.begin(), static_cast<std::uint8_t>(command) + kComPortServerOffset);
  Bytes out;
  appendTelnetSubnegotiation(kTelnetComPortOption, value, out);
  return out;
}

inline Bytes negotiation(TelnetVerb verb, std::uint8_t option) {
  Bytes out;
  appendTelnetNegotiation({verb, option}, out);
  return out;
}

inline Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The COM-PORT-OPTION payloads among the telnet bytes the client wrote.
inline std::vector<Bytes> comPortCommands(const Bytes& written) {
  TelnetDecoded decoded;
  TelnetDecoder().feed(written, decoded);
  std::vector<Bytes> commands;
  for (const TelnetEvent& event : decoded.events) {
    const auto* sub = std::get_if<TelnetSubnegotiation>(&event.what);
    if (sub != nullptr && sub->option == kTelnetComPortOption) commands.push_back(sub->payload);
  }
  return commands;
}

}  // namespace kovran
