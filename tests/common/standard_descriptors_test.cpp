#include "common/standard_descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kovran {
namespace {

// What one descriptor is after the hold, as a child reports it in its exit code.
enum Held { Missing = 1, NotNull = 2, WrongMode = 3, Kept = 4, Null = 5 };

bool isDevNull(int fd) {
  struct stat held {}, null {};
  return ::fstat(fd, &held) == 0 && ::stat("/dev/null", &null) == 0 &&
         S_ISCHR(held.st_mode) && held.st_rdev == null.st_rdev;
}

int heldState(int fd, int mode, int keptFd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1) return Missing;
  if (fd == keptFd) return isDevNull(fd) ? NotNull : Kept;
  if (!isDevNull(fd)) return NotNull;
  return (flags & O_ACCMODE) == mode ? Null : WrongMode;
}

// In a child of its own, started with descriptors 0 to 2 closed but the one to keep, which
// holds a pipe: the state of descriptor fd after the hold.
int stateAfterHold(int fd, int keptFd) {
  pid_t child = ::fork();
  if (child == 0) {
    int ends[2];
    if (::pipe(ends) != 0) ::_exit(99);
    int pipeEnd = ::fcntl(ends[1], F_DUPFD, 10);
    for (int standard = 0; standard < 3; ++standard) ::close(standard);
    if (keptFd >= 0) ::dup2(pipeEnd, keptFd);
    holdStandardDescriptors();
    const int modes[] = {O_RDONLY, O_WRONLY, O_WRONLY};
    ::_exit(heldState(fd, modes[fd], keptFd));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StandardDescriptors, AClosedOneIsHeldOnDevNullInItsModeAnOpenOneIsKept) {
  for (int fd = 0; fd < 3; ++fd) {
    EXPECT_EQ(stateAfterHold(fd, -1), Null) << "descriptor " << fd << ", all closed";
    for (int kept = 0; kept < 3; ++kept) {
      EXPECT_EQ(stateAfterHold(fd, kept), fd == kept ? Kept : Null)
          << "descriptor " << fd << ", " << kept << " left open";
    }
  }
}

}  // namespace
}  // namespace kovran
