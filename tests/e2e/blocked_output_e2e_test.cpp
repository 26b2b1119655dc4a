// build/kovran with a standard error that nobody reads: a full pipe, or a terminal paused with
// Ctrl-S. The ports go on at their devices' pace, the timeout and the ending signals still end
// the run with their statuses, and the run ends within a bounded time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <memory>

#include "kovran_session.h"
#include "started_run.h"
#include "support/e2e/eventually.h"
#include "support/temp_directory.h"

namespace kovran::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCtrlS = "\x13";

// A pipe filled to the brim, whose reader never reads; blocking again once full, as a pipe to
// a stalled reader is.
class FullPipe {
 public:
  FullPipe() {
    if (pipe2(ends_, O_CLOEXEC) != 0) return;
    fcntl(ends_[1], F_SETFL, O_NONBLOCK);
    std::string chunk(4096, 'x');
    while (write(ends_[1], chunk.data(), chunk.size()) > 0) {
    }
    fcntl(ends_[1], F_SETFL, 0);
  }
  ~FullPipe() {
    close(ends_[0]);
    close(ends_[1]);
  }
  FullPipe(const FullPipe&) = delete;
  FullPipe& operator=(const FullPipe&) = delete;
  int writeEnd() const { return ends_[1]; }

 private:
  int ends_[2] = {-1, -1};
};

device::DeviceSettings asking(std::uint64_t count) {
  device::DeviceSettings settings;
  settings.count = count;
  settings.burst = 7;
  return settings;
}

class BlockedOutput : public ::testing::Test {
 protected:
  std::string file(const std::string& name, const std::string& content) {
    std::string path = (directory_.path() / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string path(const std::string& name) const { return (directory_.path() / name).string(); }

  // Every device's path as a --port, then the rest.
  static std::vector<std::string> argsFor(
      const std::vector<std::unique_ptr<BackgroundDevice>>& devices,
      std::vector<std::string> rest) {
    std::vector<std::string> args;
    for (const auto& device : devices) {
      args.push_back("--port");
      args.push_back(device->path());
    }
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  }

  TempDirectory directory_;
};

std::optional<ExitStatus> exitOf(ChildProcess& child) {
  eventually([&] { return child.hasExited(); });
  return child.status();
}

// Were a write to the full pipe to block, the first line that does not fit would stop the port
// behind it for good.
TEST_F(BlockedOutput, AFullPipeHoldsUpNoPortAndTheRunEnds) {
  std::string data = randomBytes(3000, 7);
  std::string fw = file("fw.bin", data);
  for (std::size_t ports : {1u, 3u}) {
    SCOPED_TRACE(std::to_string(ports) + " ports");
    FullPipe errors;
    auto all = backgroundDevices(ports, asking(2 * data.size()), BackgroundDevice::Start::Now);
    ChildSetup setup{kKovran, argsFor(all, {"--report", path("report.jsonl"), fw, fw}),
                     withCom1(""), -1, -1, errors.writeEnd(), -1, "", 0};
    ChildProcess child(setup);
    expectExit(exitOf(child), 0);
    for (const auto& device : all) {
      ASSERT_TRUE(device->waitUntilDone());
      EXPECT_TRUE(device->received() == data + data) << device->received().size() << " bytes";
    }
    std::string report = readWhole(path("report.jsonl"));
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), static_cast<long>(ports)) << report;
  }
}

// The report's own complaints go the same bounded way: a report that cannot be made, or a
// FIFO with no reader, still ends the run with its status while nobody reads the complaint.
TEST_F(BlockedOutput, AReportThatCannotBeWrittenSaysSoWithoutHangingTheRun) {
  std::string fw = file("fw.bin", "abc");
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  for (const std::string& report : {path("no-such-folder/report.jsonl"), path("fifo")}) {
    SCOPED_TRACE(report);
    FullPipe errors;
    BackgroundDevice device(asking(3), BackgroundDevice::Start::Now);
    ChildSetup setup{kKovran, {"--port", device.path(), "--report", report, fw}, withCom1(""),
                     -1, -1, errors.writeEnd(), -1, "", 0};
    ChildProcess child(setup);
    expectExit(exitOf(child), 1);
  }
}

TEST_F(BlockedOutput, TheTimeoutAndTheEndingSignalsStillEndTheRun) {
  std::string fw = file("fw.bin", "abc");
  struct Case {
    const char* name;
    int signal;  // 0: the timeout ends it
    int status;
  };
  for (std::size_t ports : {1u, 3u}) {
    for (const Case& c : {Case{"timeout", 0, 5}, Case{"SIGTERM", SIGTERM, 143},
                          Case{"SIGINT", SIGINT, 130}}) {
      SCOPED_TRACE(std::to_string(ports) + " ports, " + c.name);
      FullPipe errors;
      // Never started: the devices never ask.
      auto silent = backgroundDevices(ports, asking(3), BackgroundDevice::Start::Later);
      std::vector<std::string> rest = {fw};
      if (c.signal == 0) rest = {"--timeout", "1", fw};
      ChildSetup setup{kKovran, argsFor(silent, rest), withCom1(""), -1, -1, errors.writeEnd(),
                       -1, "", 0};
      ChildProcess child(setup);
      if (c.signal != 0) {
        ASSERT_TRUE(eventually([&] { return holdsEvery(child.pid(), pathsOf(silent)); }));
        kill(child.pid(), c.signal);
      }
      expectExit(exitOf(child), c.status);
    }
  }
}

// Ctrl-S stops a terminal's output until Ctrl-Q; the run must not wait for it.
TEST_F(BlockedOutput, ATerminalPausedWithCtrlSHoldsUpNoPort) {
  std::string data = randomBytes(20000, 8);
  std::string fw = file("fw.bin", data);
  for (std::size_t ports : {1u, 3u}) {
    SCOPED_TRACE(std::to_string(ports) + " ports");
    auto all = backgroundDevices(ports, asking(data.size()), BackgroundDevice::Start::Later);
    SessionOptions options = kovranOptions(100);
    options.args = argsFor(all, {"--report", path("report.jsonl"), fw});
    TerminalSession session(kKovran, options);
    ASSERT_TRUE(eventually([&] { return holdsEvery(session.pid(), pathsOf(all)); }));
    session.typeOnTerminal(kCtrlS);
    for (auto& device : all) device->start();
    for (const auto& device : all) {
      ASSERT_TRUE(device->waitUntilDone());
      EXPECT_TRUE(device->received() == data) << device->received().size() << " bytes";
    }
    std::optional<ExitStatus> status = session.waitForExit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->cleanExit());
    EXPECT_NE(readWhole(path("report.jsonl")).find("\"exit_status\":0"), std::string::npos);
  }
}

}  // namespace
}  // namespace kovran::e2e
