/*
 * Decides what each COM port stands for and opens it. The table is filled from the environment;
 * take() parses one entry and hands it to the network or the local opener, or throws with the
 * reason when the entry is refused.
 */
#include "serial/port_choice.h"

#include <cstdlib>
#include <variant>

#include "common/failure.h"
#include "serial/network/network_port.h"

namespace kovran {

std::string comVariableName(int index) { return "KOVRAN_COM" + std::to_string(index + 1); }

ComTable comTableFromEnvironment() {
  ComTable table;
  for (int index = 0; index < SerialPorts::kCount; ++index) {
    const char* named = std::getenv(comVariableName(index).c_str());
    bool set = named != nullptr && *named != '\0';
    // The index counts from 0, so COM1, whose variable is KOVRAN_COM1, falls back to /dev/ttyS0.
    table[static_cast<std::size_t>(index)] = set ? named : "/dev/ttyS" + std::to_string(index);
  }
  return table;
}

std::unique_ptr<SerialPort> PosixSerialPorts::take(int index) {
  const Text& named = table_[static_cast<std::size_t>(index)];
  std::variant<PortDescription, PortRefusal> parsed = parsePortDescription(named);
  if (const PortRefusal* refusal = std::get_if<PortRefusal>(&parsed)) {
    throw Failure::ordinary(ErrorNumber::DeviceUnavailable)
        .withDetail(
            {FailureSubject::Device, 0, named, {}, DeviceRefusal::None, 0, refusal->reason});
  }
  const PortDescription& description = std::get<PortDescription>(parsed);
  if (description.onNetwork()) return openNetworkPort(description);
  return openLocalPort(description.path, roots_);
}

}  // namespace kovran
