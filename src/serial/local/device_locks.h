#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace kovran {

// The text of a lock file naming its owner: the pid right-aligned in 10 characters and a
// newline, as other programs that use the port write it.
std::string lockFileText(int pid);
// The owner named by a lock file, in that form or as a plain number; none when there is none.
std::optional<int> lockFileOwner(std::string_view text);
// What follows "LCK.." for a device path (links resolved): the path below /dev with "/" as
// "_" (ttyS0, pts_3), or the node's own name outside /dev.
std::string lockFileName(const std::string& resolvedPath);

// An exclusive flock on the file at path, made if missing, without waiting: the descriptor,
// or -1 with errno (EWOULDBLOCK while another process holds it). The lock is won only on
// the file the path still names, so a file unlinked by its last holder is never shared.
int takeFileLock(const std::string& path);
// Unlinks the file while still holding it, then closes it: the lock folder keeps no file.
void giveBackFileLock(int fd, const std::string& path);

// The locks on a device beside the flock on its node, taken before the node is opened and
// held while the port is. A lock file per device number in the lock folder also covers a
// second node made for the same device, which the node's flock and, for root, TIOCEXCL do
// not. LCK..<name> is the lock that other programs on the port honour. Where the folder
// cannot be written, the port goes on with the node's own locks.
class DeviceLocks {
 public:
  // Throws a Failure naming the holder when another process has the device.
  DeviceLocks(const std::string& lockFolder, const std::string& devicePath, dev_t device);
  ~DeviceLocks();
  DeviceLocks(const DeviceLocks&) = delete;
  DeviceLocks& operator=(const DeviceLocks&) = delete;

 private:
  void lockDevice(const std::string& devicePath);
  void takeNameLock(const std::string& path, const std::string& devicePath);
  bool createNameLock();
  void releaseNameLock();

  std::string deviceLockPath_;
  int deviceLock_ = -1;
  std::string nameLock_;  // the LCK file's path
  bool nameLockHeld_ = false;
};

}  // namespace kovran
