#pragma once

#include <array>
#include <variant>

#include "common/text.h"

namespace kovran {

enum class PortKind { Device, Rfc2217, RawTcp };

// What a port stands for: a device path, or a serial device server's address.
struct PortDescription {
  PortKind kind = PortKind::Device;
  Text text;     // as the user named it, for reports
  Text path;     // a device's path
  Text host;     // a server's name or address; an IPv6 address without its brackets
  Text service;  // a server's port number
  bool onNetwork() const { return kind != PortKind::Device; }
};

// Why a port name cannot be used, in words for the user.
struct PortRefusal {
  Text reason;
};

// A text with "://" is an address, rfc2217://HOST:PORT or socket://HOST:PORT; any other text
// is a device path.
std::variant<PortDescription, PortRefusal> parsePortDescription(const Text& text);

// What COM1 to COM4 stand for, as named.
using ComTable = std::array<Text, 4>;

}  // namespace kovran
