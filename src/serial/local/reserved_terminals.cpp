/*
 * Decides whether a device number belongs to a terminal this process uses or to a system console.
 * terminalRefusal tests the process's own terminals first, so a device that is both is reported as
 * OwnTerminal. The answer is worked out anew on each call from /proc, the standard descriptors and
 * the tty class directory; a source that cannot be read counts as no match.
 */
#include "serial/local/reserved_terminals.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <vector>

#include "serial/local/device_node.h"
#include "serial/local/small_file.h"

namespace kovran {

namespace {

constexpr unsigned kTtyMajor = 5;             // /dev/tty 5:0, /dev/console 5:1
constexpr unsigned kVirtualConsoleMajor = 4;  // /dev/tty0 to /dev/tty63
constexpr unsigned kLastVirtualConsole = 63;

// The seventh field of /proc/self/stat; 0 without one.
dev_t controllingTerminal() {
  std::optional<std::string> stat = readWholeFile("/proc/self/stat");
  // The process name stands in parentheses and may itself hold blanks or a ')', so the fields are
  // counted from the last one: "7 (a b) c) S 1 7 7 34816" gives 34816 as the fifth word after it.
  std::size_t afterName = stat ? stat->rfind(')') : std::string::npos;
  if (afterName == std::string::npos) return 0;
  // state, parent, group, session, terminal
  std::vector<std::string_view> fields = wordsOf(std::string_view(*stat).substr(afterName + 1));
  if (fields.size() < 5) return 0;
  std::optional<unsigned long> terminal = wholeNumber<unsigned long>(fields[4]);
  return terminal ? static_cast<dev_t>(*terminal) : 0;
}

bool isStandardStreamTerminal(dev_t device) {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    struct stat info {};
    if (::isatty(fd) && ::fstat(fd, &info) == 0 && info.st_rdev == device) return true;
  }
  return false;
}

bool isOwnTerminal(dev_t device) {
  if (device == makedev(kTtyMajor, 0)) return true;
  dev_t controlling = controllingTerminal();
  // Without a controlling terminal the number is 0, which must not match a device number of 0.
  return (controlling != 0 && device == controlling) || isStandardStreamTerminal(device);
}

bool isActiveConsole(dev_t device, const std::string& ttyClassRoot) {
  std::optional<std::string> active = readSmallFile(ttyClassRoot + "/console/active");
  if (!active) return false;
  for (std::string_view name : wordsOf(*active)) {
    std::optional<std::string> number =
        readSmallFile(ttyClassRoot + "/" + std::string(name) + "/dev");
    // A name whose dev attribute cannot be read is passed over and the search goes on.
    if (number && deviceNumberOf(*number) == device) return true;
  }
  return false;
}

bool isSystemConsole(dev_t device, const std::string& ttyClassRoot) {
  if (device == makedev(kTtyMajor, 1)) return true;
  if (major(device) == kVirtualConsoleMajor && minor(device) <= kLastVirtualConsole) return true;
  return isActiveConsole(device, ttyClassRoot);
}

}  // namespace

DeviceRefusal terminalRefusal(dev_t device, const std::string& ttyClassRoot) {
  if (isOwnTerminal(device)) return DeviceRefusal::OwnTerminal;
  if (isSystemConsole(device, ttyClassRoot)) return DeviceRefusal::SystemConsole;
  return DeviceRefusal::None;
}

}  // namespace kovran
