#pragma once

#include <optional>
#include <string_view>

#include "common/failure.h"
#include "common/text.h"

namespace kovran {

// What the system tells about a device node without opening it.
struct NodeFacts {
  bool exists = false;
  Text ownerUser;
  Text ownerGroup;
  bool groupMayReadWrite = false;
  bool weMayReadWrite = false;  // this process, by the node's permissions
  bool characterDevice = false;
  unsigned deviceMajor = 0;  // of a character device
};

struct LockHolder {
  int pid = 0;
  Text command;  // empty when the process is gone or hidden
};

class DeviceFacts {
 public:
  virtual ~DeviceFacts() = default;
  virtual NodeFacts node(const Text& path) = 0;
  // The process holding a lock on the node, where the system's lock table tells.
  virtual std::optional<LockHolder> lockHolder(const Text& path) = 0;
  // What the process runs, empty when it is gone or hidden; for a holder a lock file names.
  virtual Text commandOf(int pid) = 0;
  // Whether the program refuses the node as a terminal of the user or the system.
  virtual DeviceRefusal refusal(const Text& path) = 0;
  // Who holds the port as taking it would find: a lock on the node, the lock on its device
  // number, or a live owner of its LCK.. file.
  virtual std::optional<LockHolder> portHolder(const Text& path) = 0;
  virtual Text userName() = 0;
};

// The pid of the first granted lock on the file (major:minor of its file system, inode) in the
// text of a Linux lock table.
std::optional<int> lockHolderPid(std::string_view lockTable, unsigned major, unsigned minor,
                                 unsigned long inode);

}  // namespace kovran
