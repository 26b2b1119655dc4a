#include "serial/local/device_facts.h"

#include <cstdio>
#include <string>
#include <vector>

#include "serial/local/small_file.h"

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
  for (std::string_view line : linesOf(lockTable)) {
    std::vector<std::string_view> fields = wordsOf(line);
    // number, type, mode, access, pid, file
    if (fields.size() < 6 || fields[1] == "->") continue;
    std::optional<int> pid = wholeNumber<int>(fields[4]);
    if (pid && sameFile(std::string(fields[5]), major, minor, inode)) return pid;
  }
  return std::nullopt;
}

}  // namespace kovran
