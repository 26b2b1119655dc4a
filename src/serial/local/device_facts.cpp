#include "serial/local/device_facts.h"

#include <cstdio>
#include <sstream>
#include <string>

namespace kovran {

namespace {

// "00:05:1234": the kernel writes major and minor in hexadecimal, the inode in decimal.
bool sameFile(const std::string& field, unsigned major, unsigned minor, unsigned long inode) {
  unsigned fieldMajor = 0;
  unsigned fieldMinor = 0;
  unsigned long fieldInode = 0;
  if (std::sscanf(field.c_str(), "%x:%x:%lu", &fieldMajor, &fieldMinor, &fieldInode) != 3) {
    return false;
  }
  return fieldMajor == major && fieldMinor == minor && fieldInode == inode;
}

}  // namespace

// A line reads "1: FLOCK  ADVISORY  WRITE 4242 00:05:1234 0 EOF"; waiters carry "->" after
// the number and hold nothing.
std::optional<int> lockHolderPid(std::string_view lockTable, unsigned major, unsigned minor,
                                 unsigned long inode) {
  std::istringstream lines{std::string(lockTable)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string number, type, mode, access, file;
    int pid = 0;
    if (!(fields >> number >> type) || type == "->") continue;
    if (!(fields >> mode >> access >> pid >> file)) continue;
    if (sameFile(file, major, minor, inode)) return pid;
  }
  return std::nullopt;
}

}  // namespace kovran
