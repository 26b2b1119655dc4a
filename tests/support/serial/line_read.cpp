/*
 * Reads a tty's settings back from the kernel as short text that can be compared with a plain
 * string.
 */
#include "support/serial/line_read.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kovran {

std::string ttyLineText(int fd) {
  termios2 line{};
  if (::ioctl(fd, TCGETS2, &line) != 0) return {};
  tcflag_t flags = line.c_cflag;
  // CMSPAR turns odd and even parity into mark and space, so it is tested before PARODD decides
  // alone.
  const char* parity = (flags & PARENB) == 0 ? "N"
                       : (flags & CMSPAR) != 0 ? ((flags & PARODD) != 0 ? "M" : "S")
                       : (flags & PARODD) != 0 ? "O"
                                               : "E";
  // CS5 to CS8 are 0 to 3 times CS6, so CS7 gives 5 + 2 = 7.
  int dataBits = 5 + static_cast<int>((flags & CSIZE) / CS6);
  std::string text = std::to_string(line.c_ospeed) + " " + std::to_string(dataBits) + parity +
                     ((flags & CSTOPB) != 0 ? "2" : "1");
  if (line.c_ispeed != line.c_ospeed) text += " input " + std::to_string(line.c_ispeed);
  if ((flags & CRTSCTS) != 0) text += " rtscts";
  return text;
}

std::string ttyLineTextAt(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text = ttyLineText(fd);
  ::close(fd);
  return text;
}

}  // namespace kovran
