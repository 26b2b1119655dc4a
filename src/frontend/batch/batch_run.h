#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/port.h"
#include "common/text.h"
#include "frontend/batch/pace_meter.h"

namespace kovran {

class Alarm;
class Clock;
class ContinueNotice;
class DeviceFacts;
class FileSystem;
class ReportStream;
class SerialPorts;
class Waiter;

// A batch run's exit statuses.
enum class BatchStatus : int {
  AllSent = 0,
  FileFailed = 1,
  PortFailed = 3,
  LineFailed = 4,
  NoRequest = 5,
};

// A run ended by a signal has this and the signal's number as its status.
constexpr int kSignalStatusBase = 128;

struct BatchPlan {
  PortName port = kFirstPort;  // the COMn the transfer opens
  Text portLabel = "COM1";     // how reports name it: COMn, or the path the user gave
  Text devicePath;             // what the port stands for
  std::optional<int> timeoutSeconds;
  std::vector<Text> files;
  // A port not there (no node, no server) ends the run without a word, for a caller that waits.
  bool quietWhenAbsent = false;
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

// A file as the device got it: its size at the start, the bytes sent and their SHA-256 (empty
// when the file changed meanwhile or could not be read again).
struct SentFile {
  Text name;
  std::uint64_t size = 0;
  std::uint64_t bytesSent = 0;
  Text sha256;
};

// How one port's run ended.
struct PortOutcome {
  int status = 0;
  Text cause;                    // the failure's explanation; empty when every file was sent
  std::uint64_t bytesSent = 0;   // over all files, the failing one's too
  std::vector<Text> filesSent;   // those sent whole, in order
  std::vector<SentFile> sent = {};  // every file begun, in order
  PaceSummary pace = {};            // of the last send
  std::int64_t startedAtMs = 0;     // of the last pass, on the wall clock; 0 when unknown
  std::int64_t endedAtMs = 0;
  // What the port was, as pairs of a name and a value: the name given, the node, its links.
  std::vector<std::pair<Text, Text>> identity = {};
  bool portAbsent = false;       // the port was not there to be opened
  int attempts = 1;              // sends of the files, retries included, over every pass
  int passes = 1;                // devices served one after another
  int failedPasses = 0;
  Text warning = {};             // what the port went on without, a whole sentence; or empty
};

// Sends each file in turn by the paced transfer over one opening of the port, as one stream of
// answers, stopping at the first that fails; every failure's cause goes to the report.
PortOutcome sendFiles(const BatchPlan& plan, BatchPlatform& platform);

class Failure;

// Whether a failure says the port is not there (yet), so that a wait for it goes on: no node,
// a node without its device, a server not reached or that let the connection go at once.
bool isPortAbsence(const Failure& failure, bool portWasOpen);

// "SIGTERM" for SIGTERM, as the causes name the signals that end a run.
Text signalName(int signal);

// "1 second", "30 seconds", as the causes give a time limit.
Text secondsText(int seconds);

// The same, giving the exit status only.
int runBatch(const BatchPlan& plan, BatchPlatform& platform);

}  // namespace kovran
