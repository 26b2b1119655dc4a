#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Where a record of one device may be kept. A shared place is a folder every user's run may
// write (the lock folder): its record is left writable for the next run of any user, and the
// folder is never made. A private one (the runtime folder) is made when missing.
struct RecordPlace {
  std::string path;
  bool shared = false;
};

// The lock folder first, so that a run of any user, root's too, finds what another user's killed
// run left lowered; then the runtime folder, where the lock folder cannot be written.
std::vector<RecordPlace> tuningRecordPlaces(const std::string& lockFolder,
                                            const std::string& runtimeFolder, dev_t device);

// A file per device, kept from before the tuning is lowered until it is put back: a run killed
// in between leaves it for the next run on the device. Written and dropped only while the
// device lock is held.
class TuningRecord {
 public:
  explicit TuningRecord(std::vector<RecordPlace> places);

  // What a run left, from the first place that holds a record.
  std::optional<RecordedTuning> read();
  // Names this process as the owner, in the first place that takes the record; false when
  // none does.
  bool keep(const SavedTuning& saved);
  // Removes what read() found and what keep() wrote.
  void drop();

 private:
  std::vector<RecordPlace> places_;
  std::optional<std::size_t> found_;
  std::optional<std::size_t> kept_;
};

// The driver settings lowered for one request per byte while the port is open: the receive
// trigger and the low-latency flag. What a run that is gone left lowered is put back first,
// so that its values, not the lowered ones, are the port's own. Nothing is lowered where no
// record can be kept: a killed run would leave it lowered for good.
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
