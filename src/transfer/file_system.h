#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/text.h"
#include "common/wait.h"

namespace kovran {

// Why the system refused a file operation, in the terms the byte source decides on.
enum class FileError {
  None,
  NotFound,
  NotADirectory,
  IsADirectory,
  AccessDenied,
  TooManyOpenFiles,
  NameTooLong,
  TooManyLinks,
  OutOfMemory,
  InputOutput,
  Other,
};

using FileHandle = int;

enum class FileKind { RegularFile, Directory, CharacterDevice, Other };

// Which file, and which state of it: replacing or writing a file changes it, so bytes read
// under one version may be handed out again only under the same one.
struct FileVersion {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modifiedNs = 0;
  auto operator<=>(const FileVersion&) const = default;
};

struct FileFacts {
  FileKind kind = FileKind::Other;
  std::uint64_t size = 0;  // meaningful for a regular file only
  FileVersion version{};   // meaningful for a regular file only
};

struct OpenResult {
  FileHandle handle = -1;
  FileError error = FileError::None;
  int systemError = 0;  // the errno behind the error, where the system gave one
};

struct ReadResult {
  std::size_t count = 0;
  FileError error = FileError::None;
  bool nothingYet = false;  // a FIFO or device holds no byte now; more may come
};

struct ListResult {
  std::vector<Text> names;  // without "." and ".."
  FileError error = FileError::None;
};

struct DirectoryResult {
  Text path;
  FileError error = FileError::None;
};

// What the byte source needs from the system's files. Paths are the system's own ("/" rooted).
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual DirectoryResult currentDirectory() = 0;
  virtual ListResult listDirectory(const Text& path) = 0;
  // Read-only; never waits, not even for a FIFO or a device.
  virtual OpenResult openReadOnly(const Text& path) = 0;
  // The keyboard for reading: the terminal, or standard input when it is redirected.
  // Nothing is read from it.
  virtual OpenResult openKeyboard() = 0;
  virtual FileFacts describe(FileHandle handle) = 0;
  // A terminal goes raw until the handle is closed; any other handle needs no switch.
  virtual FileError switchToRaw(FileHandle handle) = 0;
  virtual ReadResult readAt(FileHandle handle, std::uint64_t position,
                            std::span<std::uint8_t> into) = 0;
  // For what has no positions: devices, FIFOs. Never waits: with no byte there yet it reports
  // nothingYet, and waitHandle tells when to try again.
  virtual ReadResult readNext(FileHandle handle, std::span<std::uint8_t> into) = 0;
  virtual WaitHandle waitHandle(FileHandle handle) const = 0;
  virtual void close(FileHandle handle) noexcept = 0;
};

}  // namespace kovran
