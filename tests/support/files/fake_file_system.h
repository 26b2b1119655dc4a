#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "transfer/file_system.h"

namespace kovran {

using Bytes = std::vector<std::uint8_t>;

// An in-memory file tree behind the FileSystem interface. Paths are absolute and "/" separated;
// parent directories are made as needed. Faults are injected per path; every read is counted.
class FakeFileSystem final : public FileSystem {
 public:
  FakeFileSystem();

  void addDirectory(const Text& path);
  void addFile(const Text& path, const Bytes& content);
  void addFile(const Text& path, const Text& content);
  // A file of that size, kept nowhere: its byte at position p is p % 251, which tells positions
  // 2^32 apart from each other.
  void addLargeFile(const Text& path, std::uint64_t size);
  // A character device: reads take its data in order, unpositioned.
  void addDevice(const Text& path, const Bytes& data);
  // Changes a file's content, even while it is open (truncation, growth).
  void setContent(const Text& path, const Bytes& content);

  void setCurrentDirectory(const Text& path);
  void loseCurrentDirectory();
  void failOpen(const Text& path, FileError error);
  void failListing(const Text& path, FileError error);
  // The readNumber-th read (counted from 1) of that path fails.
  void failRead(const Text& path, FileError error, int readNumber = 1);
  void refuseRaw(const Text& path);
  // The next `reads` unpositioned reads of that path find nothing there yet.
  void holdData(const Text& path, int reads);
  void failKeyboard(FileError error);

  int readsMade() const { return readsMade_; }
  const std::vector<std::size_t>& deliveredCounts() const { return deliveredCounts_; }
  const std::vector<Text>& openedPaths() const { return openedPaths_; }
  bool isOpen(const Text& path) const;
  int openHandles() const { return static_cast<int>(handles_.size()); }
  bool isRaw(const Text& path) const;
  int keyboardOpens() const { return keyboardOpens_; }

  DirectoryResult currentDirectory() override;
  ListResult listDirectory(const Text& path) override;
  OpenResult openReadOnly(const Text& path) override;
  OpenResult openKeyboard() override;
  FileFacts describe(FileHandle handle) override;
  FileError switchToRaw(FileHandle handle) override;
  ReadResult readAt(FileHandle handle, std::uint64_t position,
                    std::span<std::uint8_t> into) override;
  ReadResult readNext(FileHandle handle, std::span<std::uint8_t> into) override;
  // fd -1, so a real wait would never wake; tests wait through a fake.
  WaitHandle waitHandle(FileHandle) const override { return {-1, 0}; }
  void close(FileHandle handle) noexcept override;

 private:
  struct Node {
    FileKind kind = FileKind::RegularFile;
    Bytes content;
    std::optional<std::uint64_t> largeSize;  // a file of addLargeFile, which has no content
    std::size_t consumed = 0;  // of a device's data
    int reads = 0;
    std::optional<FileError> openFault;
    std::optional<FileError> listingFault;
    std::map<int, FileError> readFaults;
    bool refusesRaw = false;
    int heldReads = 0;
    std::int64_t changes = 0;  // stands for the time it was last written
  };
  struct Handle {
    Text path;  // empty for the keyboard
    bool raw = false;
  };

  Node& add(const Text& path, FileKind kind);
  Node& node(const Text& path);
  const Node* find(const Text& path) const;
  FileError missingReason(const Text& path) const;
  std::optional<FileError> readFault(Node& file);
  ReadResult deliver(Node& file, std::uint64_t from, std::span<std::uint8_t> into);
  static std::uint64_t sizeOf(const Node& file);

  std::map<Text, Node> nodes_;
  std::vector<Text> creationOrder_;
  std::map<FileHandle, Handle> handles_;
  FileHandle nextHandle_ = 3;
  std::optional<Text> currentDirectory_ = Text("/");
  std::optional<FileError> keyboardFault_;
  int keyboardOpens_ = 0;
  int readsMade_ = 0;
  std::vector<std::size_t> deliveredCounts_;
  std::vector<Text> openedPaths_;
};

}  // namespace kovran
