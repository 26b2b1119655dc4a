/*
 * Serves file operations from a map of nodes keyed by full path, with a second map of open handles
 * that hold only a path and a raw flag. Tests build the tree and plant faults first; the code
 * under test then opens a path, gets a handle, and each later call goes from handle to path to
 * node. Content, read position and fault counts live in the node, so handles on one path share
 * them and they outlast a close. Both kinds of read check for a planted fault before copying bytes
 * through one common routine.
 */
#include "fake_file_system.h"

#include <algorithm>
#include <stdexcept>

namespace kovran {

namespace {

// Expects an absolute path: "/a/b" gives "/a", while "/a" gives "/", not an empty string. The root
// is its own parent, which is what ends the upward walks.
Text parentOf(const Text& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == 0 ? Text("/") : path.substr(0, slash);
}

Text nameOf(const Text& path) { return path.substr(path.find_last_of('/') + 1); }

}  // namespace

// The root goes into nodes_ but not into creationOrder_, otherwise listing "/" would return the
// root as its own child with an empty name.
FakeFileSystem::FakeFileSystem() { nodes_["/"].kind = FileKind::Directory; }

void FakeFileSystem::addDirectory(const Text& path) { add(path, FileKind::Directory); }

void FakeFileSystem::addFile(const Text& path, const Bytes& content) {
  Node& file = add(path, FileKind::RegularFile);
  file.content = content;
  ++file.changes;
}

void FakeFileSystem::addFile(const Text& path, const Text& content) {
  addFile(path, Bytes(content.begin(), content.end()));
}

void FakeFileSystem::addLargeFile(const Text& path, std::uint64_t size) {
  add(path, FileKind::RegularFile).largeSize = size;
}

void FakeFileSystem::addDevice(const Text& path, const Bytes& data) {
  add(path, FileKind::CharacterDevice).content = data;
}

// The path must have been added before, or node() throws. The raised change count lets describe()
// show that the file differs even when its size is the same.
void FakeFileSystem::setContent(const Text& path, const Bytes& content) {
  Node& file = node(path);
  file.content = content;
  ++file.changes;
}

void FakeFileSystem::setCurrentDirectory(const Text& path) { currentDirectory_ = path; }
void FakeFileSystem::loseCurrentDirectory() { currentDirectory_.reset(); }
void FakeFileSystem::failOpen(const Text& path, FileError error) { node(path).openFault = error; }
void FakeFileSystem::failListing(const Text& path, FileError error) {
  node(path).listingFault = error;
}
// The number counts from the path's first read, not from this call, and goes on across handles.
void FakeFileSystem::failRead(const Text& path, FileError error, int readNumber) {
  node(path).readFaults[readNumber] = error;
}
void FakeFileSystem::refuseRaw(const Text& path) { node(path).refusesRaw = true; }
void FakeFileSystem::holdData(const Text& path, int reads) { node(path).heldReads = reads; }
void FakeFileSystem::failKeyboard(FileError error) { keyboardFault_ = error; }

bool FakeFileSystem::isOpen(const Text& path) const {
  return std::any_of(handles_.begin(), handles_.end(),
                     [&](const auto& entry) { return entry.second.path == path; });
}

bool FakeFileSystem::isRaw(const Text& path) const {
  return std::any_of(handles_.begin(), handles_.end(), [&](const auto& entry) {
    return entry.second.path == path && entry.second.raw;
  });
}

DirectoryResult FakeFileSystem::currentDirectory() {
  if (!currentDirectory_) return {{}, FileError::NotFound};
  return {*currentDirectory_, FileError::None};
}

// Gives direct children only, in the order they were added and not sorted. A planted fault wins
// over the check of the kind.
ListResult FakeFileSystem::listDirectory(const Text& path) {
  const Node* directory = find(path);
  if (!directory) return {{}, missingReason(path)};
  if (directory->listingFault) return {{}, *directory->listingFault};
  if (directory->kind != FileKind::Directory) return {{}, FileError::NotADirectory};
  ListResult result;
  for (const Text& child : creationOrder_) {
    if (parentOf(child) == path) result.names.push_back(nameOf(child));
  }
  return result;
}

// The attempt is recorded before any check, so openedPaths_ also holds opens that failed.
OpenResult FakeFileSystem::openReadOnly(const Text& path) {
  openedPaths_.push_back(path);
  const Node* file = find(path);
  if (!file) return {-1, missingReason(path)};
  if (file->openFault) return {-1, *file->openFault};
  handles_[nextHandle_] = Handle{path};
  return {nextHandle_++, FileError::None};
}

// The handle's empty path names no node, so describing, reading or switching it to raw throws
// logic_error.
OpenResult FakeFileSystem::openKeyboard() {
  if (keyboardFault_) return {-1, *keyboardFault_};
  ++keyboardOpens_;
  handles_[nextHandle_] = Handle{};
  return {nextHandle_++, FileError::None};
}

FileFacts FakeFileSystem::describe(FileHandle handle) {
  const Node& file = node(handles_.at(handle).path);
  if (file.kind != FileKind::RegularFile) return {file.kind, 0};
  // Paths are never removed, so the index in creationOrder_ is a stable file identity: after
  // adding only "/a/b", "/a" has 0 and "/a/b" has 1.
  auto inode = static_cast<std::uint64_t>(
      std::find(creationOrder_.begin(), creationOrder_.end(), handles_.at(handle).path) - creationOrder_.begin());
  return {file.kind, sizeOf(file), {1, inode, file.changes}};
}

FileError FakeFileSystem::switchToRaw(FileHandle handle) {
  Handle& open = handles_.at(handle);
  if (node(open.path).refusesRaw) return FileError::Other;
  open.raw = true;
  return FileError::None;
}

ReadResult FakeFileSystem::readAt(FileHandle handle, std::uint64_t position,
                                  std::span<std::uint8_t> into) {
  Node& file = node(handles_.at(handle).path);
  if (file.kind != FileKind::RegularFile) throw std::logic_error("positioned read of a device");
  if (std::optional<FileError> fault = readFault(file)) return {0, *fault};
  return deliver(file, position, into);
}

ReadResult FakeFileSystem::readNext(FileHandle handle, std::span<std::uint8_t> into) {
  Node& device = node(handles_.at(handle).path);
  // A held read counts in readsMade_ but not in the node's own count, so it uses up no fault
  // number. With two held reads and a fault on read 1, the third call is the one that fails.
  if (device.heldReads > 0) {
    --device.heldReads;
    ++readsMade_;
    return {0, FileError::None, true};
  }
  // A fault leaves the consumed position alone, so the next read gets the bytes this one would
  // have had.
  if (std::optional<FileError> fault = readFault(device)) return {0, *fault};
  ReadResult result = deliver(device, device.consumed, into);
  device.consumed += result.count;
  return result;
}

void FakeFileSystem::close(FileHandle handle) noexcept { handles_.erase(handle); }

// Parents are added first, so "/a/b" enters creationOrder_ after "/a". Adding a path again keeps
// its node and its place in the order and changes only the kind. The returned reference stays
// valid because map nodes do not move.
FakeFileSystem::Node& FakeFileSystem::add(const Text& path, FileKind kind) {
  Text parent = parentOf(path);
  if (!find(parent)) addDirectory(parent);
  if (!find(path)) creationOrder_.push_back(path);
  Node& added = nodes_[path];
  added.kind = kind;
  return added;
}

FakeFileSystem::Node& FakeFileSystem::node(const Text& path) {
  auto found = nodes_.find(path);
  if (found == nodes_.end()) throw std::logic_error("no such fake path: " + path);
  return found->second;
}

const FakeFileSystem::Node* FakeFileSystem::find(const Text& path) const {
  auto found = nodes_.find(path);
  return found == nodes_.end() ? nullptr : &found->second;
}

// The reason the system would give for a path that names nothing.
FileError FakeFileSystem::missingReason(const Text& path) const {
  // Climbs until something that is not a directory blocks the way: with a regular file "/a", the
  // path "/a/b/c" passes the absent "/a/b" and gives NotADirectory.
  for (Text parent = parentOf(path); parent != "/"; parent = parentOf(parent)) {
    const Node* above = find(parent);
    if (above && above->kind != FileKind::Directory) return FileError::NotADirectory;
  }
  return FileError::NotFound;
}

std::optional<FileError> FakeFileSystem::readFault(Node& file) {
  ++readsMade_;
  // Counting up before the lookup makes the first read number 1. The count never goes back, so
  // each planted fault fires once.
  auto fault = file.readFaults.find(++file.reads);
  if (fault == file.readFaults.end()) return std::nullopt;
  deliveredCounts_.push_back(0);
  return fault->second;
}

std::uint64_t FakeFileSystem::sizeOf(const Node& file) {
  return file.largeSize ? *file.largeSize : file.content.size();
}

ReadResult FakeFileSystem::deliver(Node& file, std::uint64_t from, std::span<std::uint8_t> into) {
  std::uint64_t size = sizeOf(file);
  // The comparison keeps the unsigned subtraction from wrapping when a file has shrunk below the
  // position. With size 10, position 8 and room for 4, two bytes are delivered; at or past the
  // end, zero without an error.
  std::uint64_t left = from < size ? size - from : 0;
  auto count = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), left));
  for (std::size_t index = 0; index < count; ++index) {
    // Position 2^32 gives 123 and position 0 gives 0, so an offset cut to 32 bits shows up in the
    // data.
    into[index] = file.largeSize ? static_cast<std::uint8_t>((from + index) % 251)
                                 : file.content[static_cast<std::size_t>(from) + index];
  }
  deliveredCounts_.push_back(count);
  return {count, FileError::None};
}

}  // namespace kovran
