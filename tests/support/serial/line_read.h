#pragma once

#include <string>

namespace kovran {

// The speed and framing a tty is set to, read with termios2 as a driver sees them, in the
// compact form: "115200 7E1", with " rtscts" when RTS/CTS flow is on. Empty when unreadable.
std::string ttyLineText(int fd);
// The same for the tty at `path`, opened for the reading alone.
std::string ttyLineTextAt(const std::string& path);

}  // namespace kovran
