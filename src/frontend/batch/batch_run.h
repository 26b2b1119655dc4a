#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/port.h"
#include "common/text.h"

namespace kovran {

class Alarm;
class Clock;
class ContinueNotice;
class DeviceFacts;
class FileSystem;
class ReportStream;
class SerialPorts;
class Waiter;

// A batch run's exit statuses; a signal gives 128 and its number.
enum class BatchStatus : int {
  AllSent = 0,
  FileFailed = 1,
  PortFailed = 3,
  LineFailed = 4,
  NoRequest = 5,
};

struct BatchPlan {
  PortName port = kFirstPort;  // the COMn the transfer opens
  Text portLabel = "COM1";     // how reports name it: COMn, or the path the user gave
  Text devicePath;             // what the port stands for
  std::optional<int> timeoutSeconds;
  std::vector<Text> files;
};

struct BatchPlatform {
  SerialPorts& ports;
  FileSystem& files;
  Waiter& waiter;
  DeviceFacts& facts;
  ReportStream& report;
  Clock& clock;
  Alarm& alarm;
  ContinueNotice& continues;
};

// How one port's run ended.
struct PortOutcome {
  int status = 0;
  Text cause;                    // the failure's explanation; empty when every file was sent
  std::uint64_t bytesSent = 0;   // over all files, the failing one's too
  std::vector<Text> filesSent;   // those sent whole, in order
  Text warning = {};             // what the port went on without, a whole sentence; or empty
};

// Sends each file in turn by the paced transfer over one opening of the port, as one stream of
// answers, stopping at the first that fails; every failure's cause goes to the report.
PortOutcome sendFiles(const BatchPlan& plan, BatchPlatform& platform);

// The same, giving the exit status only.
int runBatch(const BatchPlan& plan, BatchPlatform& platform);

}  // namespace kovran
