#include "frontend/command_run.h"

#include <fcntl.h>
#include <unistd.h>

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

// One port's run with its own port table, alarm and view, reporting where it is told.
PortOutcome sendOnPort(const RunBatch& command, const Text& port, FileSystem& files,
                       ReportStream& report, ContinueNotice& continues) {
  ComTable table = comTableOf(port);
  BatchPlan plan = planOf(command, port, table);
  PosixSerialPorts ports(table);
  PollWaiter waiter;
  PosixDeviceFacts facts;
  SteadyClock clock;
  TimerAlarm alarm;
  BatchPlatform platform{ports, files, waiter, facts, report, clock, alarm, continues};
  return sendFiles(plan, platform);
}

// Opened before any port, so that a record that cannot be kept costs no run. -1 when none is
// asked for; none when it cannot be created.
std::optional<int> openReport(const RunBatch& command) {
  if (!command.reportFile) return -1;
  int fd;
  do {
    fd = ::open(command.reportFile->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return fd;
  std::fprintf(stderr, "kovran: cannot write the report %s: %s\n",
               quoted(*command.reportFile).c_str(), std::strerror(errno));
  return std::nullopt;
}

// The status stays the ports' own unless the record was lost while every port succeeded.
int writeReport(int fd, const RunBatch& command, const std::vector<PortResult>& results) {
  int status = gangStatus(results);
  if (fd < 0) return status;
  Text lines = gangReport(results);
  std::size_t done = 0;
  while (done < lines.size()) {
    ssize_t put = ::write(fd, lines.data() + done, lines.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    done += static_cast<std::size_t>(put);
  }
  bool whole = done == lines.size();
  if (::close(fd) != 0) whole = false;
  if (whole) return status;
  std::fprintf(stderr, "kovran: write error on the report %s: %s\n",
               quoted(*command.reportFile).c_str(), std::strerror(errno));
  return status != 0 ? status : kOutputFailedStatus;
}

// One port named: the batch run as it always was, its lines unprefixed.
int runOnePort(const RunBatch& command, int reportFd) {
  PosixFileSystem files;
  StandardError report;
  SignalContinueNotice continues;
  SteadyClock clock;
  std::int64_t startMs = clock.nowMs();
  PortOutcome outcome = sendOnPort(command, command.ports.front(), files, report, continues);
  report.waitUntilWritten();
  std::vector<PortResult> results = {{command.ports.front(), outcome, clock.nowMs() - startMs}};
  return writeReport(reportFd, command, results);
}

int runGangOfPorts(const RunBatch& command, int reportFd) {
  PosixFileSystem posixFiles;
  // Each file is read once for every port, and the memory stays bounded whatever its size.
  SharedReading files(posixFiles);
  StandardErrorBoard board;
  SteadyClock clock;
  // One disposition for every port; each port's notice reads the same count.
  SignalContinueNotice continues;
  std::vector<PortResult> results =
      runGang(command.ports, board, clock, [&](std::size_t port, ReportStream& report) {
        CountedContinueNotice notice;
        return sendOnPort(command, command.ports[port], files, report, notice);
      });
  return writeReport(reportFd, command, results);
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
  SignalGuard signals(InterruptSignal::Ends);
  std::optional<int> reportFd = openReport(command);
  if (!reportFd) return kOutputFailedStatus;
  if (command.ports.size() == 1) return runOnePort(command, *reportFd);
  return runGangOfPorts(command, *reportFd);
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
