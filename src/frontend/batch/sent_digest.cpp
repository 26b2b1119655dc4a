/*
 * Hashes the leading bytes of a file by reading them again in blocks, once the open handle shows
 * the same version of a regular file. A failure gives an empty text, not a partial digest.
 */
#include "frontend/batch/sent_digest.h"

#include <algorithm>
#include <vector>

#include "common/sha256.h"

namespace kovran {

namespace {

constexpr std::size_t kReadSize = 64 * 1024;

// Closes the handle on each way out of the digest; a failed open leaves -1 for the caller to test.
class OpenFile {
 public:
  OpenFile(FileSystem& files, const Text& path) : files_(files) {
    OpenResult opened = files.openReadOnly(path);
    if (opened.error == FileError::None) handle_ = opened.handle;
  }
  ~OpenFile() {
    if (handle_ >= 0) files_.close(handle_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  FileHandle handle() const { return handle_; }

 private:
  FileSystem& files_;
  FileHandle handle_ = -1;
};

}  // namespace

Text digestOfSent(FileSystem& files, const Text& path, std::uint64_t count,
                  const FileVersion& version) {
  OpenFile file(files, path);
  if (file.handle() < 0) return {};
  FileFacts facts = files.describe(file.handle());
  if (facts.kind != FileKind::RegularFile || facts.version != version || facts.size < count) {
    return {};
  }
  Sha256 digest;
  std::vector<std::uint8_t> buffer(kReadSize);
  for (std::uint64_t at = 0; at < count;) {
    // A count of 100000 asks for 65536 bytes, then 34464; a short read moves the offset only by
    // what came.
    std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(kReadSize, count - at));
    ReadResult read = files.readAt(file.handle(), at, {buffer.data(), wanted});
    // A read of nothing before the count is reached would otherwise repeat forever.
    if (read.error != FileError::None || read.count == 0) return {};
    digest.add({buffer.data(), read.count});
    at += read.count;
  }
  return digest.hexDigest();
}

}  // namespace kovran
