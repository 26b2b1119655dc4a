// build/kovran sending to many simulated devices at once: each gets every file at its own
// pace, a failing one ends alone with its cause, a signal stops them all, and the rows of a
// terminal stay in place.
#include <fcntl.h>
#include <grp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "started_run.h"
#include "support/e2e/eventually.h"
#include "support/temp_directory.h"

namespace kovran::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Devices made to start once the program waits on their ports, so no request is lost to the
// port's set-up and none needs to be made again.
device::DeviceSettings asking(std::uint64_t count, int burst, int noise = 0, int rate = 0) {
  device::DeviceSettings settings;
  settings.count = count;
  settings.burst = burst;
  settings.noise = noise;
  settings.rateBytesPerSecond = rate;
  settings.quietMs = 0;
  settings.retryMs = 0;
  return settings;
}

// Every device is open in the program and at least `sleepers` of its threads sleep in a wait.
bool waitsOnEveryPort(pid_t pid, const std::vector<std::string>& devices, std::size_t sleepers) {
  if (!holdsEvery(pid, devices)) return false;
  std::error_code ignored;
  std::size_t sleeping = 0;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
    std::string call = readWhole(task.path().string() + "/syscall");
    if (call.starts_with(std::to_string(SYS_ppoll) + " ")) ++sleeping;
  }
  return sleeping >= sleepers;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> all;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) all.push_back(line);
  return all;
}

std::string jsonList(const std::vector<std::string>& files) {
  std::string list = "[";
  for (const std::string& file : files) list += (list.size() > 1 ? ",\"" : "\"") + file + "\"";
  return list + "]";
}

// A report line with its seconds and what follows the attempts taken out, which no test can
// know: times, the node a pty is, the pace.
std::string withoutSeconds(const std::string& line) {
  std::size_t from = line.find(",\"seconds\":");
  std::size_t to = line.find(",\"exit_status\":");
  std::size_t known = line.find(",\"version\":");
  if (from == std::string::npos || to == std::string::npos || known == std::string::npos) {
    return line;
  }
  return line.substr(0, from) + line.substr(to, known - to) + "}";
}

std::string reportLine(const std::string& port, const std::vector<std::string>& files,
                       std::size_t bytes, int status, const std::string& cause) {
  return "{\"port\":\"" + port + "\",\"files\":" + jsonList(files) +
         ",\"bytes_sent\":" + std::to_string(bytes) + ",\"exit_status\":" + std::to_string(status) +
         ",\"cause\":" + (cause.empty() ? "null" : "\"" + cause + "\"") + ",\"attempts\":1}";
}

// A gang run with its standard error kept in a file.
class GangRun {
 public:
  // launcher: a program and its arguments that run kovran (or `kovran`, a copy of it) with
  // the rest, as setpriv does.
  GangRun(const std::vector<std::string>& ports, const std::vector<std::string>& options,
          const std::string& errors, const std::vector<std::string>& launcher = {},
          const std::string& kovran = kKovran)
      : errors_(errors) {
    std::vector<std::string> args(launcher.begin() + (launcher.empty() ? 0 : 1), launcher.end());
    if (!launcher.empty()) args.push_back(kovran);
    for (const std::string& port : ports) {
      args.push_back("--port");
      args.push_back(port);
    }
    args.insert(args.end(), options.begin(), options.end());
    int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string program = launcher.empty() ? kKovran : launcher.front();
    ChildSetup setup{program, args, withCom1(""), -1, -1, fd, -1, "", 0};
    child_ = std::make_unique<ChildProcess>(setup);
    close(fd);
  }

  pid_t pid() const { return child_->pid(); }
  std::optional<ExitStatus> waitForExit() {
    eventually([this] { return child_->hasExited(); });
    return child_->status();
  }
  std::string errors() const { return readWhole(errors_); }

 private:
  std::string errors_;
  std::unique_ptr<ChildProcess> child_;
};

class Gang : public ::testing::Test {
 protected:
  std::string file(const std::string& name, const std::string& content) {
    std::string path = (directory_.path() / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string path(const std::string& name) { return (directory_.path() / name).string(); }

  // Starts every device once the program waits on all of them.
  static bool startWhenWaiting(GangRun& run,
                               std::vector<std::unique_ptr<BackgroundDevice>>& devices,
                               std::size_t waitingPorts) {
    std::vector<std::string> paths = pathsOf(devices);
    if (!eventually([&] { return waitsOnEveryPort(run.pid(), paths, waitingPorts); })) return false;
    for (auto& device : devices) device->start();
    return true;
  }

  TempDirectory directory_;
};

// A port's name padded to the widest of the run, as the progress lines and rows start.
std::string portColumn(const std::vector<std::string>& ports, std::size_t index) {
  std::size_t width = 0;
  for (const std::string& port : ports) width = std::max(width, port.size());
  return ports[index] + std::string(width - ports[index].size(), ' ') + "  ";
}

// Paces from ping-pong to bursts of 256, some with noise, some held to a rate.
device::DeviceSettings mixedPace(std::size_t index, std::uint64_t count) {
  const int bursts[] = {1, 3, 16, 256};
  int rate = index % 5 == 4 ? 20000 : 0;
  return asking(count, bursts[index % 4], static_cast<int>(index % 3), rate);
}

TEST_F(Gang, EveryDeviceGetsEveryFileAtItsOwnPace) {
  std::string a = randomBytes(1500, 1), b = randomBytes(700, 2);
  std::vector<std::string> files = {file("a.bin", a), file("empty.bin", ""), file("b.bin", b)};
  for (std::size_t count : {2u, 8u, 64u}) {
    SCOPED_TRACE(std::to_string(count) + " devices");
    std::vector<std::unique_ptr<BackgroundDevice>> devices;
    std::vector<std::string> ports;
    for (std::size_t i = 0; i < count; ++i) {
      devices.push_back(std::make_unique<BackgroundDevice>(mixedPace(i, a.size() + b.size()),
                                                           BackgroundDevice::Start::Later));
      ports.push_back(devices.back()->path());
    }
    std::vector<std::string> options = {"--report", path("report.jsonl"), "--timeout", "20"};
    options.insert(options.end(), files.begin(), files.end());
    GangRun run(ports, options, path("errors"));
    ASSERT_TRUE(startWhenWaiting(run, devices, count)) << run.errors();
    expectExit(run.waitForExit(), 0);
    std::vector<std::string> report = lines(readWhole(path("report.jsonl")));
    ASSERT_EQ(report.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_TRUE(devices[i]->waitUntilDone());
      EXPECT_EQ(devices[i]->received(), a + b) << ports[i];
      EXPECT_EQ(withoutSeconds(report[i]), reportLine(ports[i], files, a.size() + b.size(), 0, ""));
    }
    std::string errors = paceless(run.errors());
    // A start and an end line for each file, then the summary's heading, rows and last line.
    EXPECT_EQ(lines(errors).size(), count * 6 + count + 2) << errors;
    EXPECT_TRUE(errors.ends_with("all " + std::to_string(count) + " ports got every file\n"));
    EXPECT_NE(errors.find(portColumn(ports, count - 1) + files[2] + ": 700 bytes sent\n"),
              std::string::npos)
        << errors;
  }
}

// One device hangs up, one never asks, one port is missing: each fails with its cause, the
// others get every byte, and the status is the first failing port's.
TEST_F(Gang, AFailingPortEndsAloneWithItsCause) {
  std::string a = randomBytes(3000, 3);
  std::vector<std::string> files = {file("a.bin", a)};
  device::DeviceSettings hangingUp = asking(a.size(), 1);
  hangingUp.hangupAfter = 100;
  std::vector<std::unique_ptr<BackgroundDevice>> live;
  live.push_back(
      std::make_unique<BackgroundDevice>(asking(a.size(), 4), BackgroundDevice::Start::Later));
  live.push_back(std::make_unique<BackgroundDevice>(hangingUp, BackgroundDevice::Start::Later));
  live.push_back(
      std::make_unique<BackgroundDevice>(asking(a.size(), 7, 2), BackgroundDevice::Start::Later));
  BackgroundDevice silent(asking(a.size(), 1), BackgroundDevice::Start::Later);
  std::string missing = path("no-such-tty");
  std::vector<std::string> ports = {live[0]->path(), live[1]->path(), silent.path(), missing,
                                    live[2]->path()};
  GangRun run(ports, {"--report", path("report.jsonl"), "--timeout", "2", files[0]},
              path("errors"));
  ASSERT_TRUE(startWhenWaiting(run, live, 4)) << run.errors();
  expectExit(run.waitForExit(), 4);
  EXPECT_EQ(live[0]->received(), a);
  EXPECT_EQ(live[2]->received(), a);
  ASSERT_TRUE(live[1]->waitUntilDone());
  EXPECT_EQ(live[1]->received(), a.substr(0, 100));
  std::vector<std::string> report = lines(readWhole(path("report.jsonl")));
  ASSERT_EQ(report.size(), 5u);
  std::vector<std::string> expected = {
      reportLine(ports[0], files, a.size(), 0, ""),
      reportLine(ports[1], {}, 100, 4, ports[1] + ": the device hung up after 100 bytes"),
      reportLine(ports[2], {}, 0, 5, ports[2] + ": no request came for 2 seconds after 0 bytes"),
      reportLine(ports[3], {}, 0, 3, ports[3] + ": no such device"),
      reportLine(ports[4], files, a.size(), 0, ""),
  };
  for (std::size_t i = 0; i < report.size(); ++i) EXPECT_EQ(withoutSeconds(report[i]), expected[i]);
  EXPECT_TRUE(run.errors().ends_with("kovran: 3 of 5 ports failed: " + ports[1] + ", " + ports[2] +
                                     ", " + missing + "\n"))
      << run.errors();
  // Each cause a diagnostic of its own; a port that never opened has no count of bytes.
  std::string errors = "\n" + paceless(run.errors());
  EXPECT_NE(errors.find("\nkovran: " + ports[1] + ": the device hung up after 100 bytes\n"),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find("\nkovran: " + missing + ": no such device\n"), std::string::npos);
  EXPECT_EQ(errors.find("\n" + portColumn(ports, 3) + files[0]), std::string::npos) << errors;
}

// Quiet: no progress and no line per file, only the failures and the summary.
TEST_F(Gang, QuietLeavesOnlyTheFailuresAndTheSummary) {
  std::string a = randomBytes(300, 11);
  std::vector<std::string> files = {file("a.bin", a)};
  device::DeviceSettings hangingUp = asking(a.size(), 1);
  hangingUp.hangupAfter = 100;
  std::vector<std::unique_ptr<BackgroundDevice>> live;
  live.push_back(
      std::make_unique<BackgroundDevice>(asking(a.size(), 4), BackgroundDevice::Start::Later));
  live.push_back(std::make_unique<BackgroundDevice>(hangingUp, BackgroundDevice::Start::Later));
  std::vector<std::string> ports = {live[0]->path(), live[1]->path()};
  GangRun run(ports, {"-q", files[0]}, path("errors"));
  ASSERT_TRUE(startWhenWaiting(run, live, 2)) << run.errors();
  expectExit(run.waitForExit(), 4);
  std::vector<std::string> shown = lines(run.errors());
  ASSERT_EQ(shown.size(), 5u) << run.errors();
  EXPECT_EQ(shown[0], "kovran: " + ports[1] + ": the device hung up after 100 bytes");
  EXPECT_TRUE(shown[1].starts_with("PORT")) << shown[1];
  EXPECT_EQ(shown[4], "kovran: 1 of 2 ports failed: " + ports[1]);
}

TEST_F(Gang, ASignalStopsEveryPort) {
  std::vector<std::string> files = {file("a.bin", "abc")};
  struct Case {
    int signal;
    const char* name;
  };
  for (const Case& c : {Case{SIGINT, "SIGINT"}, Case{SIGTERM, "SIGTERM"}, Case{SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(c.name);
    auto silent = backgroundDevices(8, asking(3, 1), BackgroundDevice::Start::Later);
    std::vector<std::string> ports = pathsOf(silent);
    GangRun run(ports, {"--report", path("report.jsonl"), files[0]}, path("errors"));
    ASSERT_TRUE(eventually([&] { return waitsOnEveryPort(run.pid(), ports, ports.size()); }));
    kill(run.pid(), c.signal);
    expectExit(run.waitForExit(), 128 + c.signal);
    std::vector<std::string> report = lines(readWhole(path("report.jsonl")));
    ASSERT_EQ(report.size(), ports.size());
    for (std::size_t i = 0; i < ports.size(); ++i) {
      EXPECT_EQ(withoutSeconds(report[i]),
                reportLine(ports[i], {}, 0, 128 + c.signal,
                           std::string("stopped by ") + c.name + " after 0 bytes"));
    }
  }
}

// A script must tell that the run was stopped, also once a port had failed; the report keeps
// each port's own status.
TEST_F(Gang, ASignalDecidesTheStatusAfterAPortFailed) {
  std::vector<std::string> files = {file("a.bin", "abc")};
  BackgroundDevice silent(asking(3, 1), BackgroundDevice::Start::Later);
  std::vector<std::string> ports = {path("no-such-tty"), silent.path()};
  GangRun run(ports, {"--report", path("report.jsonl"), files[0]}, path("errors"));
  ASSERT_TRUE(eventually([&] { return waitsOnEveryPort(run.pid(), {silent.path()}, 1); }));
  ASSERT_TRUE(eventually([&] { return run.errors().find("no such device") != std::string::npos; }));
  kill(run.pid(), SIGINT);
  expectExit(run.waitForExit(), 130);
  std::vector<std::string> report = lines(readWhole(path("report.jsonl")));
  ASSERT_EQ(report.size(), 2u);
  EXPECT_EQ(withoutSeconds(report[0]),
            reportLine(ports[0], {}, 0, 3, ports[0] + ": no such device"));
  EXPECT_EQ(withoutSeconds(report[1]),
            reportLine(ports[1], {}, 0, 130, "stopped by SIGINT after 0 bytes"));
}

// Every port's thread wakes at the continue with its deadline long past; none may take the
// stop for a silent device, whichever thread the continue's handler happens to run on.
TEST_F(Gang, AStopLongerThanTheTimeoutTimesOutNoPort) {
  std::vector<std::unique_ptr<SerialLine>> lines;
  std::vector<std::string> ports;
  for (int i = 0; i < 16; ++i) {
    lines.push_back(std::make_unique<SerialLine>());
    ports.push_back(lines.back()->devicePath());
  }
  GangRun run(ports, {"--timeout", "1", file("a.bin", "ab")}, path("errors"));
  ASSERT_TRUE(eventually([&] { return waitsOnEveryPort(run.pid(), ports, ports.size()); }));
  for (auto& line : lines) ASSERT_TRUE(firstRequestAnswered(*line)) << run.errors();
  ASSERT_EQ(kill(run.pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(kill(run.pid(), SIGCONT), 0);
  std::this_thread::sleep_for(200ms);
  for (auto& line : lines) line->sendRequests(1);
  expectExit(run.waitForExit(), 0);
  for (auto& line : lines) EXPECT_EQ(line->received(), "ab");
  EXPECT_TRUE(run.errors().ends_with("all 16 ports got every file\n")) << run.errors();
}

// A production line's record that cannot be kept must not cost a run of every board. A port
// run would wait for ever on the silent device and write its own lines.
TEST_F(Gang, AReportThatCannotBeWrittenStartsNoPort) {
  BackgroundDevice device(asking(3, 1), BackgroundDevice::Start::Later);
  RedirectedOptions options;
  std::string report = path("missing-folder/report.jsonl");
  options.args = {"-p", device.path(), "-p", "COM2", "--report", report, file("a.bin", "abc")};
  options.environment = withCom1("");
  RedirectedResult result = runRedirected(kKovran, options);
  expectStatus(result, 1);
  EXPECT_EQ(result.errors,
            "kovran: cannot write the report '" + report + "': No such file or directory\n");
}

// kovran under the shell's limits: sh -c 'ulimit ... && exec kovran ARGS'.
std::vector<std::string> underLimits(const std::string& limits) {
  return {"/bin/sh", "-c", limits + " && exec \"$0\" \"$@\""};
}

// Runs the program to its end with its output kept, as a script would.
RedirectedResult runToEnd(std::vector<std::string> args, Environment environment = withCom1("")) {
  RedirectedOptions options;
  options.args = std::move(args);
  options.environment = std::move(environment);
  return runRedirected(kKovran, options);
}

// A report over a file the run sends would empty it before any port read it; one over a line
// would send its JSON to the device. Both are refused before anything is opened.
TEST_F(Gang, AReportThatWouldHarmWhatTheRunSendsIsRefused) {
  std::string data = randomBytes(500, 5);
  BackgroundDevice first(asking(data.size(), 1)), second(asking(data.size(), 1));
  BackgroundDevice elsewhere(asking(1, 1));
  std::string fw = file("fw.bin", data);
  ASSERT_EQ(link(fw.c_str(), path("hard-link").c_str()), 0);
  fs::create_symlink(fw, path("soft-link"));
  fs::create_symlink(second.path(), path("port-link"));
  struct Case {
    std::string report;
    std::string complaint;
  };
  for (const Case& c : {
           Case{fw, "is the file to send '" + fw + "'"},
           Case{path("hard-link"), "is the file to send '" + fw + "'"},
           Case{path("soft-link"), "is the file to send '" + fw + "'"},
           Case{second.path(), "is the port '" + second.path() + "'"},
           Case{path("port-link"), "is the port '" + second.path() + "'"},
           Case{elsewhere.path(), "is a terminal"},
           Case{"/dev/tty", "is a terminal"},
       }) {
    SCOPED_TRACE(c.report);
    RedirectedResult result = runToEnd(
        {"-p", first.path(), "-p", second.path(), "--timeout", "3", "--report", c.report, fw});
    expectStatus(result, 2);
    EXPECT_EQ(result.errors, "kovran: the report '" + c.report + "' " + c.complaint +
                                 "\nTry 'kovran --help' for more information.\n");
    EXPECT_TRUE(readWhole(fw) == data) << "the file to send was changed";
  }
  EXPECT_EQ(first.received(), "");
  EXPECT_EQ(second.received(), "");
  EXPECT_EQ(elsewhere.received(), "");
}

// The old report stays whole while the run goes on, and the new one takes its place at once.
TEST_F(Gang, AReportReplacesTheOldOneOnlyWhenItIsWhole) {
  std::string report = path("report.jsonl");
  std::ofstream(report) << "old\n";
  fs::permissions(report, fs::perms(0640));
  auto silent = backgroundDevices(2, asking(3, 1), BackgroundDevice::Start::Later);
  std::vector<std::string> ports = pathsOf(silent);
  GangRun run(ports, {"--report", report, file("a.bin", "abc")}, path("errors"));
  ASSERT_TRUE(eventually([&] { return waitsOnEveryPort(run.pid(), ports, ports.size()); }));
  EXPECT_EQ(readWhole(report), "old\n");
  kill(run.pid(), SIGTERM);
  expectExit(run.waitForExit(), 143);
  EXPECT_EQ(lines(readWhole(report)).size(), 2u) << readWhole(report);
  EXPECT_EQ(fs::status(report).permissions(), fs::perms(0640));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(directory_.path())) ++entries;
  EXPECT_EQ(entries, 3u) << "a file was left beside the report";
}

// A file size limit of 512 bytes cuts the report's write short (SIGXFSZ ignored, so the write
// fails instead of the program): the old report stays, and nothing is left beside it. The
// limit cuts standard error's file too, so its words are not looked at.
TEST_F(Gang, AReportThatCannotBeWrittenWholeLeavesTheOldOne) {
  std::string report = path("report.jsonl");
  std::ofstream(report) << "old\n";
  std::vector<std::string> ports;
  for (char name = 'a'; name < 'e'; ++name) ports.push_back(path(std::string(150, name)));
  GangRun run(ports, {"--report", report, file("a.bin", "abc")}, path("errors"),
              underLimits("trap '' XFSZ && ulimit -f 1"));
  expectExit(run.waitForExit(), 3);
  EXPECT_EQ(readWhole(report), "old\n");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(directory_.path())) ++entries;
  EXPECT_EQ(entries, 3u) << "a file was left beside the report";
}

std::string madeFifo(const std::string& where) {
  EXPECT_EQ(mkfifo(where.c_str(), 0644), 0);
  return where;
}

TEST_F(Gang, AReportToAFifoWithNoReaderFailsAtOnce) {
  std::string fifo = madeFifo(path("fifo"));
  RedirectedResult result = runToEnd(
      {"-p", path("no-tty-1"), "-p", path("no-tty-2"), "--report", fifo, file("a.bin", "abc")});
  expectStatus(result, 1);
  EXPECT_EQ(result.errors, "kovran: cannot write the report '" + fifo + "': no reader\n");
}

// A reader that never reads holds the report's last write; a signal still ends the run, with
// its own status.
TEST_F(Gang, AReportThatNobodyReadsIsGivenUpAtASignal) {
  std::string fifo = madeFifo(path("fifo"));
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_GT(fcntl(reader, F_SETPIPE_SZ, 4096), 0);
  // Long names make a report far longer than the pipe holds.
  std::vector<std::string> ports;
  for (char name = 'a'; name < 'q'; ++name) {
    ports.push_back(path(std::string(200, name) + "/" + std::string(200, 'x')));
  }
  std::vector<std::string> options = {"--report", fifo, file("a.bin", "abc")};
  GangRun run(ports, options, path("errors"));
  // Every port has failed and the summary is out: only the report is left to write.
  ASSERT_TRUE(eventually([&] {
    return run.errors().find("16 of 16 ports failed") != std::string::npos;
  })) << run.errors();
  kill(run.pid(), SIGTERM);
  expectExit(run.waitForExit(), 143);
  EXPECT_NE(run.errors().find("kovran: write error on the report '" + fifo + "': "),
            std::string::npos)
      << run.errors();
  close(reader);
}

// By device number, whatever the names: the second port would find the first's lock.
TEST_F(Gang, OneDeviceNamedTwiceIsAUsageError) {
  BackgroundDevice device(asking(3, 1));
  std::string node = device.path();
  fs::create_symlink(node, path("by-id-link"));
  fs::path folder = fs::path(node).parent_path();
  std::string dotted = (folder / ".." / folder.filename() / fs::path(node).filename()).string();
  Environment both = {
      {"KOVRAN_COM1", node}, {"KOVRAN_COM2", node}, {"KOVRAN_EXPLAIN", std::nullopt}};
  struct Case {
    std::vector<std::string> ports;
    Environment environment;
  };
  for (const Case& c : {
           Case{{"COM1", node}, withCom1(node)},
           Case{{node, path("by-id-link")}, withCom1("")},
           Case{{dotted, node}, withCom1("")},
           Case{{"COM1", "COM2"}, both},
       }) {
    SCOPED_TRACE(c.ports[0] + " and " + c.ports[1]);
    RedirectedResult result =
        runToEnd({"-p", c.ports[0], "-p", c.ports[1], "--timeout", "3", file("a.bin", "abc")},
                 c.environment);
    expectStatus(result, 2);
    EXPECT_EQ(result.errors, "kovran: port '" + c.ports[1] + "' is the same device as '" +
                                 c.ports[0] + "'\nTry 'kovran --help' for more information.\n");
  }
  EXPECT_EQ(device.received(), "");
}

// Four descriptors a port: at a soft limit of 64, 32 ports ran out before.
TEST_F(Gang, TheSoftDescriptorLimitIsRaisedForThePorts) {
  std::string data = randomBytes(300, 6);
  auto devices = backgroundDevices(32, asking(data.size(), 4), BackgroundDevice::Start::Later);
  std::vector<std::string> ports = pathsOf(devices);
  GangRun run(ports, {"--timeout", "20", file("fw.bin", data)}, path("errors"),
              underLimits("ulimit -S -n 64 && ulimit -H -n 4096"));
  ASSERT_TRUE(startWhenWaiting(run, devices, ports.size())) << run.errors();
  expectExit(run.waitForExit(), 0);
  EXPECT_TRUE(run.errors().ends_with("all 32 ports got every file\n")) << run.errors();
  for (auto& device : devices) EXPECT_EQ(device->received(), data);
}

// Even the hard limit too low: refused before any port opens, rather than ports failing at
// random or, without a timer, waiting past their timeout for ever.
TEST_F(Gang, TooFewDescriptorsForThePortsStartNoPort) {
  auto silent = backgroundDevices(32, asking(3, 1), BackgroundDevice::Start::Later);
  std::vector<std::string> ports = pathsOf(silent);
  GangRun run(ports, {"--timeout", "2", file("a.bin", "abc")}, path("errors"),
              underLimits("ulimit -n 64"));
  expectExit(run.waitForExit(), 3);
  EXPECT_EQ(run.errors(),
            "kovran: 32 ports need 272 open files, but the limit is 64 (ulimit -n)\n");
}

// The lock file that names the device's path still names the run that has ended.
bool nameLockLeftBy(pid_t pid, const std::string& device) {
  std::string name = device.substr(std::string("/dev/").size());
  std::replace(name.begin(), name.end(), '/', '_');
  std::istringstream owner(readWhole("/run/lock/LCK.." + name));
  pid_t named = 0;
  return owner >> named && named == pid;
}

// Root ignores the limit of threads, so the run is a user's who runs nothing else (nobody may
// run other tests at the same time), allowed four tasks.
TEST_F(Gang, APortWhoseThreadCannotStartFailsAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run kovran as another user";
  fs::permissions(directory_.path(), fs::perms(0777));
  std::string data = randomBytes(200, 7);
  std::string fw = file("fw.bin", data);
  fs::permissions(fw, fs::perms(0644));
  device::DeviceSettings settings;
  settings.count = data.size();
  std::vector<std::unique_ptr<BackgroundDevice>> devices;
  std::vector<std::string> ports;
  for (int i = 0; i < 8; ++i) {
    devices.push_back(std::make_unique<BackgroundDevice>(settings));
    ports.push_back(devices.back()->path());
    ASSERT_EQ(chmod(ports.back().c_str(), 0666), 0);
  }
  std::vector<std::string> launcher = {
      "setpriv", "--reuid=64321", "--regid=64321", "--clear-groups",
      "--",      "prlimit",       "--nproc=4",     "--"};
  // The build folder may lie where the other user cannot reach it.
  std::string kovran = path("kovran");
  fs::copy_file(kKovran, kovran);
  fs::permissions(kovran, fs::perms(0755));
  GangRun run(ports, {"--report", path("report.jsonl"), "--timeout", "10", fw}, path("errors"),
              launcher, kovran);
  expectExit(run.waitForExit(), 3);
  std::vector<std::string> report = lines(readWhole(path("report.jsonl")));
  ASSERT_EQ(report.size(), ports.size()) << run.errors();
  std::size_t failed = 0;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    SCOPED_TRACE(ports[i]);
    if (withoutSeconds(report[i]) == reportLine(ports[i], {fw}, data.size(), 0, "")) {
      EXPECT_EQ(devices[i]->received(), data);
    } else {
      ++failed;
      EXPECT_EQ(withoutSeconds(report[i]),
                reportLine(ports[i], {}, 0, 3,
                           ports[i] + ": the port's thread could not be started: "
                                      "Resource temporarily unavailable"));
    }
    EXPECT_FALSE(nameLockLeftBy(run.pid(), ports[i]));
  }
  EXPECT_GT(failed, 0u);
  EXPECT_LT(failed, ports.size());
  EXPECT_NE(run.errors().find("kovran: " + std::to_string(failed) + " of 8 ports failed: "),
            std::string::npos)
      << run.errors();
}

// Every port looks up its node's group at once; each cause names its own node's group.
TEST_F(Gang, EachPermissionCauseNamesItsOwnGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run kovran as the user nobody";
  fs::permissions(directory_.path(), fs::perms(0777));
  std::vector<std::pair<gid_t, std::string>> groups;
  for (const char* name : {"adm", "sys", "lp", "dialout", "mail", "news", "uucp", "disk"}) {
    if (const group* entry = getgrnam(name)) groups.emplace_back(entry->gr_gid, name);
  }
  ASSERT_GE(groups.size(), 3u);
  std::vector<std::unique_ptr<BackgroundDevice>> devices;
  std::vector<std::string> ports;
  for (std::size_t i = 0; i < 32; ++i) {
    devices.push_back(
        std::make_unique<BackgroundDevice>(asking(3, 1), BackgroundDevice::Start::Later));
    ports.push_back(devices.back()->path());
    ASSERT_EQ(chown(ports.back().c_str(), 0, groups[i % groups.size()].first), 0);
    ASSERT_EQ(chmod(ports.back().c_str(), 0660), 0);
  }
  std::string fw = file("fw.bin", "abc");
  fs::permissions(fw, fs::perms(0644));
  GangRun run(ports, {"--report", path("report.jsonl"), fw}, path("errors"),
              {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"});
  expectExit(run.waitForExit(), 3);
  std::vector<std::string> report = lines(readWhole(path("report.jsonl")));
  ASSERT_EQ(report.size(), ports.size()) << run.errors();
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const std::string& name = groups[i % groups.size()].second;
    EXPECT_EQ(withoutSeconds(report[i]),
              reportLine(ports[i], {}, 0, 3,
                         ports[i] + ": permission denied: the device belongs to group " + name +
                             " (sudo usermod -aG " + name + " nobody, then log in again)"));
  }
}

std::size_t newlines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Ten ports fit a 24-row terminal; of 64, 22 get a row and the rest a summary row. The block
// is written once and then only redrawn, so the screen never scrolls while ports run.
TEST_F(Gang, OnATerminalEachPortKeepsOneRowInPlace) {
  std::string data = file("fw.bin", randomBytes(2000, 4));
  for (std::size_t count : {10u, 64u}) {
    SCOPED_TRACE(std::to_string(count) + " ports");
    std::vector<std::unique_ptr<BackgroundDevice>> devices;
    std::vector<std::string> ports;
    for (std::size_t i = 0; i < count; ++i) {
      // Half the file, then silence: the rows stay on show until the signal.
      devices.push_back(
          std::make_unique<BackgroundDevice>(mixedPace(i, 1000), BackgroundDevice::Start::Later));
      ports.push_back(devices.back()->path());
    }
    SessionOptions options = kovranOptions(80);
    for (const std::string& port : ports) {
      options.args.push_back("--port");
      options.args.push_back(port);
    }
    options.args.push_back(data);
    TerminalSession session(kKovran, options);
    ASSERT_TRUE(eventually([&] { return waitsOnEveryPort(session.pid(), ports, count); }));
    for (auto& device : devices) device->start();
    for (auto& device : devices) ASSERT_TRUE(device->waitUntilDone());
    std::size_t shown = count <= 23 ? count : 22;
    ASSERT_TRUE(session.waitFor([&] {
      for (std::size_t i = 0; i < shown; ++i) {
        // Each row redrawn to the last count, also once its device has gone quiet.
        std::string row = session.row(static_cast<int>(i));
        if (!row.starts_with(portColumn(ports, i)) ||
            row.find(": 1000 of 2000 bytes (50%)") == std::string::npos) {
          return false;
        }
      }
      return true;
    })) << session.screenText();
    std::size_t blockRows = shown + (shown < count ? 1 : 0);
    if (shown < count) {
      EXPECT_EQ(session.row(static_cast<int>(shown)),
                "+42 more ports: 42 running, 0 done, 0 failed");
    }
    EXPECT_EQ(session.cursor().row, static_cast<int>(blockRows));
    EXPECT_EQ(newlines(session.rawOutput()), blockRows) << "the screen scrolled";
    session.signalProgram(SIGTERM);
    std::optional<ExitStatus> status = session.waitForExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 143);
  }
}

// Long names as by-id links give, a row that must be fitted, and a terminal resized twice:
// the block is laid out anew each time, and no count is ever shown cut ("after 50" for 500).
TEST_F(Gang, OnAResizedTerminalTheRowsAreLaidOutAnewWithNoNumberCut) {
  std::string data = file("fw.bin", randomBytes(2000, 12));
  device::DeviceSettings hangingUp = asking(2000, 4);
  hangingUp.hangupAfter = 500;
  std::vector<std::unique_ptr<BackgroundDevice>> devices;
  devices.push_back(std::make_unique<BackgroundDevice>(hangingUp, BackgroundDevice::Start::Later));
  for (int i = 0; i < 2; ++i) {
    devices.push_back(
        std::make_unique<BackgroundDevice>(asking(1000, 4), BackgroundDevice::Start::Later));
  }
  std::vector<std::string> links, nodes;
  SessionOptions options = kovranOptions(120);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    links.push_back(path("usb-FTDI_FT_USB_UART_ABCDEFGH-if-port-" + std::string(1, 'a' + i)));
    ASSERT_EQ(symlink(devices[i]->path().c_str(), links.back().c_str()), 0);
    nodes.push_back(devices[i]->path());
    options.args.push_back("--port");
    options.args.push_back(links.back());
  }
  options.args.push_back(data);
  TerminalSession session(kKovran, options);
  ASSERT_TRUE(eventually([&] { return waitsOnEveryPort(session.pid(), nodes, 3); }));
  for (auto& device : devices) device->start();
  for (auto& device : devices) ASSERT_TRUE(device->waitUntilDone());
  auto laidOut = [&](std::size_t width) {
    return session.waitFor([&] {
      for (int row = 0; row < 3; ++row) {
        if (session.row(row).empty() || session.row(row).size() >= width) return false;
      }
      return session.row(0).find("after 500 bytes") != std::string::npos &&
             session.row(1).find("50%") != std::string::npos &&
             session.row(2).find("50%") != std::string::npos && session.row(3).empty() &&
             session.cursor().row == 3;
    });
  };
  ASSERT_TRUE(laidOut(120)) << session.screenText();
  session.resize(24, 60);
  ASSERT_TRUE(laidOut(60)) << session.screenText();
  EXPECT_TRUE(session.row(0).starts_with("...")) << "the port's name shortened from the left";
  session.resize(24, 40);
  ASSERT_TRUE(session.waitFor([&] { return session.row(0).size() < 40 && session.row(1).size() < 40; }))
      << session.screenText();
  std::string row = session.row(0);
  EXPECT_TRUE(row.find("after 5") == std::string::npos || row.find("after 500 bytes") != std::string::npos)
      << row;
  session.signalProgram(SIGTERM);
  std::optional<ExitStatus> status = session.waitForExit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 143);
}

}  // namespace
}  // namespace kovran::e2e
