#pragma once

#include <ostream>

#include "serial/network/telnet_codec.h"

namespace kovran {

// Readable failure messages: verbs by name, bytes in hex.
inline void PrintTo(const TelnetNegotiation& n, std::ostream* out) {
  static constexpr const char* kNames[] = {"WILL", "WONT", "DO", "DONT"};
  *out << kNames[static_cast<int>(n.verb) - static_cast<int>(TelnetVerb::Will)] << ' '
       << static_cast<int>(n.option);
}

inline void PrintTo(const TelnetSubnegotiation& s, std::ostream* out) {
  *out << "SB " << static_cast<int>(s.option) << std::hex;
  for (auto byte : s.payload) *out << ' ' << static_cast<int>(byte);
  *out << std::dec << " SE";
}

inline void PrintTo(const TelnetEvent& e, std::ostream* out) {
  *out << '@' << e.at << ' ';
  if (const auto* n = std::get_if<TelnetNegotiation>(&e.what)) {
    PrintTo(*n, out);
  } else {
    PrintTo(std::get<TelnetSubnegotiation>(e.what), out);
  }
}

}  // namespace kovran
