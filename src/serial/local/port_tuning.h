#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "serial/local/receive_trigger.h"

namespace kovran {

// What a run changed on the driver while it had the port, as it was before.
struct SavedTuning {
  std::optional<std::string> triggerLevel;  // rx_trig_bytes before it went to 1
  bool lowLatencyWasOff = false;            // the low-latency flag was switched on

  bool empty() const { return !triggerLevel && !lowLatencyWasOff; }
  friend bool operator==(const SavedTuning&, const SavedTuning&) = default;
};

struct RecordedTuning {
  int ownerPid = 0;
  SavedTuning saved;
  friend bool operator==(const RecordedTuning&, const RecordedTuning&) = default;
};

std::string tuningRecordText(const RecordedTuning& record);
// None when the text is not a whole record.
std::optional<RecordedTuning> parseTuningRecord(std::string_view text);

// /run/kovran where this process may write it, else $XDG_RUNTIME_DIR/kovran; empty when
// neither. A reboot clears both, and with them records of values the boot has reset.
std::string systemRuntimeFolder();

// A file per device in the runtime folder, kept from before the tuning is lowered until it is
// put back: a run killed in between leaves it for the next run on the device.
class TuningRecord {
 public:
  // An empty folder keeps nothing.
  TuningRecord(std::string folder, dev_t device);

  std::optional<RecordedTuning> read() const;
  // Names this process as the owner.
  void keep(const SavedTuning& saved) const;
  void drop() const;

 private:
  std::string folder_;
  std::string path_;
};

// The driver settings lowered for one request per byte while the port is open: the receive
// trigger and the low-latency flag. What a run that is gone left lowered is put back first,
// so that its values, not the lowered ones, are the port's own.
class PortTuning {
 public:
  PortTuning(int fd, ReceiveTrigger trigger, TuningRecord record);
  // Puts the values back; the port must still be open, as a driver may refuse on a closed one.
  ~PortTuning();
  PortTuning(const PortTuning&) = delete;
  PortTuning& operator=(const PortTuning&) = delete;

 private:
  SavedTuning whatToLower() const;
  void lower() const;
  void putBack(const SavedTuning& saved) const;

  int fd_;
  ReceiveTrigger trigger_;
  TuningRecord record_;
  SavedTuning saved_;
};

}  // namespace kovran
