/*
 * Sets a line's speed and reads its state back through the termios2 ioctls. Both paths start from
 * getLine, so setting changes just the speed fields of what the driver holds, and reading
 * translates the flag bits into a LineTaken.
 */
#include "serial/local/exact_speed.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace kovran {

namespace {

bool getLine(int fd, termios2& line) {
  int result;
  do {
    result = ::ioctl(fd, TCGETS2, &line);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

std::uint8_t dataBitsOf(tcflag_t flags) {
  switch (flags & CSIZE) {
    case CS5: return 5;
    case CS6: return 6;
    case CS7: return 7;
    default: return 8;
  }
}

Parity parityOf(tcflag_t flags) {
  if ((flags & PARENB) == 0) return Parity::None;
  bool odd = (flags & PARODD) != 0;
  // CMSPAR makes the parity bit constant, and PARODD then picks its value: set for mark, clear for
  // space.
  if ((flags & CMSPAR) != 0) return odd ? Parity::Mark : Parity::Space;
  return odd ? Parity::Odd : Parity::Even;
}

}  // namespace

bool setExactSpeed(int fd, std::uint32_t speed) {
  termios2 line{};
  if (!getLine(fd, line)) return false;
  // The old rate codes are cleared in both directions first; bits left beside BOTHER could form a
  // standard rate's code, and c_ospeed or c_ispeed would not count.
  line.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  line.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  line.c_ospeed = speed;
  line.c_ispeed = speed;
  int result;
  do {
    result = ::ioctl(fd, TCSETS2, &line);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

std::optional<LineTaken> readLineBack(int fd) {
  termios2 line{};
  if (!getLine(fd, line)) return std::nullopt;
  LineTaken taken;
  taken.outputSpeed = line.c_ospeed;
  // An input rate of B0 follows the output rate.
  bool inputFollows = ((line.c_cflag >> IBSHIFT) & CBAUD) == B0;
  // 0 is LineTaken's mark for an input speed equal to the output speed.
  taken.inputSpeed = inputFollows ? 0 : line.c_ispeed;
  taken.dataBits = dataBitsOf(line.c_cflag);
  taken.parity = parityOf(line.c_cflag);
  taken.stopBits = (line.c_cflag & CSTOPB) != 0 ? StopBits::Long : StopBits::One;
  taken.flow = (line.c_cflag & CRTSCTS) != 0 ? FlowControl::RtsCts : FlowControl::None;
  return taken;
}

}  // namespace kovran
