#pragma once

#include <optional>
#include <string_view>

#include "serial/port_settings.h"

namespace kovran {

// Reads the text after the port name; nullopt when it is faulty (the channel fails with 64).
std::optional<PortSettings> readOptionText(std::string_view text);

// The two faults found only when the line is set up: a speed outside the list, parity with 8 bits.
bool lineSettingsSupported(const PortSettings& settings);

// Bits one byte takes on the line, start and stop bits included (1.5 stop bits count as 2).
int bitsPerByte(const PortSettings& settings);

}  // namespace kovran
