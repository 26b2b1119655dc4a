#include "serial/local/device_locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "common/failure.h"
#include "serial/local/device_node.h"
#include "serial/local/small_file.h"

namespace kovran {

namespace {

constexpr std::string_view kDevFolder = "/dev/";
constexpr int kNameLockAttempts = 2;  // a stale file is removed once, then ours is made
// Each retry means another holder gave the file back meanwhile; past a few, it is busy.
constexpr int kFileLockAttempts = 8;

Failure inUse(int error, const std::string& devicePath, int holderPid) {
  FailureDetail detail{FailureSubject::Device, error, devicePath, {}};
  detail.holderPid = holderPid;
  return Failure::ordinary(ErrorNumber::DeviceUnavailable).withDetail(detail);
}

int openLockFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  // A lock file another user made may still be read, and a read descriptor takes a flock.
  if (fd < 0 && errno == EACCES) {
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
  }
  return fd;
}

int flockNow(int fd) {
  int result;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  return result;
}

// The holder before us unlinks the file while it still holds it; a lock won on that unlinked
// file guards nothing, as the next taker makes a new one at the path.
bool pathNamesFile(const std::string& path, int fd) {
  struct stat held {}, named {};
  if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Another holder of the device lock may not have written its pid yet: 0 then.
int ownerOf(const std::string& path) {
  std::optional<std::string> text = readSmallFile(path);
  return text ? lockFileOwner(*text).value_or(0) : 0;
}

void writeOwner(int fd) {
  std::string text = lockFileText(static_cast<int>(::getpid()));
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, text.data(), text.size(), 0);
}

}  // namespace

int takeFileLock(const std::string& path) {
  for (int attempt = 0; attempt < kFileLockAttempts; ++attempt) {
    int fd = openLockFile(path);
    if (fd < 0) return -1;
    if (flockNow(fd) != 0) {
      int error = errno;
      ::close(fd);
      errno = error;
      return -1;
    }
    if (pathNamesFile(path, fd)) return fd;
    ::close(fd);
  }
  errno = EWOULDBLOCK;
  return -1;
}

void giveBackFileLock(int fd, const std::string& path) {
  if (fd < 0) return;
  // Unlinked while still held, so no one can win a lock on it and find it named.
  ::unlink(path.c_str());
  ::close(fd);
}

std::string lockFileText(int pid) {
  char text[16];
  std::snprintf(text, sizeof text, "%10d\n", pid);
  return text;
}

std::optional<int> lockFileOwner(std::string_view text) {
  std::size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) return std::nullopt;
  int pid = 0;
  auto [end, error] = std::from_chars(text.data() + start, text.data() + text.size(), pid);
  bool rest = end == text.data() + text.size() || *end == '\n';
  if (error != std::errc() || !rest || pid <= 0) return std::nullopt;
  return pid;
}

std::string lockFileName(const std::string& resolvedPath) {
  std::string_view path = resolvedPath;
  if (!path.starts_with(kDevFolder)) return std::string(path.substr(path.rfind('/') + 1));
  std::string name(path.substr(kDevFolder.size()));
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name;
}

DeviceLocks::DeviceLocks(const std::string& lockFolder, const std::string& devicePath,
                         dev_t device)
    : deviceLockPath_(lockFolder + "/kovran-dev-" + deviceNumberName(device)) {
  lockDevice(devicePath);
  try {
    takeNameLock(lockFolder + "/LCK.." + lockFileName(resolvedDevicePath(devicePath)),
                 devicePath);
  } catch (const Failure&) {
    giveBackFileLock(deviceLock_, deviceLockPath_);
    throw;
  }
}

DeviceLocks::~DeviceLocks() {
  releaseNameLock();
  giveBackFileLock(deviceLock_, deviceLockPath_);
}

// Contention is the only refusal: a lock folder that cannot be used leaves the node's locks.
void DeviceLocks::lockDevice(const std::string& devicePath) {
  int fd = takeFileLock(deviceLockPath_);
  if (fd < 0) {
    if (errno == EWOULDBLOCK) throw inUse(errno, devicePath, ownerOf(deviceLockPath_));
    return;
  }
  writeOwner(fd);
  deviceLock_ = fd;
}

// A live owner keeps the port; one that is gone left a stale file, which goes. A folder we
// may not write still tells of a live owner.
void DeviceLocks::takeNameLock(const std::string& path, const std::string& devicePath) {
  nameLock_ = path;
  for (int attempt = 0; attempt < kNameLockAttempts; ++attempt) {
    if (createNameLock()) return;
    if (errno != EEXIST) return;
    int owner = ownerOf(path);
    if (processAlive(owner)) throw inUse(EBUSY, devicePath, owner);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return;
  }
}

bool DeviceLocks::createNameLock() {
  nameLockHeld_ = writeSmallFile(nameLock_, lockFileText(static_cast<int>(::getpid())),
                                 O_CREAT | O_EXCL | O_NOFOLLOW);
  return nameLockHeld_;
}

// Only while it still names us: a program that found it stale may have made its own.
void DeviceLocks::releaseNameLock() {
  if (!nameLockHeld_ || ownerOf(nameLock_) != static_cast<int>(::getpid())) return;
  ::unlink(nameLock_.c_str());
}

}  // namespace kovran
