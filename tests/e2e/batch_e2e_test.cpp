// build/kovran from the command line: batch runs with their exit statuses and reports, the
// explanations at the prompt, help, version and the port listing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <random>
#include <sstream>
#include <thread>

#include "common/version.h"
#include "kovran_session.h"
#include "started_run.h"
#include "support/temp_directory.h"

namespace kovran::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A directory anyone may read, so that a run as another user can reach its files.
class Batch : public ::testing::Test {
 protected:
  // The mode is replaced, not added to: everyone may list and enter the directory, while writing
  // stays with its owner.
  void SetUp() override { fs::permissions(directory_.path(), fs::perms(0755)); }

  // Returns the full path. The stream is a temporary that closes at the end of its statement, so
  // the content is on file before the mode is set and before a program is started on it. The
  // explicit 0644 holds whatever the umask is. A name used twice gets its old content replaced.
  std::string file(const std::string& name, const std::string& content) {
    std::string path = (directory_.path() / name).string();
    std::ofstream(path, std::ios::binary) << content;
    fs::permissions(path, fs::perms(0644));
    return path;
  }

  // For runs that need no help while they go on: it hands back the finished result. Tests that
  // must send requests, hang up or signal in mid-run use StartedRun or TerminalSession instead.
  RedirectedResult run(std::vector<std::string> args, Environment environment = withCom1(""),
                       const std::string& input = "") {
    RedirectedOptions options;
    options.args = std::move(args);
    options.environment = std::move(environment);
    options.input = input;
    return runRedirected(kKovran, options);
  }

  // GoogleTest builds a new fixture object for each test, so no test sees the files of another.
  TempDirectory directory_;
};

// The two contents come from different seeds, so files sent in the wrong order would show. The
// second length is odd: the file ends on half a word, and the comparison also proves that no
// filler byte follows it.
TEST_F(Batch, SendsEveryFileWholeInTurnAndExitsZero) {
  device::DeviceSettings settings;
  settings.quietMs = 1500;
  settings.burst = 4;
  BackgroundDevice device(settings);
  std::string first = randomBytes(3000, 1);
  std::string second = randomBytes(1025, 2);
  std::string a = file("first.bin", first);
  std::string b = file("second-with-a-long-name.firmware", second);
  // Whatever stdin holds, it is never read: Esc bytes there stop nothing.
  RedirectedResult result = run({a, b}, withCom1(device.path()), "\x1b\x1b\x1b\r\r");
  expectStatus(result, 0);
  device.waitUntilDone();
  EXPECT_EQ(device.received(), first + second);
  // The end line carries a duration and a rate that differ from run to run; paceless takes them
  // out so that the rest can be compared exactly.
  EXPECT_EQ(paceless(result.errors), a + ": sending 3000 bytes\n" + a + ": 3000 bytes sent\n" + b +
                                         ": sending 1025 bytes\n" + b + ": 1025 bytes sent\n");
  EXPECT_EQ(result.output, "");
}

// The bad path stands before a good one, and the good one must stay unsent too. The error text is
// compared whole, so a "sending" line before the cause would fail the test.
TEST_F(Batch, BadFilesStopTheRunWithStatusOneAndNothingSent) {
  SerialLine line;
  std::string fifo = (directory_.path() / "fifo").string();
  // Nobody writes to this FIFO, so a plain blocking open for reading would hang. The run has to
  // refuse it without waiting for a writer.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  std::string missing = (directory_.path() / "missing.bin").string();
  std::string directory = directory_.path().string();
  std::string good = file("good.bin", "never sent");
  struct Case {
    std::string path;
    std::string cause;
  };
  for (const Case& c : {Case{missing, missing + ": not found"},
                        Case{directory, directory + ": is a directory"},
                        Case{fifo, fifo + ": not a regular file"},
                        Case{"", "the file name is empty"}}) {
    RedirectedResult result = run({c.path, good}, withCom1(line.path()));
    expectStatus(result, 1);
    EXPECT_EQ(result.errors, "kovran: " + c.cause + "\n");
  }
  // One line serves all four runs, so this single look covers every one of them.
  EXPECT_EQ(line.received(), "");
}

// Each case must end with status 2, which keeps a wrong command line apart from a bad file, status
// 1. In the second case the port is given twice, yet the complaint is about the missing file.
TEST_F(Batch, ABadCommandLineExitsTwoWithAHint) {
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  };
  for (const Case& c : {Case{{"--x"}, "kovran: unrecognized option '--x'"},
                        Case{{"--port", "COM2", "-p", "COM3"}, "kovran: no file to send"},
                        Case{{"--timeout", "soon", "f"}, "kovran: invalid timeout 'soon' (whole seconds, at least 1)"},
                        Case{{"-t", "0", "f"}, "kovran: invalid timeout '0' (whole seconds, at least 1)"}}) {
    RedirectedResult result = run(c.args);
    expectStatus(result, 2);
    EXPECT_EQ(result.errors, c.firstLine + "\nTry 'kovran --help' for more information.\n");
    EXPECT_EQ(result.output, "");
  }
}

// The version number is written out here instead of being taken from a constant, so a new version
// has to change this line as well.
TEST_F(Batch, HelpAndVersionGoToStandardOutput) {
  RedirectedResult version = run({"--version"});
  expectStatus(version, 0);
  EXPECT_EQ(version.output, "kovran 0.2.0\n" + std::string(kVersionNotice));
  RedirectedResult help = run({"--help"});
  expectStatus(help, 0);
  EXPECT_TRUE(help.output.starts_with("Usage: kovran")) << help.output;
  EXPECT_NE(help.output.find("--list-ports"), std::string::npos);
  EXPECT_TRUE(help.output.ends_with(kBugReportLine)) << help.output;
  EXPECT_EQ(help.errors, "");
}

// The informational options are compared by output with their long forms. For -p and -t a real
// transfer is the proof, with one value given as an argument of its own and the other attached, as
// in -t5.
TEST_F(Batch, ShortOptionsDoWhatTheLongOnesDo) {
  for (const auto& [shortForm, longForm] : {std::pair{"-h", "--help"}, std::pair{"-V", "--version"}}) {
    RedirectedResult shortRun = run({shortForm});
    expectStatus(shortRun, 0);
    EXPECT_EQ(shortRun.output, run({longForm}).output) << shortForm;
  }
  device::DeviceSettings settings;
  settings.quietMs = 1500;
  BackgroundDevice device(settings);
  std::string content = randomBytes(300, 7);
  std::string data = file("short.bin", content);
  // COM1 leads nowhere: only -p can have found the device.
  RedirectedResult result = run({"-p", device.path(), "-t5", data});
  expectStatus(result, 0);
  device.waitUntilDone();
  EXPECT_EQ(device.received(), content);
  EXPECT_EQ(paceless(result.errors), data + ": sending 300 bytes\n" + data + ": 300 bytes sent\n");
}

// Started with standard output and error on the given descriptors; the status, or none when it
// was still running at the timeout.
std::optional<ExitStatus> runOn(const std::vector<std::string>& args, int output, int errors) {
  // Standard input is empty here, so nothing typed can affect the run. The parent's copy is closed
  // once the child has been created with it.
  int input = open("/dev/null", O_RDONLY);
  ChildSetup setup{kKovran, args, withCom1(""), input, output, errors, -1, "", 0};
  ChildProcess child(setup);
  close(input);
  // The result of poll is not looked at, because hasExited decides: a child still running after
  // the timeout gives no status, so a hang is told apart from any exit code.
  pollfd exited{child.exitFd(), POLLIN, 0};
  poll(&exited, 1, static_cast<int>(kDefaultTimeout.count()));
  if (!child.hasExited()) return std::nullopt;
  return child.status();
}

// As in "kovran --bogus A.BIN 2>&1 | true": whatever the words could not reach, the status
// says what happened, never SIGPIPE.
TEST_F(Batch, EveryStatusHoldsWhenStandardErrorIsAPipeNobodyReads) {
  std::string data = file("data.bin", "abc");
  std::string absent = (directory_.path() / "ttyUSB9").string();
  struct Case {
    std::vector<std::string> args;
    bool outputToo;  // standard output is the same pipe
    int code;
  };
  // The two --bogus cases differ in whether standard output is broken too, and the status stays 2.
  // For --help the output itself is lost, which makes it 1, while --version loses nothing by a
  // broken standard error and gives 0.
  for (const Case& c : {Case{{"--bogus", "A.BIN"}, true, 2},
                        Case{{"--bogus", "A.BIN"}, false, 2},
                        Case{{(directory_.path() / "missing").string()}, false, 1},
                        Case{{"-p", absent, data}, false, 3},
                        Case{{"--help"}, true, 1},
                        Case{{"--version"}, false, 0}}) {
    SCOPED_TRACE(c.args[0] + (c.outputToo ? " 2>&1" : ""));
    // The reading end is closed before the program starts, so its first write to the pipe already
    // fails. With that end open, short messages would fit in the pipe's buffer and the failure
    // would not occur. O_CLOEXEC keeps the pipe's original descriptors from outliving the exec in
    // the child.
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    close(pipeEnds[0]);
    int discard = open("/dev/null", O_WRONLY);
    expectExit(runOn(c.args, c.outputToo ? pipeEnds[1] : discard, pipeEnds[1]), c.code);
    close(discard);
    close(pipeEnds[1]);
  }
}

// Every write to /dev/full fails with "No space left on device", which stands in for a full disk
// behind a redirected output. The listing is covered on a machine without ports as well, since it
// then still prints a line saying so.
TEST_F(Batch, AWriteErrorOnStandardOutputExitsOneWithItsCause) {
  for (const char* option : {"--help", "--version", "--list-ports"}) {
    SCOPED_TRACE(option);
    std::string errorsPath = (directory_.path() / "errors").string();
    // O_TRUNC empties the report for each option, so an error left by the option before cannot
    // satisfy the comparison.
    int errors = open(errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    expectExit(runOn({option}, full, errors), 1);
    close(full);
    close(errors);
    EXPECT_EQ(readWhole(errorsPath),
              "kovran: write error on standard output: No space left on device\n");
  }
}

// The same absent device is named in two ways. Given as a path, the message holds the path alone;
// given as a COM name, it holds the name and the device behind it.
TEST_F(Batch, APortThatCannotBeOpenedExitsThreeWithItsCause) {
  std::string data = file("data.bin", "abc");
  std::string absent = (directory_.path() / "ttyUSB9").string();
  RedirectedResult missing = run({"--port", absent, data});
  expectStatus(missing, 3);
  // A port that never opened gives no count of bytes, only its cause.
  EXPECT_EQ(missing.errors, "kovran: " + absent + ": no such device\n");

  // The name is typed in small letters and reported as COM2, so the case of a COM name must not
  // matter.
  RedirectedResult com2 = run({"--port", "com2", data},
                              {{"KOVRAN_COM2", absent}, {"KOVRAN_COM1", std::nullopt}});
  expectStatus(com2, 3);
  EXPECT_EQ(com2.errors, "kovran: COM2: " + absent + ": no such device\n");
}

// A loopback listener that greets each of `count` clients with `text` and closes at once, as a
// server turns away a second user.
class TurningAwayServer {
 public:
  // The socket is listening before the constructor returns, so a client may connect at once: it
  // waits in the backlog until the thread accepts it. With a count of 0 the thread ends
  // immediately, but the socket goes on listening until the object is destroyed.
  TurningAwayServer(std::string text, int count) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // The port is left at 0, which makes the kernel choose a free one. The chosen number is read
    // back with getsockname, which therefore has to come after bind.
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof where;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&where), length);
    ::listen(fd_, count);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&where), &length);
    port_ = ntohs(where.sin_port);
    // The text and the count are captured by value because the constructor's parameters are gone
    // while the thread still runs.
    thread_ = std::thread([this, text, count] {
      for (int served = 0; served < count; ++served) {
        // A negative result is how the thread learns of the destructor's shutdown when fewer
        // clients came than were expected.
        int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        [[maybe_unused]] ssize_t written = ::write(client, text.data(), text.size());
        ::close(client);
      }
    });
  }
  // The order matters. The shutdown wakes a thread blocked in accept, the join waits until it has
  // left, and only then is the descriptor closed, so that its number cannot be reused for
  // something else while the thread still holds it.
  ~TurningAwayServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  // The server greets in the same way whatever the scheme. The scheme selects how the program
  // talks to the address.
  std::string address(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }

 private:
  int fd_;
  int port_ = 0;
  std::thread thread_;
};

// Covers four ways for a network port to fail: nobody listening, a name that does not resolve, and
// a server that turns the user away under each of the two schemes.
TEST_F(Batch, AServerThatCannotBeReachedOrTurnsTheUserAwayExitsThree) {
  std::string data = file("data.bin", "abc");
  // The count is 2 because two of the cases connect to this server, once each.
  TurningAwayServer server("Port already in use\r\n", 2);
  std::string refusedAddress;
  {
    // Takes a free port and gives it up at the end of the block, so the address is well formed but
    // nobody listens there any more.
    TurningAwayServer gone("", 0);
    refusedAddress = gone.address("socket");
  }
  struct Case {
    std::string port;
    std::string cause;
  };
  // The .invalid domain is reserved and does not resolve. The expected cause stops after the
  // colon, since the words that follow come from the system's resolver and vary.
  const Case cases[] = {
      {refusedAddress, "connection refused"},
      {"socket://no-such-host.invalid:7000",
       "cannot look up no-such-host.invalid: "},
      {server.address("socket"),
       "the server ended the connection before the first request was answered, saying: Port "
       "already in use"},
      {server.address("rfc2217"),
       "the server ended the connection before the first request was answered, saying: Port "
       "already in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    RedirectedResult result = run({"--port", c.port, data});
    expectStatus(result, 3);
    // The leading newline requires the cause to start a line of its own, after at least one line
    // written before it.
    EXPECT_NE(result.errors.find("\nkovran: " + c.port + ": " + c.cause), std::string::npos)
        << result.errors;
  }
}

// The test process itself holds the lock, so the process id and the command name expected in the
// message are its own.
TEST_F(Batch, APortLockedByAnotherProcessNamesThatProcess) {
  SerialLine line;
  int holder = open(line.devicePath().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(holder, 0);
  // LOCK_NB makes a lock that is already taken fail the test instead of blocking it.
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  std::string data = file("data.bin", "abc");
  RedirectedResult result = run({data}, withCom1(line.devicePath()));
  // Released before the checks, so a failed one does not leave the descriptor open for the tests
  // that follow.
  close(holder);
  expectStatus(result, 3);
  // The kernel ends the name with a newline, which has to go before the name can be matched inside
  // the parentheses.
  std::string comm = readWhole("/proc/self/comm");
  comm.erase(comm.find('\n'));
  EXPECT_NE(result.errors.find("kovran: COM1: " + line.devicePath() + " is in use by process " +
                               std::to_string(getpid()) + " (" + comm + ")\n"),
            std::string::npos)
      << result.errors;
}

// A terminal given as the port would be left raw at 9600 baud; it is refused untouched.
TEST_F(Batch, ATerminalOfTheProgramIsRefusedAsAPortAndKeepsItsSettings) {
  std::string data = file("data.bin", "abc");
  // Two routes to the same terminal: the controlling terminal, and standard input by way of /proc.
  // There "self" is the process that opens the path, so it means the program's descriptor and not
  // the test's.
  for (const std::string port : {"/dev/tty", "/proc/self/fd/0"}) {
    SCOPED_TRACE(port);
    SessionOptions options = kovranOptions();
    // The timeout bounds the run: a port wrongly accepted would end with the timeout's status 5
    // instead of waiting for requests without end.
    options.args = {"--port", port, "--timeout", "1", data};
    TerminalSession session(kKovran, options);
    std::optional<ExitStatus> status = session.waitForExit();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 3);
    EXPECT_NE(session.screenText().find(port + " is a terminal of this program, not a serial port"),
              std::string::npos)
        << session.screenText();
    EXPECT_TRUE(sameSettings(session.settingsAtStart(), session.settingsNow()));
  }
}

// Other programs on the port mark it with /run/lock/LCK..<name> holding their pid.
TEST_F(Batch, ALockFileOfALiveProcessKeepsThePortAndNamesTheProcess) {
  SerialLine line;
  // The name is the path after /dev/ with its slashes turned into underscores: /dev/pts/7 gives
  // LCK..pts_7.
  std::string name = line.devicePath().substr(std::string("/dev/").size());
  std::replace(name.begin(), name.end(), '/', '_');
  std::string lockFile = "/run/lock/LCK.." + name;
  // The pipe ends when exec closes it: by then the holder's command is "sleep".
  int started[2];
  ASSERT_EQ(pipe2(started, O_CLOEXEC), 0);
  pid_t holder = fork();
  if (holder == 0) {
    execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    // A failed exec ends the child, and that closes the pipe too, so the parent does not wait
    // forever. The run would then fail to name a process called sleep.
    _exit(127);
  }
  // The parent's own writing end has to be closed first. As long as it is open, the read below
  // would not see the end of the pipe.
  close(started[1]);
  char ignored;
  while (read(started[0], &ignored, 1) > 0) {
  }
  close(started[0]);
  // The pid is padded on the left to ten columns, the customary form of such lock files: 4242 is
  // written after six spaces. The stream closes with the statement, so the file is complete before
  // the run looks at it.
  bool written = static_cast<bool>(std::ofstream(lockFile) << std::setw(10) << holder << "\n");
  std::string data = file("data.bin", "abc");
  RedirectedResult result;
  if (written) result = run({"--timeout", "1", data}, withCom1(line.devicePath()));
  // The clean-up comes before any check, so that neither a failure nor the skip leaves a sleeping
  // process or a lock file behind. The waitpid reaps the killed child.
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  std::remove(lockFile.c_str());
  if (!written) GTEST_SKIP() << "cannot write " << lockFile;
  expectStatus(result, 3);
  EXPECT_NE(result.errors.find("kovran: COM1: " + line.devicePath() + " is in use by process " +
                               std::to_string(holder) + " (sleep)\n"),
            std::string::npos)
      << result.errors;
  EXPECT_EQ(line.received(), "");
}

// Root owns the device with mode 0600, so the program must run as somebody else for the open to be
// refused. Only root can switch to another user, hence the skip.
TEST_F(Batch, APortThisUserMayNotOpenSaysWhoMay) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run kovran as the user nobody";
  SerialLine line;
  ASSERT_EQ(chown(line.devicePath().c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(line.devicePath().c_str(), 0600), 0);
  std::string data = file("data.bin", "abc");
  RedirectedOptions options;
  // The "--" ends setpriv's own options; what follows is the command to run. The data file is no
  // obstacle to nobody, since the fixture makes it and its directory readable by all.
  options.args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", kKovran,
                  "--port", line.devicePath(), data};
  RedirectedResult result = runRedirected("setpriv", options);
  expectStatus(result, 3);
  EXPECT_EQ(result.errors, "kovran: " + line.devicePath() +
                               ": permission denied: only root may open the device\n");
}

// A port another run holds is listed with its holder, and the JSON form parses: jq reads it.
TEST_F(Batch, TheListingNamesAHeldPortsHolderAndItsJsonParses) {
  // A first run holds the port and a second one lists it. Waiting for portOpen matters: a listing
  // made earlier could find the port still free.
  SerialLine line;
  StartedRun holder({file("data.bin", "abc")}, line, file("report", ""));
  ASSERT_TRUE(holder.portOpen());
  std::string pid = std::to_string(holder.pid());
  RedirectedResult text = run({"--list-ports"}, withCom1(line.path()));
  expectStatus(text, 0);
  EXPECT_NE(text.output.find(line.path() + ": COM1 (KOVRAN_COM1), a pseudo-terminal, read-write, "
                             "in use by process " + pid + " (kovran)\n"),
            std::string::npos)
      << text.output;

  RedirectedResult json = run({"--list-ports", "--json"}, withCom1(line.path()));
  expectStatus(json, 0);
  RedirectedOptions jq;
  // The filter picks the one entry whose COM names are exactly COM1 set by KOVRAN_COM1, so other
  // ports of the machine do not disturb the comparison. @tsv puts the fields on one line with tabs
  // between them.
  jq.args = {"-r", ".[] | select(.coms == [{\"name\": \"COM1\", \"set_by\": \"KOVRAN_COM1\"}]) | "
                   "[.node, .kind, .access, .refused, .holder.pid, .holder.command] | @tsv"};
  jq.input = json.output;
  RedirectedResult parsed = runRedirected("jq", jq);
  expectStatus(parsed, 0);
  EXPECT_EQ(parsed.output,
            line.path() + "\tpseudo_terminal\tread-write\tfalse\t" + pid + "\tkovran\n")
      << json.output << parsed.errors;
  // The holder got no requests and would go on waiting. The hang-up ends it, with the status of a
  // lost device.
  line.hangUp();
  expectExit(holder.waitForExit(), 4);
}

// The first request brings 1 byte and the next 99 bring the rest, 100 in all. The test waits until
// they have arrived before it hangs up, because the message must give that exact count.
TEST_F(Batch, AHangUpMidTransferExitsFourWithTheBytesSent) {
  SerialLine line;
  std::string data = file("data.bin", randomBytes(5000, 3));
  StartedRun run({data}, line, file("report", ""));
  ASSERT_TRUE(run.portOpen());
  ASSERT_TRUE(firstRequestAnswered(line));
  line.sendRequests(99);
  ASSERT_TRUE(line.waitForBytes(100));
  line.hangUp();
  expectExit(run.waitForExit(), 4);
  EXPECT_EQ(paceless(run.report()), data + ": sending 5000 bytes\n" + data +
                                       ": 100 of 5000 bytes sent\nkovran: COM1: the device hung up after 100 bytes\n");
}

// Two requests are answered, one byte each, and then the line stays silent with four bytes unsent.
// The status is 5, apart from the 4 of a hang-up, and a timeout of 1 is worded "1 second", in the
// singular.
TEST_F(Batch, NoRequestForTheTimeoutExitsFive) {
  SerialLine line;
  std::string data = file("data.bin", "abcdef");
  StartedRun run({"--timeout", "1", data}, line, file("report", ""));
  ASSERT_TRUE(run.portOpen());
  ASSERT_TRUE(firstRequestAnswered(line));
  line.sendRequests(1);
  ASSERT_TRUE(line.waitForBytes(2));
  expectExit(run.waitForExit(), 5);
  EXPECT_EQ(paceless(run.report()), data + ": sending 6 bytes\n" + data +
                                       ": 2 of 6 bytes sent\nkovran: COM1: no request came for 1 second after 2 bytes\n");
  EXPECT_EQ(line.received(), "ab");
}

// The codes follow the shell's convention of 128 plus the signal's number: SIGINT is 2 and gives
// 130, SIGTERM is 15 and gives 143, SIGHUP is 1 and gives 129. The program must still write its
// report before it exits.
TEST_F(Batch, SignalsStopARunWithTheirStatus) {
  std::string data = file("data.bin", "abc");
  struct Case {
    int signal;
    int code;
    std::string name;
  };
  for (const Case& c : {Case{SIGINT, 130, "SIGINT"}, Case{SIGTERM, 143, "SIGTERM"},
                        Case{SIGHUP, 129, "SIGHUP"}}) {
    SCOPED_TRACE(c.name);
    SerialLine line;
    StartedRun run({data}, line, file("report", ""));
    ASSERT_TRUE(run.portOpen());
    kill(run.pid(), c.signal);
    expectExit(run.waitForExit(), c.code);
    // No request was sent, so the count is 0. The report is compared as it stands, without
    // paceless, so the end line may carry no duration or rate here.
    EXPECT_EQ(run.report(), data + ": sending 3 bytes\n" + data + ": 0 of 3 bytes sent\nkovran: stopped by " + c.name + " after 0 bytes\n");
  }
}

TEST_F(Batch, OnATerminalTheProgressLineIsRedrawnInPlace) {
  SerialLine line;
  std::string data = file("big.bin", randomBytes(3000, 4));
  SessionOptions options = kovranOptions(120, line.path());
  options.args = {data};
  TerminalSession session(kKovran, options);
  ASSERT_TRUE(session.waitForText(data + ": waiting for the first request, 0:0")) << session.screenText();
  // Slow enough for the line to be redrawn between the bursts.
  for (std::size_t burst = 1; burst <= 6; ++burst) {
    line.sendRequests(500);
    // The count is the total since the start, not that of one burst: after the third burst it is
    // 1500. Waiting for it keeps the requests from running ahead of the answers.
    ASSERT_TRUE(line.waitForBytes(500 * burst));
    if (burst < 6) std::this_thread::sleep_for(150ms);
  }
  std::optional<ExitStatus> status = session.waitForExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->cleanExit());
  // Takes in what the program wrote last, so that the rows show the final screen.
  session.update();
  // The end line has taken the place of the progress line, and the empty row below shows that no
  // redraw moved down. The time is matched up to 0:0, which leaves room for any run under ten
  // seconds.
  EXPECT_TRUE(session.row(0).starts_with(data + ": 3000 bytes sent in 0:0")) << session.row(0);
  EXPECT_EQ(session.row(1), "");
  // The bar is gone from the final screen, so it is looked for in the raw output, which keeps what
  // was drawn over.
  EXPECT_NE(session.rawOutput().find(" B/s  "), std::string::npos) << "no bar beside the figures";
  EXPECT_TRUE(sameSettings(session.settingsAtStart(), session.settingsNow()));
}

// A wrapped line would leave a copy of its first rows at every redraw.
TEST_F(Batch, OnANarrowTerminalTheProgressLineKeepsToOneRow) {
  SerialLine line;
  // The name alone is longer than the 60 columns of the terminal, so the line fits only if the
  // name is shortened.
  std::string data = file(std::string(100, 'n') + ".bin", randomBytes(1000, 6));
  SessionOptions options = kovranOptions(60, line.path());
  options.args = {data};
  TerminalSession session(kKovran, options);
  ASSERT_TRUE(session.waitForText(": waiting for the first request, 0:0")) << session.screenText();
  for (std::size_t burst = 1; burst <= 4; ++burst) {
    line.sendRequests(200);
    ASSERT_TRUE(line.waitForBytes(200 * burst));
    std::this_thread::sleep_for(150ms);
  }
  // One request beyond the four bursts gives 801 bytes, a figure no earlier redraw can have shown.
  // Finding it proves that the line on the screen is the current one; 801 of 1000 is shown as 80%.
  line.sendRequests(1);
  ASSERT_TRUE(line.waitForBytes(801));
  ASSERT_TRUE(session.waitForText(": 801 of 1000 bytes (80%)")) << session.screenText();
  // The name loses its beginning and keeps its end. The row may use 59 of the 60 columns, leaving
  // the last one free.
  EXPECT_EQ(session.row(0).substr(0, 7), "...nnnn") << session.screenText();
  EXPECT_LE(session.row(0).size(), 59u);
  EXPECT_EQ(session.row(1), "") << session.screenText();
  // Brings the total to 1000, the whole file, so the run can end by itself with status 0.
  line.sendRequests(199);
  std::optional<ExitStatus> status = session.waitForExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->cleanExit());
}

// Files under /proc read as size 0 and have data all the same.
TEST_F(Batch, AFileOfUnknownSizeIsSentWholeAndReportsOnlyTheBytesSent) {
  device::DeviceSettings settings;
  settings.quietMs = 1000;
  BackgroundDevice device(settings);
  RedirectedResult result = run({"/proc/version"}, withCom1(device.path()));
  expectStatus(result, 0);
  device.waitUntilDone();
  std::string content = readWhole("/proc/version");
  // Without this an unreadable or empty file would make the comparison below pass with nothing
  // sent.
  ASSERT_FALSE(content.empty());
  EXPECT_EQ(device.received(), content);
  // With no size known beforehand, the start line names none and the end line gives the count
  // alone, without "of".
  EXPECT_EQ(paceless(result.errors), "/proc/version: sending\n/proc/version: " +
                                        std::to_string(content.size()) + " bytes sent\n");
}

// The lines are compared twice: once without the pace for their exact wording, and then as
// written, to show that the duration and the rate are really there.
TEST_F(Batch, OnAPipeAStartAndAnEndLineAreWritten) {
  device::DeviceSettings settings;
  settings.quietMs = 1000;
  BackgroundDevice device(settings);
  std::string data = file("big.bin", randomBytes(3000, 5));
  RedirectedResult result = run({data}, withCom1(device.path()));
  expectStatus(result, 0);
  EXPECT_EQ(paceless(result.errors), data + ": sending 3000 bytes\n" + data + ": 3000 bytes sent\n");
  EXPECT_NE(result.errors.find(": 3000 bytes sent in 0:0"), std::string::npos) << result.errors;
  EXPECT_TRUE(result.errors.ends_with(" B/s\n")) << result.errors;
}

// The device must still get the whole file, so --quiet changes the report and not the transfer.
// The same seed gives the same bytes, which is why the content can be made again for the
// comparison.
TEST_F(Batch, QuietLeavesOnlyTheFailures) {
  device::DeviceSettings settings;
  settings.quietMs = 1000;
  BackgroundDevice device(settings);
  std::string data = file("fw.bin", randomBytes(3000, 9));
  RedirectedResult sent = run({"--quiet", data}, withCom1(device.path()));
  expectStatus(sent, 0);
  EXPECT_EQ(device.received(), randomBytes(3000, 9));
  EXPECT_EQ(sent.errors, "");
  std::string absent = (directory_.path() / "ttyUSB9").string();
  // A port that cannot be opened still gets its message and its status, here with the short form
  // of the option.
  RedirectedResult failed = run({"-q", "--port", absent, data});
  expectStatus(failed, 3);
  EXPECT_EQ(failed.errors, "kovran: " + absent + ": no such device\n");
}

// A terminal that cannot move the cursor gets the lines a pipe gets, never a redraw.
TEST_F(Batch, ADumbTerminalGetsTheLinesOfAPipe) {
  SerialLine line;
  std::string data = file("fw.bin", randomBytes(300, 10));
  SessionOptions options = kovranOptions(80, line.path());
  options.args = {data};
  // Added after the entries that kovranOptions has set.
  options.environment.push_back({"TERM", "dumb"});
  TerminalSession session(kKovran, options);
  ASSERT_TRUE(session.waitForText(data + ": sending 300 bytes")) << session.screenText();
  line.sendRequests(300);
  ASSERT_TRUE(line.waitForBytes(300));
  std::optional<ExitStatus> status = session.waitForExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->cleanExit());
  session.update();
  // The start line is still in row 0 after the end, with the end line below it. On a terminal that
  // can redraw, the end line would stand in row 0 itself.
  EXPECT_EQ(session.row(0), data + ": sending 300 bytes");
  EXPECT_TRUE(session.row(1).starts_with(data + ": 300 bytes sent in 0:0")) << session.row(1);
  EXPECT_EQ(session.rawOutput().find('\x1b'), std::string::npos) << "a terminal code was sent";
}

// The program runs under strace, which records every open, and the record is then searched for
// serial devices. Opening one can change the state of its control lines, so a mere listing has to
// do without.
TEST(PortListing, OnThisMachineOpensNoDevice) {
  TempDirectory directory;
  std::string trace = (directory.path() / "trace").string();
  RedirectedOptions options;
  // The -f follows child processes too, so an open made in one of them would also be recorded.
  options.args = {"-f", "-e", "trace=open,openat,openat2", "-o", trace, kKovran, "--list-ports"};
  // The leak checker of a sanitizer build cannot run under a tracer.
  options.environment = {{"ASAN_OPTIONS", "detect_leaks=0"}};
  RedirectedResult result = runRedirected("strace", options);
  ASSERT_TRUE(result.status);
  ASSERT_TRUE(result.status->cleanExit()) << result.errors;
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.starts_with("/dev/") || line == "no serial ports found") << line;
  }
  std::istringstream opens(readWhole(trace));
  int traced = 0;
  for (std::string line; std::getline(opens, line); ++traced) {
    // The quotation mark ties each name to the start of a path in the trace. The first one also
    // covers names such as /dev/ttyS0, as nothing closes the quotation after it.
    for (const char* device : {"\"/dev/tty", "\"/dev/pts/", "\"/dev/serial/by-id/", "\"/dev/ttyUSB"}) {
      EXPECT_EQ(line.find(device), std::string::npos) << line;
    }
  }
  EXPECT_GT(traced, 0);  // the trace did record the program's opens
}

// Every COMn the environment sets shows, ports or not; the hardware lines vary by machine.
TEST(PortListing, ShowsWhereEveryComPortTheEnvironmentSetsPoints) {
  // The four variables stand for four kinds of target: a usable terminal device, a path that does
  // not exist, a regular file, and a character device that is not a serial line. None of them may
  // make the listing fail.
  TempDirectory directory;
  std::string plain = (directory.path() / "plain").string();
  std::ofstream(plain) << "x";
  SerialLine line;
  RedirectedOptions options;
  options.args = {"--list-ports"};
  options.environment = {{"KOVRAN_COM1", line.devicePath()},
                         {"KOVRAN_COM2", "/dev/nonexistent"},
                         {"KOVRAN_COM3", plain},
                         {"KOVRAN_COM4", "/dev/null"}};
  RedirectedResult result = runRedirected(kKovran, options);
  expectStatus(result, 0);
  for (const std::string& expected :
       {line.devicePath() + ": COM1 (KOVRAN_COM1), a pseudo-terminal, read-write",
        std::string("/dev/nonexistent: COM2 (KOVRAN_COM2), missing"),
        plain + ": COM3 (KOVRAN_COM3), not a character device",
        std::string("/dev/null: COM4 (KOVRAN_COM4), not a serial line")}) {
    // Newlines on both sides make this a match of a whole line. The one put before the output lets
    // the first line match as well.
    EXPECT_NE(("\n" + result.output).find("\n" + expected + "\n"), std::string::npos)
        << result.output;
  }
}

// Joining the node's group would not help when only its owner may open it.
TEST(PortListing, ANodeOnlyItsOwnerMayOpenSaysSo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run kovran as the user nobody";
  SerialLine line;
  ASSERT_EQ(chown(line.devicePath().c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(line.devicePath().c_str(), 0600), 0);
  RedirectedOptions options;
  options.args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", kKovran,
                  "--list-ports"};
  options.environment = {{"KOVRAN_COM1", line.devicePath()}};
  RedirectedResult result = runRedirected("setpriv", options);
  // A port that may not be opened is something to report, not a failure of the listing, so the
  // status stays 0. A transfer to the same port ends with 3.
  expectStatus(result, 0);
  EXPECT_NE(result.output.find(line.devicePath() + ": COM1 (KOVRAN_COM1), a pseudo-terminal, "
                               "no read-write access: only root may open the device\n"),
            std::string::npos)
      << result.output;
  EXPECT_EQ(result.output.find("(group "), std::string::npos) << result.output;
}

// Counts matches that do not overlap, as each search goes on behind the last match: "aa" is found
// twice in "aaaa". The needle must not be empty, or the search would stay at the same place
// forever.
std::size_t occurrences(const std::string& haystack, const std::string& needle) {
  std::size_t found = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++found;
  }
  return found;
}

// Sessions at the prompt, where names are typed and the program stays on after a failure. Prompts
// are counted from the start of the session: the first is there before anything is typed, and each
// line entered brings one more.
class Explain : public ::testing::Test {
 protected:
  // The working directory is the test's own, so a bare name such as F.BIN is found there. COM1
  // leads to the fixture's line, and the extra entries come after it. A failed assertion here
  // leaves this function but not the test that called it.
  void start(Environment extra, std::vector<std::string> args = {}) {
    SessionOptions options = kovranOptions(100, line.path());
    options.args = std::move(args);
    for (auto& entry : extra) options.environment.push_back(entry);
    options.workingDirectory = directory_.path().string();
    session = std::make_unique<TerminalSession>(kKovran, options);
    ASSERT_TRUE(waitForPrompt(*session, 1));
  }

  SerialLine line;
  TempDirectory directory_;
  // Declared last and so destroyed first: the program is gone before its line and its directory
  // are.
  std::unique_ptr<TerminalSession> session;
};

TEST_F(Explain, EachFailureMessageIsFollowedByItsCause) {
  std::string absent = (directory_.path() / "ttyUSB9").string();
  start({{"KOVRAN_COM2", absent}}, {"--explain"});
  // Written once the program is already at its prompt, which is early enough because a name is
  // looked up when it is typed.
  std::ofstream(directory_.path() / "F.BIN") << "xyz";
  session->type("nofile.bin\r");
  ASSERT_TRUE(waitForPrompt(*session, 2));
  session->type("longfirmware\r");
  ASSERT_TRUE(waitForPrompt(*session, 3));
  session->type("COM2:\rF.BIN\r");
  // Two lines were entered at once, the port and then the file, so the count goes up by two, from
  // 3 to 5.
  ASSERT_TRUE(waitForPrompt(*session, 5));
  std::vector<std::string> rows = session->rows();
  EXPECT_EQ(rows[3], "File not found");
  EXPECT_EQ(rows[4], "nofile.bin: not found");
  // The name has no dot, so it is cut by position: eight characters make LONGFIRM, the next three
  // make WAR, and the last letter is dropped. The cause gives both the name typed and the name
  // looked for.
  EXPECT_EQ(rows[7], "longfirmware: not found; typed names are cut to 8+3, and LONGFIRM.WAR does not exist");
  EXPECT_EQ(rows[10], "An error occured");
  EXPECT_EQ(rows[11], "COM2: " + absent + ": no such device");
  endWithEmptyLine(*session);
}

TEST_F(Explain, AServerThatCannotBeOpenedIsAnErrorWithItsCause) {
  // One client is enough here, as COM3 is tried once. The address for COM2 comes from a server
  // already gone, so that connection is refused.
  TurningAwayServer busy("Port already in use\r\n", 1);
  std::string refused;
  {
    TurningAwayServer gone("", 0);
    refused = gone.address("socket");
  }
  start({{"KOVRAN_COM2", refused}, {"KOVRAN_COM3", busy.address("rfc2217")}}, {"--explain"});
  std::ofstream(directory_.path() / "F.BIN") << "xyz";
  session->type("COM2:\rF.BIN\r");
  ASSERT_TRUE(session->waitForText("COM2: " + refused + ": connection refused"));
  session->type("COM3:\rF.BIN\r");
  // The first prompt and the four lines entered make five. Waiting for it ensures that the cause
  // has been written in full.
  ASSERT_TRUE(waitForPrompt(*session, 5));
  // The cause is longer than a row; the rows are read as one text.
  std::string screen;
  for (const std::string& row : session->rows()) screen += row;
  EXPECT_NE(screen.find("COM3: " + busy.address("rfc2217") +
                        ": the server ended the connection before the first request was "
                        "answered, saying: Port already in use"),
            std::string::npos)
      << screen;
  // One message for each port. They are counted in the raw output, which does not depend on how
  // the rows wrap or scroll.
  EXPECT_EQ(occurrences(session->rawOutput(), "An error occured"), 2u);
  endWithEmptyLine(*session);
}

// The kernel completes the connect to a listener that never accepts: a server that says nothing.
TEST_F(Explain, EscStopsTheWaitForAServerThatSaysNothing) {
  TurningAwayServer silent("", 0);
  start({{"KOVRAN_COM2", silent.address("rfc2217")}});
  std::ofstream(directory_.path() / "F.BIN") << "xyz";
  session->type("COM2:\rF.BIN\r");
  // The message appears while the program is still waiting for the server, so Esc can be typed in
  // the middle of that wait.
  ASSERT_TRUE(session->waitForText("Sending file, press Esc to stop"));
  session->type(keys::kEsc);
  ASSERT_TRUE(waitForPrompt(*session, 3));
  // Stopping by hand is not a failure: the prompt comes back without the error message.
  EXPECT_EQ(occurrences(session->rawOutput(), "An error occured"), 0u);
  endWithEmptyLine(*session);
}

// No arguments are passed, so the variable alone must turn the explanations on. F.BIN is not
// created in this test, and its absence is the failure to be explained.
TEST_F(Explain, TheEnvironmentAsksForItAtTheNoArgumentStart) {
  start({{"KOVRAN_EXPLAIN", "1"}});
  session->type("F.BIN\r");
  ASSERT_TRUE(session->waitForText("F.BIN: not found"));
  endWithEmptyLine(*session);
}

TEST_F(Explain, AHangUpNamesTheBytesSent) {
  start({}, {"--explain"});
  std::ofstream(directory_.path() / "BIG.BIN") << randomBytes(5000, 6);
  session->type("BIG.BIN\r");
  ASSERT_TRUE(session->waitForText("Sending file, press Esc to stop"));
  line.sendRequests(10);
  // The bytes must have arrived before the line is cut, because the message has to name exactly
  // 10.
  ASSERT_TRUE(line.waitForBytes(10));
  line.hangUp();
  ASSERT_TRUE(session->waitForText("COM1: the device hung up after 10 bytes"));
  // The program is still at its prompt after the hang-up and is ended from there, whereas a batch
  // run exits with status 4.
  endWithEmptyLine(*session);
}

}  // namespace
}  // namespace kovran::e2e
