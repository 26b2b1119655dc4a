#pragma once

#include <cstdint>
#include <optional>

#include "serial/local/line_check.h"

namespace kovran {

// The speed and framing through termios2, which takes any rate (BOTHER), not only the
// standard list that termios codes name. Its header clashes with <termios.h>, hence a file
// of its own.

// Sets both directions to exactly `speed`, leaving the rest of the line as it is; false with
// errno when the driver refuses the call.
bool setExactSpeed(int fd, std::uint32_t speed);

// What the driver holds now; none, with errno, when it does not tell.
std::optional<LineTaken> readLineBack(int fd);

}  // namespace kovran
