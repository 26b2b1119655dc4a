#pragma once

#include <optional>
#include <variant>
#include <vector>

#include "common/text.h"
#include "serial/port_settings.h"

namespace kovran {

struct RunInteractive {
  bool explain = false;
  std::optional<Text> com1Port;  // -p with no file: COM1 stands for this port

  bool operator==(const RunInteractive&) const = default;
};

struct RunBatch {
  // Each COM1 to COM4 or a device path, in the order named; more than one sends to them all.
  std::vector<Text> ports = {"COM1"};
  std::optional<int> timeoutSeconds;  // none: wait for ever
  std::vector<Text> files;
  std::optional<Text> reportFile;  // where a line per port is written at the end
  LineSettings line;               // speed, framing and flow of every port
  bool quiet = false;              // failures and the summary only
  bool wait = false;               // a port not there yet is waited for
  std::optional<int> waitSeconds;  // at most this long; none: until stopped
  int retries = 0;                 // sends again after the line failed mid-run
  bool repeat = false;             // the next device after each pass, until stopped
  bool reportAppends = false;      // the report is added to, not written anew
  bool explain = false;            // the end tells how each port's device asked
  bool operator==(const RunBatch&) const = default;
};

struct ShowHelp {
  bool operator==(const ShowHelp&) const = default;
};
struct ShowVersion {
  bool operator==(const ShowVersion&) const = default;
};
struct ListPorts {
  bool json = false;  // one JSON array instead of a line per port
  bool operator==(const ListPorts&) const = default;
};

// The first line of the complaint, without the program's name.
struct UsageError {
  Text message;
  bool operator==(const UsageError&) const = default;
};

using Command = std::variant<RunInteractive, RunBatch, ShowHelp, ShowVersion, ListPorts, UsageError>;

// What the arguments (without the program's name) ask to run, by GNU conventions: long options,
// unique abbreviations, "--opt=value" or "--opt value", "--" before file names.
Command parseCommandLine(const std::vector<Text>& arguments, bool explainFromEnvironment);

// A port that cannot carry the run's line: a raw TCP port has no line settings to send, so
// anything but the defaults would be silently lost. `description` is what the port stands for.
std::optional<UsageError> lineRefusal(const LineSettings& line, const Text& description);

// "COM1" to "COM4" in any case, with or without the colon, as a PortName; none for a path.
std::optional<Text> comPortName(const Text& port);

Text usageText();

}  // namespace kovran
