#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

#include "common/text.h"

namespace kovran {

// What a name leads to, links followed, as the checks before a run need it.
struct NodeIdentity {
  enum class Kind { Missing, RegularFile, Directory, Fifo, CharacterDevice, Other };
  Kind kind = Kind::Missing;
  dev_t device = 0;  // where the node sits, with its inode
  ino_t inode = 0;
  dev_t number = 0;       // a device node's own number
  bool terminal = false;  // any tty: a serial port, a console, a pseudo-terminal
};

struct NamedNode {
  Text name;  // as the user gave it
  NodeIdentity node;
};

// Two ports that lead to one device, whatever their names: the second would only find the
// device locked by the first.
std::optional<Text> sameDeviceTwice(const std::vector<NamedNode>& ports);

// A report that would destroy what the run sends (one of its files), or go down a line to a
// device or onto a terminal.
std::optional<Text> reportRefusal(const NamedNode& report, const std::vector<NamedNode>& files,
                                  const std::vector<NamedNode>& ports);

}  // namespace kovran
