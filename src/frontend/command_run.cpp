#include "frontend/command_run.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/version.h"
#include "common/wait.h"
#include "console/posix_terminal.h"
#include "frontend/batch/batch_run.h"
#include "frontend/batch/gang_run.h"
#include "frontend/batch/posix_batch_platform.h"
#include "frontend/batch/run_report.h"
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

constexpr int kSignalStatusBase = 128;

// A reader that went away must not end the program by SIGPIPE: the status is what a script
// reads, whatever became of the words. The prompt and a batch run ignore it by their guard.
void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

// Output that did not all arrive is a failure, said on standard error.
int printOut(const Text& text) {
  ignoreBrokenPipes();
  bool whole = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  // The buffer's last write fails in the flush, with the same errno as any before it.
  if (std::fflush(stdout) == 0 && whole) return 0;
  std::fprintf(stderr, "kovran: write error on standard output: %s\n", std::strerror(errno));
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

// A signal that ended the run decides its status, whatever a port met before it, so that a
// script can tell the run was stopped; the report keeps each port's own.
int runStatus(RunReport& report, const std::vector<PortResult>& results) {
  int status = report.finish(results, gangStatus(results));
  int signal = terminationSignalNumber();
  return signal != 0 ? kSignalStatusBase + signal : status;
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

// One port's run with its own port table, alarm and view, reporting where it is told.
PortOutcome sendOnPort(const RunBatch& command, const Text& port, FileSystem& files,
                       ReportStream& report, ContinueNotice& continues) {
  ComTable table = comTableOf(port);
  BatchPlan plan = planOf(command, port, table);
  PosixSerialPorts ports(table);
  ports.useLine(command.line);
  PollWaiter waiter;
  PosixDeviceFacts facts;
  SteadyClock clock;
  TimerAlarm alarm;
  BatchPlatform platform{ports, files, waiter, facts, report, clock, alarm, continues};
  return sendFiles(plan, platform);
}

// One port named: the batch run as it always was, its lines unprefixed.
int runOnePort(const RunBatch& command, RunReport& runReport) {
  PosixFileSystem files;
  StandardError report;
  FailuresOnly failures(report);
  SignalContinueNotice continues;
  SteadyClock clock;
  std::int64_t startMs = clock.nowMs();
  PortOutcome outcome = sendOnPort(command, command.ports.front(), files,
                                   command.quiet ? failures : static_cast<ReportStream&>(report),
                                   continues);
  report.waitUntilWritten();
  std::vector<PortResult> results = {{command.ports.front(), outcome, clock.nowMs() - startMs}};
  return runStatus(runReport, results);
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
  std::vector<PortResult> results =
      runGang(command.ports, board, clock, [&](std::size_t port, ReportStream& report) {
        CountedContinueNotice notice;
        FailuresOnly failures(report);
        return sendOnPort(command, command.ports[port], files,
                          command.quiet ? failures : report, notice);
      });
  return runStatus(runReport, results);
}

}  // namespace

bool explainRequestedByEnvironment() {
  const char* value = std::getenv("KOVRAN_EXPLAIN");
  return value != nullptr && Text(value) == "1";
}

int runInteractive(const RunInteractive& command) {
  SignalGuard signals;
  PosixTerminal terminal;
  PosixSerialPorts ports(comTableFromEnvironment());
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
  std::optional<RunReport> report = RunReport::open(command.reportFile);
  if (!report) return kOutputFailedStatus;
  if (command.ports.size() == 1) return runOnePort(command, *report);
  return runGangOfPorts(command, *report);
}

int showHelp() { return printOut(usageText()); }

int showVersion() { return printOut(Text("kovran ") + kVersion + "\n"); }

int listPorts() {
  std::array<ComMapping, 4> coms;
  ComTable table = comTableFromEnvironment();
  for (int index = 0; index < SerialPorts::kCount; ++index) {
    coms[static_cast<std::size_t>(index)] = {table[static_cast<std::size_t>(index)],
                                             setInEnvironment(index)};
  }
  PosixDeviceTree tree;
  PosixDeviceFacts facts;
  return printOut(portListing(discoverPorts(tree, facts, DeviceRoots{}, coms), facts.userName()));
}

int showUsageError(const UsageError& error) {
  ignoreBrokenPipes();
  std::fprintf(stderr, "kovran: %s\nTry 'kovran --help' for more information.\n",
               error.message.c_str());
  return kUsageStatus;
}

}  // namespace kovran
