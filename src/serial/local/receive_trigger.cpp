/*
 * Reads and writes one tty's receive trigger level through its sysfs attribute, whose path is
 * fixed at construction.
 */
#include "serial/local/receive_trigger.h"

#include <fcntl.h>

#include "serial/local/device_node.h"
#include "serial/local/small_file.h"

namespace kovran {

ReceiveTrigger::ReceiveTrigger(const std::string& ttyClassRoot, const std::string& devicePath)
    : attribute_(ttyClassRoot + "/" + ttyName(devicePath) + "/rx_trig_bytes") {}

std::optional<std::string> ReceiveTrigger::level() const {
  std::optional<std::string> text = readSmallFile(attribute_);
  if (!text || text->empty()) return std::nullopt;
  // "8\n" gives "8", which set() can later write back, adding the newline again.
  return text->substr(0, text->find('\n'));
}

// sysfs takes an attribute in one write.
bool ReceiveTrigger::set(const std::string& level) const {
  return writeSmallFile(attribute_, level + "\n", O_TRUNC);
}

}  // namespace kovran
