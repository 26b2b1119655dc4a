#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "transfer/file_system.h"

namespace kovran {

// Lets many byte sources, one per port, read the same files once between them: positioned
// reads are served from a bounded cache of blocks keyed by file version and offset. A source
// far behind the others finds its block gone and reads it again; memory stays at the cache's
// bound whatever the files' sizes. Unpositioned reads (FIFOs, devices) pass straight through:
// their bytes can be taken only once, so they are not shared.
//
// Safe to use from several threads. The file system below is called under one lock, except
// describe and readAt, which it must allow from several threads at once (fstat and pread do).
class SharedReading final : public FileSystem {
 public:
  static constexpr std::size_t kBlockSize = 16 * 1024;
  static constexpr std::size_t kBlocksKept = 64;

  explicit SharedReading(FileSystem& files, std::size_t blockSize = kBlockSize,
                         std::size_t blocksKept = kBlocksKept);

  DirectoryResult currentDirectory() override;
  ListResult listDirectory(const Text& path) override;
  OpenResult openReadOnly(const Text& path) override;
  OpenResult openKeyboard() override;
  FileFacts describe(FileHandle handle) override;
  FileError switchToRaw(FileHandle handle) override;
  ReadResult readAt(FileHandle handle, std::uint64_t position,
                    std::span<std::uint8_t> into) override;
  ReadResult readNext(FileHandle handle, std::span<std::uint8_t> into) override;
  WaitHandle waitHandle(FileHandle handle) const override;
  void close(FileHandle handle) noexcept override;

 private:
  struct Key {
    FileVersion version;
    std::uint64_t size = 0;
    std::uint64_t block = 0;
    auto operator<=>(const Key&) const = default;
  };
  struct Block {
    std::vector<std::uint8_t> bytes;
    bool ready = false;  // while false, one reader fills it and the others wait
    std::uint64_t lastUse = 0;
  };
  struct Taken {
    std::shared_ptr<const Block> block;
    FileError error = FileError::None;
  };

  Taken take(FileHandle handle, const Key& key, std::size_t length);
  Taken fill(FileHandle handle, const Key& key, std::size_t length,
             std::unique_lock<std::mutex>& lock);
  void keepWithinBound();

  FileSystem& files_;
  const std::size_t blockSize_;
  const std::size_t blocksKept_;
  std::mutex callsBelow_;
  std::mutex blocksLock_;
  std::condition_variable blockFilled_;
  std::map<Key, std::shared_ptr<Block>> blocks_;
  std::uint64_t uses_ = 0;
};

}  // namespace kovran
