#include "transfer/shared_reading.h"

#include <algorithm>

namespace kovran {

SharedReading::SharedReading(FileSystem& files, std::size_t blockSize, std::size_t blocksKept)
    : files_(files), blockSize_(blockSize), blocksKept_(blocksKept) {}

DirectoryResult SharedReading::currentDirectory() {
  std::lock_guard lock(callsBelow_);
  return files_.currentDirectory();
}

ListResult SharedReading::listDirectory(const Text& path) {
  std::lock_guard lock(callsBelow_);
  return files_.listDirectory(path);
}

OpenResult SharedReading::openReadOnly(const Text& path) {
  std::lock_guard lock(callsBelow_);
  return files_.openReadOnly(path);
}

OpenResult SharedReading::openKeyboard() {
  std::lock_guard lock(callsBelow_);
  return files_.openKeyboard();
}

FileFacts SharedReading::describe(FileHandle handle) { return files_.describe(handle); }

FileError SharedReading::switchToRaw(FileHandle handle) {
  std::lock_guard lock(callsBelow_);
  return files_.switchToRaw(handle);
}

ReadResult SharedReading::readNext(FileHandle handle, std::span<std::uint8_t> into) {
  std::lock_guard lock(callsBelow_);
  return files_.readNext(handle, into);
}

WaitHandle SharedReading::waitHandle(FileHandle handle) const { return files_.waitHandle(handle); }

void SharedReading::close(FileHandle handle) noexcept {
  std::lock_guard lock(callsBelow_);
  files_.close(handle);
}

// The version and size are taken at every read, so a file written or cut since a block was read
// is read afresh: nothing past a cut is handed out, as without the cache.
ReadResult SharedReading::readAt(FileHandle handle, std::uint64_t position,
                                 std::span<std::uint8_t> into) {
  FileFacts facts = files_.describe(handle);
  // A size of 0 says nothing (files of the system's own): such a file is read as it is.
  if (facts.kind != FileKind::RegularFile || facts.size == 0) {
    return files_.readAt(handle, position, into);
  }
  std::size_t copied = 0;
  while (copied < into.size() && position + copied < facts.size) {
    std::uint64_t at = position + copied;
    std::uint64_t start = at - at % blockSize_;
    auto length = static_cast<std::size_t>(std::min<std::uint64_t>(blockSize_, facts.size - start));
    Taken taken = take(handle, {facts.version, facts.size, start / blockSize_}, length);
    // The bytes before a failed read go first; the read that follows meets the failure.
    if (taken.error != FileError::None) return copied > 0 ? ReadResult{copied} : ReadResult{0, taken.error};
    const std::vector<std::uint8_t>& bytes = taken.block->bytes;
    auto offset = static_cast<std::size_t>(at - start);
    if (offset >= bytes.size()) break;
    std::size_t count = std::min(bytes.size() - offset, into.size() - copied);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), count,
                into.begin() + static_cast<std::ptrdiff_t>(copied));
    copied += count;
    if (bytes.size() < length) break;  // cut while it was read
  }
  return {copied};
}

SharedReading::Taken SharedReading::take(FileHandle handle, const Key& key, std::size_t length) {
  std::unique_lock lock(blocksLock_);
  for (;;) {
    auto found = blocks_.find(key);
    if (found == blocks_.end()) return fill(handle, key, length, lock);
    if (found->second->ready) {
      found->second->lastUse = ++uses_;
      return {found->second};
    }
    blockFilled_.wait(lock);
  }
}

// One reader fills a block while the others that want it wait; the disk is read outside the
// lock so that readers of other blocks go on. A failed or short read is kept by nobody.
SharedReading::Taken SharedReading::fill(FileHandle handle, const Key& key, std::size_t length,
                                         std::unique_lock<std::mutex>& lock) {
  auto block = std::make_shared<Block>();
  blocks_.emplace(key, block);
  keepWithinBound();
  lock.unlock();
  block->bytes.resize(length);
  ReadResult read = files_.readAt(handle, key.block * blockSize_, block->bytes);
  lock.lock();
  bool whole = read.error == FileError::None && read.count == length;
  if (whole) {
    block->ready = true;
    block->lastUse = ++uses_;
  } else {
    blocks_.erase(key);
    block->bytes.resize(read.error == FileError::None ? std::min(read.count, length) : 0);
  }
  blockFilled_.notify_all();
  if (read.error != FileError::None) return {nullptr, read.error};
  return {block};
}

// Drops the blocks used longest ago; blocks being filled stay. A reader still copying out of a
// dropped block holds it until it is done.
void SharedReading::keepWithinBound() {
  while (blocks_.size() > blocksKept_) {
    auto oldest = blocks_.end();
    for (auto each = blocks_.begin(); each != blocks_.end(); ++each) {
      if (each->second->ready && (oldest == blocks_.end() || each->second->lastUse < oldest->second->lastUse)) {
        oldest = each;
      }
    }
    if (oldest == blocks_.end()) return;
    blocks_.erase(oldest);
  }
}

}  // namespace kovran
