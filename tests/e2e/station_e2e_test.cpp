// build/kovran as a station: ports that appear late, go and come back, and devices served one
// after another.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "kovran_session.h"
#include "started_run.h"
#include "support/e2e/eventually.h"
#include "support/temp_directory.h"

namespace kovran::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The search resumes one character past each match, so overlapping matches count too: "aa" is
// found twice in "aaa". The needle must not be empty, since an empty one matches at every
// position.
std::size_t occurrences(const std::string& haystack, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// A run whose port may not be there yet, its standard error kept in a file.
class StationRun {
 public:
  // Unlike StartedRun, this returns without waiting for the port to be held, because the port may
  // not exist yet; a test learns how far the program has come through said(). The file is
  // truncated on opening, so a later run given the same path starts with no old messages to match.
  StationRun(const std::vector<std::string>& args, const std::string& errors) : errors_(errors) {
    int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ChildSetup setup{kKovran, args, withCom1(""), -1, -1, fd, -1, {}, 0};
    child_ = std::make_unique<ChildProcess>(setup);
    ::close(fd);
  }

  std::string errors() const { return readWhole(errors_); }
  // Waits until standard error has said this `count` times.
  bool said(const std::string& text, std::size_t count = 1) {
    // The whole file is read and counted afresh at each try, so count is a total since the run
    // began, not the number of new messages: to wait for a message's third appearance, pass 3. The
    // result is false if it has not come by the time eventually gives up.
    return eventually([&] { return occurrences(errors(), text) >= count; });
  }
  pid_t pid() const { return child_->pid(); }
  void signal(int number) { ::kill(child_->pid(), number); }
  std::optional<ExitStatus> waitForExit() {
    // The result of the wait is dropped on purpose: a program that is still running shows up in
    // the status, which expectExit checks before it looks at the code.
    eventually([this] { return child_->hasExited(); });
    return child_->status();
  }

 private:
  std::string errors_;
  std::unique_ptr<ChildProcess> child_;
};

std::string sha256(const std::string& bytes) {
  device::Sha256 digest;
  digest.update(bytes);
  return digest.hexDigest();
}

// Settings for a device that asks for count bytes. The tests pass the size of the data, so that
// the device is done just when the whole file has arrived.
device::DeviceSettings asking(std::size_t count) {
  device::DeviceSettings settings;
  settings.count = count;
  settings.quietMs = 0;
  return settings;
}

// GoogleTest builds a new fixture for each test, so links, reports and error files of one test are
// not seen by another. The runs and boards are locals of the test body and are destroyed before
// the directory is.
class Station : public ::testing::Test {
 protected:
  std::string path(const std::string& name) { return (directory_.path() / name).string(); }
  std::string file(const std::string& name, const std::string& content) {
    // The stream is a temporary and is closed at the end of this statement, so the content is in
    // the file before the path is handed to a program.
    std::ofstream(path(name), std::ios::binary) << content;
    return path(name);
  }
  // Where a USB adapter's by-id link would be; its folder goes with the last adapter.
  std::string byIdLink() { return path("serial/by-id/usb-Board_0001-if00-port0"); }
  // The parent folders are made each time because unplug takes them away. create_symlink throws if
  // the link is already there, so one board has to be unplugged before the next is plugged.
  void plug(const BackgroundDevice& board) {
    fs::create_directories(fs::path(byIdLink()).parent_path());
    fs::create_symlink(board.path(), byIdLink());
  }
  // remove_all deletes the link itself and does not follow it, so the board's pty is left alone.
  void unplug() { fs::remove_all(path("serial")); }

  TempDirectory directory_;
};

TEST_F(Station, WaitsForALinkThatAppearsLate) {
  std::string data = randomBytes(3000, 1);
  StationRun run({"--wait", "-p", byIdLink(), file("fw.bin", data)}, path("errors"));
  ASSERT_TRUE(run.said("waiting for " + byIdLink() + " to appear\n")) << run.errors();
  // The board is made only after the program has said that it waits, so the link cannot have been
  // there at the start.
  BackgroundDevice board(asking(data.size()));
  plug(board);
  ASSERT_TRUE(board.waitUntilDone());
  EXPECT_EQ(board.received(), data);
  expectExit(run.waitForExit(), 0);
}

TEST_F(Station, AWaitEndsAtItsLimitOrBySignal) {
  std::string data = file("fw.bin", "abc");
  StationRun limited({"--wait=1", "-p", byIdLink(), data}, path("errors"));
  expectExit(limited.waitForExit(), 3);
  EXPECT_EQ(limited.errors(), "waiting for " + byIdLink() + " to appear\nkovran: " + byIdLink() +
                                  ": did not appear within 1 second\n");

  // A file of its own for the second run leaves the first run's messages out of what said()
  // matches here.
  StationRun stopped({"--wait", "-p", byIdLink(), data}, path("errors2"));
  ASSERT_TRUE(stopped.said("to appear\n"));
  stopped.signal(SIGHUP);
  // 128 plus the signal's number: SIGHUP is 1, so 129. The tests below expect 130 for SIGINT (2)
  // and 143 for SIGTERM (15) in the same way.
  expectExit(stopped.waitForExit(), 129);
  EXPECT_TRUE(
      stopped.said("kovran: stopped by SIGHUP while waiting for " + byIdLink() + " to appear\n"))
      << stopped.errors();
}

TEST_F(Station, RepeatServesThreeBoardsInARowEachOnceUntilStopped) {
  std::string data = randomBytes(2000, 2);
  StationRun run({"--repeat", "--report", path("report"), "-p", byIdLink(), file("fw.bin", data)},
                 path("errors"));
  std::vector<std::string> nodes;
  for (int board = 1; board <= 3; ++board) {
    SCOPED_TRACE(board);
    // Messages add up over the run, so board 2 is plugged only after the second "to appear", which
    // shows that the removal of board 1 was noticed.
    ASSERT_TRUE(run.said("to appear\n", static_cast<std::size_t>(board))) << run.errors();
    BackgroundDevice device(asking(data.size()));
    nodes.push_back(device.path());
    plug(device);
    ASSERT_TRUE(device.waitUntilDone());
    EXPECT_EQ(device.received(), data);
    // The board stays until the station has seen its pass end; then the next takes its place.
    ASSERT_TRUE(run.said("to go away\n", static_cast<std::size_t>(board))) << run.errors();
    unplug();
  }
  // The fourth wait follows the third removal. The signal therefore arrives between passes, and
  // the report holds three finished records with no fourth begun.
  ASSERT_TRUE(run.said("to appear\n", 4));
  run.signal(SIGTERM);
  expectExit(run.waitForExit(), 143);
  std::string report = readWhole(path("report"));
  EXPECT_EQ(occurrences(report, "\"exit_status\":0,\"cause\":null,\"attempts\":1,"), 3u) << report;
  // Each pass's record names its board (a pty number may come again) and the digest of what
  // it got, as the board itself saw it.
  for (const std::string& node : nodes) {
    // At least one rather than exactly one: each board is destroyed at the end of its turn, so a
    // later one may get the same pty number, and its node then matches in two records.
    EXPECT_GE(occurrences(report, "\"name\":\"" + byIdLink() + "\",\"node\":\"" + node + "\""), 1u)
        << report;
  }
  EXPECT_EQ(
      occurrences(report, "\"size\":2000,\"bytes_sent\":2000,\"sha256\":\"" + sha256(data) + "\""),
      3u)
      << report;
  EXPECT_EQ(occurrences(report, "\"pace\":{\"requests\":2000,"), 3u) << report;
  EXPECT_EQ(occurrences(report, "\n"), 3u) << report;
  EXPECT_TRUE(run.said(byIdLink() + ": 3 passes (0 failed), 3 sends\n")) << run.errors();
}

// In a gang every port cycles on its own: one port's boards come and go while the other's
// first is still missing, and every pass of both is a line of the one report.
TEST_F(Station, InAGangEveryPortCyclesOnItsOwn) {
  // Each port has a folder tree of its own, so plugging and unplugging on the left never touches
  // the path the right port waits for.
  std::string data = randomBytes(700, 7);
  std::string left = path("left/serial/by-id/usb-A-if00"),
              right = path("right/serial/by-id/usb-B-if00");
  auto plugAt = [](const std::string& link, const BackgroundDevice& board) {
    fs::create_directories(fs::path(link).parent_path());
    fs::create_symlink(board.path(), link);
  };
  // Appended, each pass's line is in the file as soon as the pass has ended.
  StationRun run({"--repeat", "--report-append", path("report"), "-p", left, "-p", right,
                  file("fw.bin", data)},
                 path("errors"));
  for (int board = 1; board <= 2; ++board) {
    BackgroundDevice device(asking(data.size()));
    plugAt(left, device);
    ASSERT_TRUE(device.waitUntilDone());
    EXPECT_EQ(device.received(), data);
    // The pass has ended once the port waits for its board to go.
    ASSERT_TRUE(eventually([&] {
      return occurrences(readWhole(path("report")), left) >= static_cast<std::size_t>(board);
    }));
    // Just the link goes and its folder stays, unlike in unplug; create_directories then finds the
    // folder in place for the next board and does nothing.
    fs::remove(left);
  }
  // The right port gets its first board only after the left has served two, so the left's passes
  // cannot have depended on it.
  BackgroundDevice late(asking(data.size()));
  plugAt(right, late);
  ASSERT_TRUE(late.waitUntilDone());
  EXPECT_EQ(late.received(), data);
  // Two lines from the left and one from the right: the third newline means the last pass is
  // recorded, and the signal can no longer cut it short.
  ASSERT_TRUE(eventually([&] { return occurrences(readWhole(path("report")), "\n") >= 3; }));
  run.signal(SIGTERM);
  expectExit(run.waitForExit(), 143);
  std::string report = readWhole(path("report"));
  // Matching from the opening brace counts records by their port, whatever other mentions of the
  // link a record holds.
  EXPECT_EQ(occurrences(report, "{\"port\":\"" + left + "\""), 2u) << report;
  EXPECT_EQ(occurrences(report, "{\"port\":\"" + right + "\""), 1u) << report;
  EXPECT_EQ(occurrences(report, "\"exit_status\":0,"), 3u) << report;
  EXPECT_TRUE(run.said(left + ": 2 passes (0 failed), 2 sends\n")) << run.errors();
  EXPECT_TRUE(run.said(right + ": 1 pass (0 failed), 1 send\n")) << run.errors();
}

// The next board in place before the station has looked: its removal was seen all the same.
TEST_F(Station, RepeatTakesABoardSwappedAtOnceForTheNext) {
  std::string data = randomBytes(500, 6);
  StationRun run({"--repeat", "-p", byIdLink(), file("fw.bin", data)}, path("errors"));
  ASSERT_TRUE(run.said("to appear\n"));
  // Held by pointer so that the first board can be destroyed before the second is made, as when
  // one is pulled out and another takes its place.
  auto first = std::make_unique<BackgroundDevice>(asking(data.size()));
  plug(*first);
  ASSERT_TRUE(first->waitUntilDone());
  ASSERT_TRUE(run.said("to go away\n")) << run.errors();
  // From here to the second plug nothing waits for the program, so it may never find the link
  // missing. A second "to appear" is not awaited for that reason; the second board being served is
  // the proof.
  unplug();
  first.reset();
  BackgroundDevice second(asking(data.size()));
  plug(second);
  ASSERT_TRUE(second.waitUntilDone()) << run.errors();
  EXPECT_EQ(second.received(), data);
  run.signal(SIGINT);
  expectExit(run.waitForExit(), 130);
}

TEST_F(Station, ARetryAfterAHangUpSendsAgainFromTheFirstByte) {
  SerialLine line;
  std::string data = randomBytes(5000, 3);
  StartedRun run({"--retry", "1", file("fw.bin", data)}, line, path("errors"));
  ASSERT_TRUE(run.portOpen());
  ASSERT_TRUE(firstRequestAnswered(line));
  line.sendRequests(99);
  // The answered first request gave one byte and the 99 requests give the rest, so the line breaks
  // after 100 of 5000 bytes, well inside the send.
  ASSERT_TRUE(line.waitForBytes(100));
  line.hangUp();
  // Cleared after the hang-up and before the reconnect, so that what is received from here on
  // belongs to the second attempt. Left in place, the old bytes would make firstRequestAnswered
  // return true at once and would spoil the comparison with the data.
  line.takeReceived();
  line.reconnect();
  ASSERT_TRUE(firstRequestAnswered(line)) << run.report();
  // In steps the receive buffer holds.
  while (line.received().size() < data.size()) {
    // With one byte already in, 4999 remain: four steps of 1000 and a last one of 999. The minimum
    // keeps the requests from exceeding the bytes left.
    std::size_t step = std::min<std::size_t>(1000, data.size() - line.received().size());
    // Worked out before the requests go, because received() grows as soon as they are answered.
    std::size_t total = line.received().size() + step;
    line.sendRequests(static_cast<int>(step));
    ASSERT_TRUE(line.waitForBytes(total)) << run.report();
  }
  expectExit(run.waitForExit(), 0);
  EXPECT_EQ(line.received(), data);
  EXPECT_NE(run.report().find("retry 1 of 1: sending again from the start\n"), std::string::npos)
      << run.report();
}

TEST_F(Station, RetriesThatRunOutEndWithTheLineFailureAndCountTheAttempts) {
  SerialLine line;
  std::string data = randomBytes(5000, 4);
  StartedRun run({"--retry", "1", "--report", path("report"), file("fw.bin", data)}, line,
                 path("errors"));
  ASSERT_TRUE(run.portOpen());
  // One retry means two attempts, and both are broken here. Waiting for an answered request first
  // makes sure each hang-up hits an attempt that has the port open and is sending.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ASSERT_TRUE(firstRequestAnswered(line)) << run.report();
    line.hangUp();
    line.takeReceived();
    line.reconnect();
  }
  expectExit(run.waitForExit(), 4);
  std::string report = readWhole(path("report"));
  EXPECT_NE(report.find("\"exit_status\":4,"), std::string::npos) << report;
  EXPECT_NE(report.find("\"attempts\":2,"), std::string::npos) << report;
}

TEST_F(Station, AnAppendedReportKeepsTheLinesOfEveryRun) {
  std::string data = file("fw.bin", "abc");
  std::ofstream(path("report")) << "{\"earlier\":true}\n";
  for (int run = 0; run < 2; ++run) {
    // The board is there before the program starts, so no wait is needed, and each run ends by
    // itself after its single pass.
    BackgroundDevice board(asking(3));
    StationRun station({"--report-append", path("report"), "-p", board.path(), data},
                       path("errors"));
    expectExit(station.waitForExit(), 0);
  }
  std::string report = readWhole(path("report"));
  // Searching backwards from position 0 can match only at the very start, so this checks that the
  // earlier line is still first and that a record follows it directly.
  EXPECT_EQ(report.rfind("{\"earlier\":true}\n{\"port\":", 0), 0u) << report;
  EXPECT_EQ(occurrences(report, "\"exit_status\":0,"), 2u) << report;
  EXPECT_EQ(occurrences(report, "\n"), 3u) << report;
}

// Asked to explain, a batch run ends with how each device asked.
TEST_F(Station, ExplainedTheRunEndsWithThePaceOfEachPort) {
  std::string data = file("fw.bin", "abcde");
  BackgroundDevice board(asking(5));
  StationRun run({"--explain", "-p", board.path(), data}, path("errors"));
  expectExit(run.waitForExit(), 0);
  std::string errors = run.errors();
  std::string pace = board.path() + ": 5 requests, longest pause ";
  // The length of the pause depends on the machine, so only the text before and after the number
  // is checked.
  EXPECT_NE(errors.find(pace), std::string::npos) << errors;
  EXPECT_TRUE(errors.ends_with(" ms\n")) << errors;
}

// Bound but not listening: connects are refused until listen() is called.
class LateListener {
 public:
  // Binding to port 0 lets the kernel pick a free port, and getsockname reads back which one. The
  // port is thus reserved and address() can be given to the program before anything listens.
  LateListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof where;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&where), length), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&where), &length);
    port_ = ntohs(where.sin_port);
  }
  ~LateListener() { ::close(fd_); }
  std::string address() const { return "socket://127.0.0.1:" + std::to_string(port_); }
  void listen() { EXPECT_EQ(::listen(fd_, 1), 0); }
  // Polling first puts a limit on the wait, where accept alone would block for good if no one
  // connected. The result is -1 on a timeout or a failed accept; otherwise the caller owns the
  // descriptor and closes it.
  int accept() {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(kDefaultTimeout.count())) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_;
  int port_ = 0;
};

// Asks for each byte in turn over the connection; what came, until count or the end.
std::string askOverSocket(int fd, std::size_t count) {
  // One request is out at a time: the next "!" is written only once the last byte has come. A
  // failed write, five seconds without an answer or a closed connection (read gives 0) ends the
  // loop early, and the shorter string then fails the caller's comparison.
  std::string got;
  while (got.size() < count) {
    if (::write(fd, "!", 1) != 1) break;
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 5000) != 1) break;
    char byte;
    if (::read(fd, &byte, 1) != 1) break;
    got += byte;
  }
  return got;
}

TEST_F(Station, WaitsForAServerThatStartsListeningLate) {
  LateListener server;
  std::string data = randomBytes(300, 5);
  StationRun run({"--wait=30", "-p", server.address(), file("fw.bin", data)}, path("errors"));
  ASSERT_TRUE(run.said("waiting for " + server.address() + " to answer\n")) << run.errors();
  // Called only after the program has said that it waits, so it met a server that was not
  // answering before this one began to listen.
  server.listen();
  int connection = server.accept();
  ASSERT_GE(connection, 0);
  EXPECT_EQ(askOverSocket(connection, data.size()), data);
  // The connection is kept open until the program has exited, so its end comes from having sent
  // the file and not from the server closing first.
  expectExit(run.waitForExit(), 0);
  ::close(connection);
  // The message is given once for the whole wait, not once for each connection attempt.
  EXPECT_EQ(occurrences(run.errors(), "to answer"), 1u) << run.errors();
}

}  // namespace
}  // namespace kovran::e2e
