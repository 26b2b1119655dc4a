#include "common/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kovran {

namespace {

bool isClosed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

}  // namespace

// Without /dev/null nothing can be held; the program runs on as it would have.
void holdStandardDescriptors() noexcept {
  const int modes[] = {O_RDONLY, O_WRONLY, O_WRONLY};
  // open takes the lowest free number: in this order, the one just found closed.
  for (int fd = 0; fd < 3; ++fd) {
    if (isClosed(fd)) ::open("/dev/null", modes[fd]);
  }
}

}  // namespace kovran
