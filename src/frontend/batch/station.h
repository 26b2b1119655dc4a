#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "common/text.h"
#include "frontend/batch/batch_run.h"

namespace kovran {

class Alarm;
class Clock;
class PortPresence;
class ReportStream;
class Waiter;

struct StationPlan {
  Text watched;                    // the port as the waiting line names it: a path, an address
  bool wait = false;               // a port not there yet is waited for
  std::optional<int> waitSeconds;  // for this long at most; none: until stopped
  int retries = 0;                 // sends again after the line failed, at most this often
  bool repeat = false;             // after each pass, the next device in the port's place
};

struct StationPlatform {
  PortPresence& presence;
  Waiter& waiter;
  Clock& clock;
  Alarm& alarm;
  ReportStream& report;
  Clock& wallClock;  // for when each pass started and ended
};

// One pass: the run's files sent to one device, and how many sends it took.
struct PassRecord {
  PortOutcome outcome;
  int attempts = 0;
  std::int64_t startMs = 0;  // on the station's clock
  std::int64_t endMs = 0;
};

// One send of every file. Told so, a port that is not there ends it quietly, with portAbsent.
using PortAttempt = std::function<PortOutcome(bool quietWhenAbsent)>;
using PassEnded = std::function<void(const PassRecord&)>;

// The port's passes: wait for the port where asked, send, send again after a line failure
// while retries are left, and with repeat wait for the device to go and the next to come. The
// outcome is the last pass's, with the counts of every pass; a signal ends any wait.
PortOutcome runStation(const StationPlan& plan, StationPlatform& platform,
                       const PortAttempt& attempt, const PassEnded& passEnded);

// "COM1: 3 passes (1 failed), 4 sends", for the end of a station's run.
Text passCounts(const Text& label, const PortOutcome& outcome);

// Between tries of a port that is not there: half a second, doubling up to a few seconds.
int nextBackoffMs(int lastMs);

}  // namespace kovran
