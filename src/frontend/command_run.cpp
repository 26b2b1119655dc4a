#include "frontend/command_run.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "common/error_text.h"
#include "common/version.h"
#include "common/wait.h"
#include "console/posix_terminal.h"
#include "frontend/batch/batch_run.h"
#include "frontend/batch/gang_run.h"
#include "frontend/batch/posix_batch_platform.h"
#include "frontend/batch/posix_port_wait.h"
#include "frontend/batch/run_report.h"
#include "frontend/batch/station.h"
#include "frontend/batch/wall_clock.h"
#include "frontend/port_listing.h"
#include "frontend/program.h"
#include "serial/clock.h"
#include "serial/local/posix_device_facts.h"
#include "serial/local/posix_device_tree.h"
#include "serial/port_choice.h"
#include "transfer/posix_file_system.h"
#include "transfer/shared_reading.h"

namespace kovran {

namespace {

constexpr int kUsageStatus = 2;

constexpr int kOutputFailedStatus = 1;

constexpr int kPortFailedStatus = static_cast<int>(BatchStatus::PortFailed);

// A port holds its device, lock, file and timer, a network port a socket and its wake-ups
// instead of a lock, and each opens a file to check it while another is open; its station
// watches the node and keeps a timer of its own.
constexpr std::uint64_t kDescriptorsPerPort = 8;
constexpr std::uint64_t kDescriptorsBesidePorts = 16;  // standard streams, the report, wake-ups

// A reader that went away must not end the program by SIGPIPE: the status is what a script
// reads, whatever became of the words. The prompt and a batch run ignore it by their guard.
void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

// Output that did not all arrive is a failure, said on standard error.
int printOut(const Text& text) {
  ignoreBrokenPipes();
  bool whole = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  // The buffer's last write fails in the flush, with the same errno as any before it.
  if (std::fflush(stdout) == 0 && whole) return 0;
  std::fprintf(stderr, "kovran: write error on standard output: %s\n", errorText(errno).c_str());
  return kOutputFailedStatus;
}

bool setInEnvironment(int index) {
  const char* value = std::getenv(comVariableName(index).c_str());
  return value != nullptr && *value != '\0';
}

// A port given as a path or an address stands for COM1 in its own run's table.
ComTable comTableOf(const Text& port) {
  ComTable table = comTableFromEnvironment();
  if (!comPortName(port)) table[0] = port;
  return table;
}

// The prompt starts on COM1, so a port named with -p takes COM1's place: a COMn by what it
// stands for, a path or an address as it is.
ComTable promptComTable(const std::optional<Text>& com1Port) {
  ComTable table = comTableFromEnvironment();
  if (!com1Port) return table;
  std::optional<Text> com = comPortName(*com1Port);
  table[0] = com ? table[static_cast<std::size_t>((*com)[3] - '1')] : *com1Port;
  return table;
}

BatchPlan planOf(const RunBatch& command, const Text& port, const ComTable& table) {
  BatchPlan plan;
  plan.timeoutSeconds = command.timeoutSeconds;
  plan.files = command.files;
  if (std::optional<Text> com = comPortName(port)) {
    plan.port = *com;
    plan.portLabel = com->substr(0, 4);
  } else {
    plan.portLabel = port;
  }
  plan.devicePath = table[static_cast<std::size_t>(plan.port[3] - '1')];
  return plan;
}

// What each local port leads to; a network port leads to no node.
std::vector<NamedNode> portNodes(const RunBatch& command) {
  std::vector<NamedNode> nodes;
  for (const Text& port : command.ports) {
    ComTable table = comTableOf(port);
    std::variant<PortDescription, PortRefusal> parsed =
        parsePortDescription(planOf(command, port, table).devicePath);
    const PortDescription* description = std::get_if<PortDescription>(&parsed);
    bool local = description != nullptr && !description->onNetwork();
    nodes.push_back({port, local ? identityOf(description->path) : NodeIdentity{}});
  }
  return nodes;
}

// Found by stat alone, before anything is opened or truncated.
std::optional<UsageError> runRefusal(const RunBatch& command) {
  std::vector<NamedNode> ports = portNodes(command);
  if (std::optional<Text> twice = sameDeviceTwice(ports)) return UsageError{*twice};
  if (!command.reportFile) return std::nullopt;
  std::vector<NamedNode> files;
  for (const Text& file : command.files) files.push_back({file, identityOf(file)});
  NamedNode report{*command.reportFile, identityOf(*command.reportFile)};
  if (std::optional<Text> refusal = reportRefusal(report, files, ports)) {
    return UsageError{*refusal};
  }
  return std::nullopt;
}

// Found before any port opens: a run that cannot have a descriptor for each of its ports would
// fail some at random.
std::optional<Text> descriptorShortage(const RunBatch& command) {
  std::uint64_t ports = command.ports.size();
  std::uint64_t needed = kDescriptorsBesidePorts + kDescriptorsPerPort * ports;
  std::uint64_t limit = descriptorLimitFor(needed);
  if (limit >= needed) return std::nullopt;
  return std::to_string(ports) + " ports need " + std::to_string(needed) +
         " open files, but the limit is " + std::to_string(limit) + " (ulimit -n)";
}

// One send of the files with its own port table, alarm and view, reporting where it is told.
PortOutcome sendOnPort(const RunBatch& command, const BatchPlan& plan, const ComTable& table,
                       FileSystem& files, ReportStream& report, ContinueNotice& continues) {
  PosixSerialPorts ports(table);
  ports.useLine(command.line);
  PollWaiter waiter;
  PosixDeviceFacts facts;
  SteadyClock clock;
  TimerAlarm alarm;
  // Without its timer a port would wait for ever past its timeout.
  if (alarm.error() != 0) {
    Text cause = plan.portLabel + ": no timer could be made: " + errorText(alarm.error());
    report.writeDiagnostic(cause);
    return {kPortFailedStatus, cause, 0, {}};
  }
  BatchPlatform platform{ports, files, waiter, facts, report, clock, alarm, continues};
  return sendFiles(plan, platform);
}

std::unique_ptr<PortPresence> presenceOf(const Text& described) {
  std::variant<PortDescription, PortRefusal> parsed = parsePortDescription(described);
  const PortDescription* address = std::get_if<PortDescription>(&parsed);
  if (address != nullptr && address->onNetwork()) return std::make_unique<ServerPresence>(*address);
  return std::make_unique<NodePresence>(described);
}

// The port as the record names it: as given, and what it led to when the pass began.
std::vector<std::pair<Text, Text>> recordedIdentity(const Text& named, const Text& described) {
  std::vector<std::pair<Text, Text>> identity = {{"name", named}};
  std::variant<PortDescription, PortRefusal> parsed = parsePortDescription(described);
  const PortDescription* port = std::get_if<PortDescription>(&parsed);
  if (port == nullptr) return identity;
  if (port->onNetwork()) {
    identity.emplace_back("address", port->text);
    return identity;
  }
  PosixDeviceTree tree;
  PortIdentity found = identifyPort(tree, DeviceRoots{}, port->path);
  for (const auto& [key, value] :
       {std::pair<const char*, const Text&>{"node", found.node}, {"by_id", found.byId},
        {"by_path", found.byPath}, {"usb_vendor", found.usbVendor},
        {"usb_product", found.usbProduct}, {"usb_serial", found.usbSerial}}) {
    if (!value.empty()) identity.emplace_back(key, value);
  }
  return identity;
}

StationPlan stationPlanOf(const RunBatch& command, const BatchPlan& plan) {
  return {plan.devicePath, command.wait, command.waitSeconds, command.retries, command.repeat};
}

// One port's passes. A station's report gets each pass's line as it ends, since it runs until
// stopped; any other run's lines come at the end, in the order the ports were named.
PortOutcome serveOnPort(const RunBatch& command, const Text& port, const ComTable& table,
                        FileSystem& files, ReportStream& report, ContinueNotice& continues,
                        RunReport& record) {
  BatchPlan plan = planOf(command, port, table);
  std::unique_ptr<PortPresence> presence = presenceOf(plan.devicePath);
  PollWaiter waiter;
  SteadyClock clock;
  TimerAlarm alarm;
  WallClock wallClock;
  StationPlatform platform{*presence, waiter, clock, alarm, report, wallClock};
  PortAttempt attempt = [&](bool quietWhenAbsent) {
    BatchPlan once = plan;
    once.quietWhenAbsent = quietWhenAbsent;
    // Before the send: a link that goes with its device at the end still names it here.
    std::vector<std::pair<Text, Text>> identity = recordedIdentity(port, plan.devicePath);
    PortOutcome outcome = sendOnPort(command, once, table, files, report, continues);
    outcome.identity = std::move(identity);
    return outcome;
  };
  PassEnded passEnded = [&](const PassRecord& pass) {
    if (!command.repeat) return;
    PortResult result{port, pass.outcome, pass.endMs - pass.startMs};
    result.outcome.attempts = pass.attempts;
    record.writePass(result);
  };
  return runStation(stationPlanOf(command, plan), platform, attempt, passEnded);
}

// The counts of a station's passes and sends, and asked for, how each port's device asked in
// its last send.
void writePassCounts(const RunBatch& command, const std::vector<PortResult>& results,
                     StandardError& stream) {
  for (const PortResult& result : results) {
    if (command.repeat || command.retries > 0) {
      stream.writeLine(passCounts(result.label, result.outcome));
    }
    if (!command.explain) continue;
    stream.writeLine(result.label + ": " + paceText(result.outcome.pace));
    // A run that otherwise succeeded tells what it went on without only when asked.
    if (result.outcome.status == 0 && !result.outcome.warning.empty()) {
      stream.writeDiagnostic(result.outcome.warning);
    }
  }
}

// A signal that ended the run decides its status, whatever a port met before it, so that a
// script can tell the run was stopped; the report keeps each port's own.
int runStatus(RunReport& report, const RunBatch& command,
              const std::vector<PortResult>& results) {
  StandardError stream;
  writePassCounts(command, results, stream);
  int status = report.finish(results, gangStatus(results), stream);
  stream.waitUntilWritten();
  int signal = terminationSignalNumber();
  return signal != 0 ? kSignalStatusBase + signal : status;
}

// One port named: the batch run as it always was, its lines unprefixed.
int runOnePort(const RunBatch& command, RunReport& runReport) {
  PosixFileSystem files;
  StandardError report;
  FailuresOnly failures(report);
  SignalContinueNotice continues;
  SteadyClock clock;
  std::int64_t startMs = clock.nowMs();
  const Text& port = command.ports.front();
  PortOutcome outcome =
      serveOnPort(command, port, comTableOf(port), files,
                  command.quiet ? failures : static_cast<ReportStream&>(report), continues,
                  runReport);
  report.waitUntilWritten();
  std::vector<PortResult> results = {{command.ports.front(), outcome, clock.nowMs() - startMs}};
  return runStatus(runReport, command, results);
}

int runGangOfPorts(const RunBatch& command, RunReport& runReport) {
  PosixFileSystem posixFiles;
  // Each file is read once for every port, and the memory stays bounded whatever its size.
  SharedReading files(posixFiles);
  // Quiet, the board draws no rows: each failure is a line, and the summary follows.
  StandardErrorBoard board(command.quiet ? BoardLayout::Lines : BoardLayout::RowsOnATerminal);
  SteadyClock clock;
  // One disposition for every port; each port's notice reads the same count.
  SignalContinueNotice continues;
  // The environment is read here, on one thread, before any port's starts.
  std::vector<ComTable> tables;
  for (const Text& port : command.ports) tables.push_back(comTableOf(port));
  std::vector<PortResult> results =
      runGang(command.ports, board, clock, [&](std::size_t port, ReportStream& report) {
        CountedContinueNotice notice;
        FailuresOnly failures(report);
        return serveOnPort(command, command.ports[port], tables[port], files,
                           command.quiet ? failures : report, notice, runReport);
      });
  return runStatus(runReport, command, results);
}

}  // namespace

bool explainRequestedByEnvironment() {
  const char* value = std::getenv("KOVRAN_EXPLAIN");
  return value != nullptr && Text(value) == "1";
}

int runInteractive(const RunInteractive& command) {
  SignalGuard signals;
  PosixTerminal terminal;
  PosixSerialPorts ports(promptComTable(command.com1Port));
  PosixFileSystem files;
  PollWaiter waiter;
  PosixDeviceFacts facts;
  return runProgram(terminal, ports, files, waiter, command.explain ? &facts : nullptr);
}

int runBatchCommand(const RunBatch& command) {
  // Where COMn stands for comes from the environment, so this is known only here.
  for (const Text& port : command.ports) {
    BatchPlan plan = planOf(command, port, comTableOf(port));
    if (std::optional<UsageError> refusal = lineRefusal(command.line, plan.devicePath)) {
      return showUsageError(*refusal);
    }
  }
  SignalGuard signals(InterruptSignal::Ends);
  if (std::optional<UsageError> refusal = runRefusal(command)) return showUsageError(*refusal);
  if (std::optional<Text> shortage = descriptorShortage(command)) {
    std::fprintf(stderr, "kovran: %s\n", shortage->c_str());
    return kPortFailedStatus;
  }
  StandardError errors;
  std::optional<RunReport> report =
      RunReport::open(command.reportFile, command.reportAppends, errors);
  if (!report) {
    errors.waitUntilWritten();
    return kOutputFailedStatus;
  }
  if (command.repeat) report->writeAsPassesEnd();
  if (command.ports.size() == 1) return runOnePort(command, *report);
  return runGangOfPorts(command, *report);
}

int showHelp() { return printOut(usageText() + kBugReportLine); }

int showVersion() { return printOut(Text("kovran ") + kVersion + "\n" + kVersionNotice); }

int listPorts(const ListPorts& command) {
  std::array<ComMapping, 4> coms;
  ComTable table = comTableFromEnvironment();
  for (int index = 0; index < SerialPorts::kCount; ++index) {
    coms[static_cast<std::size_t>(index)] = {table[static_cast<std::size_t>(index)],
                                             setInEnvironment(index)};
  }
  PosixDeviceTree tree;
  PosixDeviceFacts facts;
  std::vector<SerialPortEntry> ports = discoverPorts(tree, facts, DeviceRoots{}, coms);
  if (command.json) return printOut(portListingJson(ports, facts.userName()));
  return printOut(portListing(ports, facts.userName()));
}

int showUsageError(const UsageError& error) {
  ignoreBrokenPipes();
  std::fprintf(stderr, "kovran: %s\nTry 'kovran --help' for more information.\n",
               error.message.c_str());
  return kUsageStatus;
}

}  // namespace kovran
