#include "serial/local/posix_device_facts.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "serial/local/small_file.h"

namespace kovran {

namespace {

Text groupName(gid_t gid) {
  if (const group* entry = ::getgrgid(gid)) return entry->gr_name;
  return std::to_string(gid);
}

Text ownerName(uid_t uid) {
  if (const passwd* entry = ::getpwuid(uid)) return entry->pw_name;
  return std::to_string(uid);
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
  std::optional<int> pid = lockHolderPid(*table, major(info.st_dev), minor(info.st_dev),
                                         static_cast<unsigned long>(info.st_ino));
  if (!pid) return std::nullopt;
  return LockHolder{*pid, commandOf(*pid)};
}

Text PosixDeviceFacts::commandOf(int pid) {
  std::optional<Text> command = readWholeFile(procRoot_ + "/" + std::to_string(pid) + "/comm");
  return command ? firstLine(*command) : Text();
}

Text PosixDeviceFacts::userName() { return ownerName(::geteuid()); }

}  // namespace kovran
