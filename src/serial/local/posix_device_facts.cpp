/*
 * Answers questions about a device node from the live system: who owns it, whether this process
 * may use it and which process holds it. Nothing is kept between calls, so two answers in a row
 * may differ. portHolder() builds on the rest: it runs lockHolder() on the node, then on the
 * per-device lock file, and last reads the pid in the name lock file. Failed look-ups do not throw
 * here: owner names fall back to numbers, other answers to empty or default values.
 */
#include "serial/local/posix_device_facts.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "serial/local/device_locks.h"
#include "serial/local/device_node.h"
#include "serial/local/reserved_terminals.h"
#include "serial/local/small_file.h"

namespace kovran {

namespace {

// Growing fourfold from 1024 bytes reaches exactly this size after five steps; an entry that still
// does not fit counts as not found.
constexpr std::size_t kMostEntryBytes = 1u << 20;

// The reentrant look-ups: ports' threads ask at once, and getgrgid's one shared entry would
// give one thread another's name or a half-written one. A buffer too small is grown.
template <typename Entry, typename Id, typename LookUp>
std::optional<Text> nameFromDatabase(Id id, LookUp lookUp, char* Entry::*name) {
  std::vector<char> buffer(1024);
  for (;;) {
    Entry entry{};
    Entry* found = nullptr;
    int error = lookUp(id, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < kMostEntryBytes) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (error != 0 || found == nullptr) return std::nullopt;
    // The entry's strings lie inside buffer, so the name must be copied out before it goes.
    return Text(found->*name);
  }
}

Text groupName(gid_t gid) {
  return nameFromDatabase<group>(gid, ::getgrgid_r, &group::gr_name).value_or(std::to_string(gid));
}

Text ownerName(uid_t uid) {
  return nameFromDatabase<passwd>(uid, ::getpwuid_r, &passwd::pw_name)
      .value_or(std::to_string(uid));
}

Text firstLine(const Text& text) { return text.substr(0, text.find('\n')); }

}  // namespace

NodeFacts PosixDeviceFacts::node(const Text& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  NodeFacts facts;
  facts.exists = true;
  facts.ownerUser = ownerName(info.st_uid);
  facts.ownerGroup = groupName(info.st_gid);
  // Both bits must be set: mode 0660 passes, 0640 does not.
  facts.groupMayReadWrite = (info.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
  // access asks the permissions alone; nothing is opened.
  facts.weMayReadWrite = ::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0;
  facts.characterDevice = S_ISCHR(info.st_mode);
  if (facts.characterDevice) facts.deviceMajor = major(info.st_rdev);
  return facts;
}

std::optional<LockHolder> PosixDeviceFacts::lockHolder(const Text& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  std::optional<Text> table = readWholeFile(procRoot_ + "/locks");
  if (!table) return std::nullopt;
  // The lock table names a file by the file system it lies on and its inode, hence st_dev here and
  // not st_rdev, the device a node stands for.
  std::optional<int> pid = lockHolderPid(*table, major(info.st_dev), minor(info.st_dev),
                                         static_cast<unsigned long>(info.st_ino));
  if (!pid) return std::nullopt;
  // The process may end after the table was read; the pid is then still given, with an empty
  // command.
  return LockHolder{*pid, commandOf(*pid)};
}

Text PosixDeviceFacts::commandOf(int pid) {
  std::optional<Text> command = readWholeFile(procRoot_ + "/" + std::to_string(pid) + "/comm");
  return command ? firstLine(*command) : Text();
}

Text PosixDeviceFacts::userName() { return ownerName(::geteuid()); }

DeviceRefusal PosixDeviceFacts::refusal(const Text& path) {
  struct stat info {};
  // None also covers a missing path or one that is no character device, so it does not prove a
  // usable port.
  if (::stat(path.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) return DeviceRefusal::None;
  return terminalRefusal(info.st_rdev, ttyClass_);
}

std::optional<LockHolder> PosixDeviceFacts::portHolder(const Text& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) return std::nullopt;
  if (std::optional<LockHolder> holder = lockHolder(path)) return holder;
  // Named by device number, so that two nodes of one device lead to the same lock file.
  Text deviceLock = lockFolder_ + "/kovran-dev-" + deviceNumberName(info.st_rdev);
  if (std::optional<LockHolder> holder = lockHolder(deviceLock)) return holder;
  return nameLockOwner(path);
}

// A file whose process is gone is stale: taking the port would remove it.
std::optional<LockHolder> PosixDeviceFacts::nameLockOwner(const Text& path) {
  Text nameLock = lockFolder_ + "/LCK.." + lockFileName(resolvedDevicePath(path));
  std::optional<std::string> text = readSmallFile(nameLock);
  std::optional<int> pid = text ? lockFileOwner(*text) : std::nullopt;
  if (!pid || !processAlive(*pid)) return std::nullopt;
  return LockHolder{*pid, commandOf(*pid)};
}

}  // namespace kovran
