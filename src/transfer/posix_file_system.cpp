#include "transfer/posix_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>

#include "common/wait.h"

namespace kovran {

namespace {

FileError fromErrno(int number) {
  switch (number) {
    case ENOENT: return FileError::NotFound;
    case ENOTDIR: return FileError::NotADirectory;
    case EISDIR: return FileError::IsADirectory;
    case EACCES:
    case EPERM: return FileError::AccessDenied;
    case EMFILE:
    case ENFILE: return FileError::TooManyOpenFiles;
    case ENAMETOOLONG: return FileError::NameTooLong;
    case ELOOP: return FileError::TooManyLinks;
    case ENOMEM: return FileError::OutOfMemory;
    case EIO: return FileError::InputOutput;
    default: return FileError::Other;
  }
}

template <typename Call>
auto retryInterrupted(Call call) {
  auto result = call();
  while (result == -1 && errno == EINTR) result = call();
  return result;
}

// Opened without waiting, so that a FIFO without a writer or a device that waits for a line
// cannot hang the open; reads then wait as usual.
OpenResult openWithoutWaiting(const char* path) {
  int fd = retryInterrupted(
      [&] { return ::open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK); });
  if (fd == -1) return {-1, fromErrno(errno), errno};
  int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
    OpenResult failed{-1, fromErrno(errno), errno};
    ::close(fd);
    return failed;
  }
  return {fd, FileError::None};
}

ReadResult readResult(ssize_t count) {
  if (count >= 0) return {static_cast<std::size_t>(count), FileError::None};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, FileError::None, true};
  return {0, fromErrno(errno)};
}

// The kernel makes up the files of /proc and /sys as they are read: the size they show (0, or a
// page on /sys) is not that of their data, so it is taken as unknown.
bool sizeIsMadeUp(int fd) {
  struct statfs system {};
  if (::fstatfs(fd, &system) != 0) return false;
  return system.f_type == PROC_SUPER_MAGIC || system.f_type == SYSFS_MAGIC;
}

std::uint64_t regularFileSize(int fd, const struct stat& status) {
  return sizeIsMadeUp(fd) ? 0 : static_cast<std::uint64_t>(status.st_size);
}

struct DirectoryCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};

// Puts a descriptor in non-blocking mode for one scope and its old mode back after it.
class NonBlockingWhile {
 public:
  explicit NonBlockingWhile(int fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {
    if (flags_ >= 0) ::fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
  }
  ~NonBlockingWhile() {
    if (flags_ >= 0) ::fcntl(fd_, F_SETFL, flags_);
  }
  NonBlockingWhile(const NonBlockingWhile&) = delete;
  NonBlockingWhile& operator=(const NonBlockingWhile&) = delete;

 private:
  int fd_;
  int flags_;
};

}  // namespace

PosixFileSystem::~PosixFileSystem() {
  for (const auto& [handle, settings] : savedSettings_) ::tcsetattr(handle, TCSANOW, &settings);
}

DirectoryResult PosixFileSystem::currentDirectory() {
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return {{}, fromErrno(errno)};
  return {buffer, FileError::None};
}

ListResult PosixFileSystem::listDirectory(const Text& path) {
  std::unique_ptr<DIR, DirectoryCloser> directory(::opendir(path.c_str()));
  if (!directory) return {{}, fromErrno(errno)};
  ListResult result;
  errno = 0;
  while (const dirent* entry = ::readdir(directory.get())) {
    Text name = entry->d_name;
    if (name != "." && name != "..") result.names.push_back(std::move(name));
    errno = 0;
  }
  if (errno != 0) return {{}, fromErrno(errno)};
  return result;
}

OpenResult PosixFileSystem::openReadOnly(const Text& path) {
  return openWithoutWaiting(path.c_str());
}

OpenResult PosixFileSystem::openKeyboard() {
  if (::isatty(STDIN_FILENO)) return openWithoutWaiting("/dev/tty");
  int flags = ::fcntl(STDIN_FILENO, F_GETFL);
  if (flags == -1) return {-1, fromErrno(errno)};
  if ((flags & O_ACCMODE) == O_WRONLY) return {-1, FileError::AccessDenied};
  int fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
  if (fd == -1) return {-1, fromErrno(errno), errno};
  return {fd, FileError::None};
}

FileFacts PosixFileSystem::describe(FileHandle handle) {
  struct stat status {};
  if (::fstat(handle, &status) == -1) return {};
  if (S_ISREG(status.st_mode)) {
    FileVersion version{status.st_dev, status.st_ino,
                        status.st_mtim.tv_sec * 1'000'000'000LL + status.st_mtim.tv_nsec};
    return {FileKind::RegularFile, regularFileSize(handle, status), version};
  }
  if (S_ISDIR(status.st_mode)) return {FileKind::Directory, 0};
  if (S_ISCHR(status.st_mode)) return {FileKind::CharacterDevice, 0};
  return {FileKind::Other, 0};
}

FileError PosixFileSystem::switchToRaw(FileHandle handle) {
  if (!::isatty(handle)) return FileError::None;
  termios original{};
  if (::tcgetattr(handle, &original) == -1) return fromErrno(errno);
  termios raw = original;
  ::cfmakeraw(&raw);
  if (retryInterrupted([&] { return ::tcsetattr(handle, TCSANOW, &raw); }) == -1) {
    return fromErrno(errno);
  }
  savedSettings_.try_emplace(handle, original);
  return FileError::None;
}

static_assert(sizeof(off_t) >= sizeof(std::uint64_t), "files past 2 GiB need 64-bit offsets");

ReadResult PosixFileSystem::readAt(FileHandle handle, std::uint64_t position,
                                   std::span<std::uint8_t> into) {
  return readResult(retryInterrupted(
      [&] { return ::pread(handle, into.data(), into.size(), static_cast<off_t>(position)); }));
}

ReadResult PosixFileSystem::readNext(FileHandle handle, std::span<std::uint8_t> into) {
  // A FIFO or a terminal may hold nothing yet; the caller sleeps on it together with the
  // keyboard and the signals. A FIFO that never had a writer still reads its end at once,
  // where poll alone would wait for one.
  NonBlockingWhile reading(handle);
  return readResult(retryInterrupted([&] { return ::read(handle, into.data(), into.size()); }));
}

WaitHandle PosixFileSystem::waitHandle(FileHandle handle) const { return {handle, POLLIN}; }

void PosixFileSystem::close(FileHandle handle) noexcept {
  auto saved = savedSettings_.find(handle);
  if (saved != savedSettings_.end()) {
    ::tcsetattr(handle, TCSANOW, &saved->second);
    savedSettings_.erase(saved);
  }
  // Linux frees the descriptor even when close is interrupted, so it is never retried.
  ::close(handle);
}

}  // namespace kovran
