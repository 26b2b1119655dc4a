#pragma once

#include <cstdint>
#include <optional>

#include "common/failure.h"
#include "common/text.h"
#include "serial/local/device_facts.h"

namespace kovran {

// What the explanation of one failure may draw on beside the failure itself.
struct ExplainContext {
  Text portLabel;   // "COM1", or the device's path when the port was given as one
  Text devicePath;  // what the port stands for
  Text fileName;    // the file of the attempt
  std::uint64_t bytesSent = 0;
  bool hungUp = false;  // the line hung up before the failure
  bool parityChecked = false;  // a parity error was a line fault too
};

// What the system tells about the device behind a refused open.
struct DeviceFindings {
  NodeFacts node;
  std::optional<LockHolder> holder;
  Text userName;
};

// For a device this user may not open: the group that may (with the command that joins it), or
// the owner alone where the group may not; empty when the owner is unknown. The explanation of
// a refused open and the port listing both word it so.
Text accessAdvice(const NodeFacts& node, const Text& userName);

// An open's errno that says the device is not there: no node, or a node without its device.
// Such an open is explained as "no such device", and a wait for the port goes on through it.
bool isMissingDevice(int error);

// One line naming the cause of a failure, for a user who asked: the device, the file, the
// errno behind it; the failure's words where nothing more is known.
Text explanationOf(const Failure& failure, const ExplainContext& context,
                   const DeviceFindings& findings);

// "NAME: the file was cut to N of M bytes while it was sent": a disk file that ended before
// the size it had at open.
Text cutFileExplanation(const Text& fileName, std::uint64_t sent, std::uint64_t sizeAtOpen);

// The bounded close gave up on a device that stopped reading.
Text discardedAtCloseExplanation(const Text& portLabel, std::uint64_t discarded);

// Gathers the findings a failure needs from the system, then explains it.
class FailureExplainer {
 public:
  explicit FailureExplainer(DeviceFacts& facts) : facts_(facts) {}
  Text explain(const Failure& failure, const ExplainContext& context);

 private:
  std::optional<LockHolder> holderOf(const FailureDetail& detail, const Text& path);

  DeviceFacts& facts_;
};

}  // namespace kovran
