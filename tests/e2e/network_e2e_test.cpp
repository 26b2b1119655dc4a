// build/kovran sending over the network to the real ser2net, which bridges its raw TCP and its
// RFC 2217 accepter to a pty whose device end the test drives; and against listeners of the
// test's own where ser2net cannot play the part (nothing listening, a server that says nothing).
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "kovran_session.h"
#include "ser2net_server.h"
#include "started_run.h"
#include "support/temp_directory.h"

namespace kovran::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Accepter { Raw, Rfc2217 };
constexpr Accepter kAccepters[] = {Accepter::Raw, Accepter::Rfc2217};

const char* nameOf(Accepter accepter) { return accepter == Accepter::Raw ? "socket://" : "rfc2217://"; }

std::string urlOf(const Ser2netServer& server, Accepter accepter) {
  return accepter == Accepter::Raw ? server.socketUrl() : server.rfc2217Url();
}

std::string urlFor(Accepter accepter, int port) {
  return std::string(nameOf(accepter)) + "127.0.0.1:" + std::to_string(port);
}

// How the device asks: requests one at a time or in bursts, each after some bytes that are not
// requests. 0xFF noise reaches an RFC 2217 client as IAC IAC and must read as data.
struct Traffic {
  const char* name;
  std::size_t burst;
  std::string noise;
};
const Traffic kTraffic[] = {{"one request at a time", 1, ""},
                            {"bursts of requests", 64, ""},
                            {"noise between requests", 1, std::string("\xff\x00x?\xff", 5)}};

// Every byte value, a long run of 0xFF (each one IAC IAC on a telnet line), and more.
std::string everyByteValue() {
  std::string bytes;
  for (int value = 0; value < 256; ++value) bytes += static_cast<char>(value);
  bytes += std::string(1500, '\xff');
  bytes += randomBytes(2000, 17);
  bytes += "\xff\xff";
  return bytes;
}

std::size_t occurrences(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A port that never gave a line has no count of bytes: after the file's start line (a server
// is found unreachable only once the sending began), the cause alone.
bool nothingSent(const std::string& report, const std::string& file, std::size_t size) {
  return report.starts_with(file + ": sending " + std::to_string(size) + " bytes\nkovran: ") &&
         report.find(" bytes sent") == std::string::npos;
}

void ask(SerialLine& line, std::size_t requests, const std::string& noise) {
  std::string bytes;
  for (std::size_t i = 0; i < requests; ++i) bytes += noise + "!";
  line.send(bytes);
}

// The program may still be connecting and dropping what came in before it: the first request
// is repeated until a byte comes, then the port is open for good.
bool firstByteCame(SerialLine& line, const std::string& noise) {
  for (int attempt = 0; attempt < 40; ++attempt) {
    ask(line, 1, noise);
    auto until = std::chrono::steady_clock::now() + 500ms;
    while (std::chrono::steady_clock::now() < until) {
      if (!line.received().empty()) return true;
      std::this_thread::sleep_for(5ms);
    }
  }
  return false;
}

// Asks until `total` bytes have come in all; a repeated first request answered late only
// means fewer requests later, never more bytes than asked for.
bool feed(SerialLine& line, std::size_t total, const Traffic& traffic) {
  if (line.received().empty() && !firstByteCame(line, traffic.noise)) return false;
  while (line.received().size() < total) {
    std::size_t got = line.received().size();
    std::size_t requests = std::min(traffic.burst, total - got);
    ask(line, requests, traffic.noise);
    if (!line.waitForBytes(got + requests)) return false;
  }
  return true;
}

// utime + stime in clock ticks, readable until the process is reaped.
long cpuTicks(pid_t pid) {
  std::string stat = readWhole("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stol(field);
    if (index == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

bool isZombie(pid_t pid) {
  std::string stat = readWhole("/proc/" + std::to_string(pid) + "/stat");
  std::size_t end = stat.rfind(')');
  return end != std::string::npos && stat.compare(end + 2, 1, "Z") == 0;
}

// Two seconds of CPU in all is far above what starting, connecting and a hang-up take even
// under the sanitizers, and a tenth of what a loop on a dead socket burns in the default wait.
constexpr long kNoSpinCpuSeconds = 2;

// A batch run whose report goes to a file; the port is a URL, so it is told by --port.
class NetworkRun {
 public:
  NetworkRun(const std::string& port, const std::vector<std::string>& args, const std::string& report)
      : report_(report) {
    int errors = open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ChildSetup setup;
    setup.program = kKovran;
    setup.args = {"--port", port};
    setup.args.insert(setup.args.end(), args.begin(), args.end());
    setup.environment = withCom1("");
    setup.stderrFd = errors;
    child_ = std::make_unique<ChildProcess>(setup);
    close(errors);
  }

  pid_t pid() const { return child_->pid(); }
  // Ended but not reaped, so that its CPU time can still be read.
  bool waitUntilEnded() {
    auto deadline = std::chrono::steady_clock::now() + kDefaultTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (isZombie(pid())) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::optional<ExitStatus> waitForExit() {
    waitUntilEnded();
    child_->hasExited();
    return child_->status();
  }
  std::string report() const { return readWhole(report_); }

 private:
  std::string report_;
  std::unique_ptr<ChildProcess> child_;
};

// A listener of the test's own that lets connections in (the kernel's backlog accepts them)
// and never says a word.
class SilentListener {
 public:
  SilentListener() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 4);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

class Network : public ::testing::Test {
 protected:
  void SetUp() override { startServer(); }

  void startServer(Ser2netOptions options = {}) {
    server.reset();
    server = std::make_unique<Ser2netServer>(line.devicePath(), std::move(options));
    ASSERT_TRUE(server->listening()) << "ser2net did not start listening";
  }

  std::string file(const std::string& name, const std::string& content) {
    std::string path = (directory_.path() / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string reportPath() { return (directory_.path() / "report").string(); }

  // build/kovran at the prompt with COM2 on the network, COM2 chosen; the prompt is shown twice.
  std::unique_ptr<TerminalSession> promptWithCom2(const std::string& url, std::vector<std::string> args = {}) {
    SessionOptions options = kovranOptions(100);
    options.environment.push_back({"KOVRAN_COM2", url});
    options.args = std::move(args);
    options.workingDirectory = directory_.path().string();
    auto session = std::make_unique<TerminalSession>(kKovran, options);
    EXPECT_TRUE(waitForPrompt(*session, 1));
    session->type("COM2:\r");
    EXPECT_TRUE(waitForPrompt(*session, 2));
    return session;
  }

  SerialLine line;
  std::unique_ptr<Ser2netServer> server;
  TempDirectory directory_;
};

// Each case is its own connection: ser2net turns a second one away, so a connection left open
// by the previous case fails the next.
TEST_F(Network, BatchRunsSendEveryByteExactlyOverBothAccepters) {
  std::string content = everyByteValue();
  std::string data = file("data.bin", content);
  for (Accepter accepter : kAccepters) {
    for (const Traffic& traffic : kTraffic) {
      SCOPED_TRACE(std::string(nameOf(accepter)) + ", " + traffic.name);
      std::string url = urlOf(*server, accepter);
      NetworkRun run(url, {data}, reportPath());
      ASSERT_TRUE(feed(line, content.size(), traffic)) << run.report();
      expectExit(run.waitForExit(), 0);
      EXPECT_EQ(line.takeReceived(), content);
      std::string report = paceless(run.report());
      std::string size = std::to_string(content.size());
      // What ser2net left unanswered on RFC 2217 is a warning for the report, not for stderr.
      EXPECT_EQ(report, data + ": sending " + size + " bytes\n" + data + ": " + size + " bytes sent\n");
      ASSERT_TRUE(server->waitUntilLineReleased());
    }
  }
}

TEST_F(Network, PromptTransfersSendEveryByteExactlyOneConnectionEach) {
  std::string content = everyByteValue();
  file("DATA.BIN", content);
  for (Accepter accepter : kAccepters) {
    SCOPED_TRACE(nameOf(accepter));
    auto session = promptWithCom2(urlOf(*server, accepter));
    int prompts = 2;
    std::size_t ended = 0;
    for (const Traffic& traffic : kTraffic) {
      SCOPED_TRACE(traffic.name);
      session->type("DATA.BIN\r");
      ASSERT_TRUE(feed(line, content.size(), traffic)) << session->screenText();
      ASSERT_TRUE(waitForPrompt(*session, ++prompts)) << session->screenText();
      EXPECT_EQ(occurrences(session->rawOutput(), "End of file reached"), ++ended);
      EXPECT_EQ(line.takeReceived(), content);
      ASSERT_TRUE(server->waitUntilLineReleased());
    }
    endWithEmptyLine(*session);
  }
}

// A pty has no modem lines, so ser2net never answers DTR and RTS: the transfer goes on, and
// --explain tells why the line's control went unconfirmed. A raw port sends no commands.
TEST_F(Network, AnUnacknowledgedCommandIsExplainedAndTheTransferGoesOn) {
  file("F.BIN", "abcdef");
  for (Accepter accepter : kAccepters) {
    SCOPED_TRACE(nameOf(accepter));
    auto session = promptWithCom2(urlOf(*server, accepter), {"--explain"});
    session->type("F.BIN\r");
    ASSERT_TRUE(feed(line, 6, kTraffic[0])) << session->screenText();
    ASSERT_TRUE(waitForPrompt(*session, 3)) << session->screenText();
    EXPECT_EQ(line.takeReceived(), "abcdef");
    std::string screen = lowered(session->screenText());
    EXPECT_NE(screen.find("end of file reached"), std::string::npos) << screen;
    bool explained = screen.find("acknowledg") != std::string::npos;
    EXPECT_EQ(explained, accepter == Accepter::Rfc2217) << screen;
    endWithEmptyLine(*session);
    ASSERT_TRUE(server->waitUntilLineReleased());
  }
}

TEST_F(Network, EscAtThePromptEndsTheTransferAndItsConnection) {
  file("BIG.BIN", randomBytes(5000, 5));
  file("SMALL.BIN", "xyz");
  const Traffic& oneAtATime = kTraffic[0];
  for (Accepter accepter : kAccepters) {
    SCOPED_TRACE(nameOf(accepter));
    auto session = promptWithCom2(urlOf(*server, accepter));
    session->type("BIG.BIN\r");
    ASSERT_TRUE(feed(line, 10, oneAtATime));
    session->type(keys::kEsc);
    ASSERT_TRUE(waitForPrompt(*session, 3)) << session->screenText();
    EXPECT_EQ(occurrences(session->rawOutput(), "End of file reached"), 0u);
    EXPECT_EQ(line.takeReceived().size(), 10u);
    // ser2net serves one client at a time: this transfer works only if Esc closed the last.
    ASSERT_TRUE(server->waitUntilLineReleased());
    session->type("SMALL.BIN\r");
    ASSERT_TRUE(feed(line, 3, oneAtATime)) << session->screenText();
    ASSERT_TRUE(waitForPrompt(*session, 4));
    EXPECT_EQ(line.takeReceived(), "xyz");
    endWithEmptyLine(*session);
    ASSERT_TRUE(server->waitUntilLineReleased());
  }
}

TEST_F(Network, TheServerKilledMidTransferIsAHangUpAndNothingSpins) {
  std::string data = file("data.bin", randomBytes(5000, 3));
  const Traffic& oneAtATime = kTraffic[0];
  for (Accepter accepter : kAccepters) {
    SCOPED_TRACE(nameOf(accepter));
    startServer();
    NetworkRun run(urlOf(*server, accepter), {data}, reportPath());
    ASSERT_TRUE(feed(line, 100, oneAtATime));
    server->kill();
    ASSERT_TRUE(run.waitUntilEnded()) << "still running, CPU ticks " << cpuTicks(run.pid());
    EXPECT_LT(cpuTicks(run.pid()), kNoSpinCpuSeconds * sysconf(_SC_CLK_TCK));
    expectExit(run.waitForExit(), 4);
    // A byte the program wrote may have died with the server: the count is the program's.
    std::string report = run.report();
    std::string started = data + ": sending 5000 bytes\n" + data + ": ";
    ASSERT_TRUE(report.starts_with(started)) << report;
    std::size_t sent = std::stoul(report.substr(started.size()));
    EXPECT_GE(sent, line.takeReceived().size());
    EXPECT_NE(paceless(report).find(" of 5000 bytes sent\nkovran: "), std::string::npos) << report;
  }
  for (Accepter accepter : kAccepters) {
    SCOPED_TRACE(std::string("at the prompt, ") + nameOf(accepter));
    startServer();
    file("BIG.BIN", randomBytes(5000, 4));
    auto session = promptWithCom2(urlOf(*server, accepter));
    session->type("BIG.BIN\r");
    ASSERT_TRUE(feed(line, 100, oneAtATime));
    server->kill();
    ASSERT_TRUE(session->waitForText("An error occured")) << session->screenText();
    ASSERT_TRUE(waitForPrompt(*session, 3));
    line.takeReceived();
    endWithEmptyLine(*session);
  }
}

TEST_F(Network, AConnectionRefusedIsAPortThatCannotBeOpened) {
  int closedPort = freeLocalPort();
  std::string data = file("data.bin", "abc");
  for (Accepter accepter : kAccepters) {
    SCOPED_TRACE(nameOf(accepter));
    NetworkRun run(urlFor(accepter, closedPort), {data}, reportPath());
    expectExit(run.waitForExit(), 3);
    EXPECT_TRUE(nothingSent(run.report(), data, 3)) << run.report();
    EXPECT_NE(lowered(run.report()).find("refused"), std::string::npos) << run.report();

    file("F.BIN", "abc");
    auto session = promptWithCom2(urlFor(accepter, closedPort));
    session->type("F.BIN\r");
    ASSERT_TRUE(session->waitForText("An error occured")) << session->screenText();
    ASSERT_TRUE(waitForPrompt(*session, 3));
    endWithEmptyLine(*session);
  }
}

TEST_F(Network, AServerThatSaysNothingEndsAtTheTimeout) {
  SilentListener listener;
  std::string data = file("data.bin", "abc");
  for (Accepter accepter : kAccepters) {
    SCOPED_TRACE(nameOf(accepter));
    NetworkRun run(urlFor(accepter, listener.port()), {"--timeout", "1", data}, reportPath());
    expectExit(run.waitForExit(), 5);
    // Connected, the port gave a line: its count of none stands before the cause.
    EXPECT_TRUE(run.report().starts_with(data + ": sending 3 bytes\n" + data +
                                         ": 0 of 3 bytes sent\nkovran: "))
        << run.report();
  }
}

// The raw client of the test holds the port; ser2net answers the program with a text and closes.
TEST_F(Network, ASecondClientIsTurnedAwayWithTheServersText) {
  std::string data = file("data.bin", "abc");
  for (Accepter accepter : kAccepters) {
    SCOPED_TRACE(nameOf(accepter));
    int holder = connectToLoopback(server->rawPort());
    ASSERT_GE(holder, 0);
    NetworkRun run(urlOf(*server, accepter), {data}, reportPath());
    std::optional<ExitStatus> status = run.waitForExit();
    close(holder);
    expectExit(status, 3);
    EXPECT_TRUE(nothingSent(run.report(), data, 3)) << run.report();
    EXPECT_NE(run.report().find("already in use"), std::string::npos) << run.report();
    EXPECT_EQ(line.takeReceived(), "");
    ASSERT_TRUE(server->waitUntilLineReleased());
  }
}

// ser2net opens the line at 19200 with 2 stop bits and XON/XOFF here, so only the program's own
// commands bring it to 9600, 1 stop bit, no flow control. Linux keeps a pty at 8 data bits
// without parity whatever is asked, so those two are not seen on this line.
TEST_F(Network, Rfc2217SetsTheLineTo9600OneStopBitNoFlowControl) {
  startServer({.lineDefaults = "19200n82,xonxoff", .extraOptions = ""});
  std::string data = file("data.bin", randomBytes(100, 9));
  NetworkRun run(server->rfc2217Url(), {data}, reportPath());
  ASSERT_TRUE(feed(line, 1, kTraffic[0]));
  termios settings = lineSettingsOf(line.devicePath());
  EXPECT_EQ(cfgetospeed(&settings), B9600);
  EXPECT_EQ(cfgetispeed(&settings), B9600);
  EXPECT_EQ(settings.c_cflag & CSTOPB, 0u);
  EXPECT_EQ(settings.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(settings.c_iflag & (IXON | IXOFF), 0u);
  ASSERT_TRUE(feed(line, 100, kTraffic[0]));
  expectExit(run.waitForExit(), 0);
}

// What the cases above stand on: the config bridges both accepters to the line, and ser2net
// turns a second client away with a text, so that a fault shows as the program's.
TEST_F(Network, TheHarnessBridgesBothAcceptersAndTurnsASecondClientAway) {
  for (Accepter accepter : kAccepters) {
    SCOPED_TRACE(nameOf(accepter));
    int port = accepter == Accepter::Raw ? server->rawPort() : server->telnetPort();
    int client = connectToLoopback(port);
    ASSERT_GE(client, 0);
    ASSERT_EQ(write(client, "ping", 4), 4);
    EXPECT_TRUE(line.waitForBytes(4));
    EXPECT_EQ(line.takeReceived(), "ping");
    int second = connectToLoopback(port);
    ASSERT_GE(second, 0);
    EXPECT_NE(readUntilClosed(second).find("Port already in use\r\n"), std::string::npos);
    close(second);
    close(client);
    ASSERT_TRUE(server->waitUntilLineReleased());
  }
  // The settings the line test starts from are really the ones ser2net opens the line with.
  startServer({.lineDefaults = "19200n82,xonxoff", .extraOptions = ""});
  int client = connectToLoopback(server->rawPort());
  ASSERT_GE(client, 0);
  ASSERT_EQ(write(client, "x", 1), 1);
  ASSERT_TRUE(line.waitForBytes(1));
  termios settings = lineSettingsOf(line.devicePath());
  EXPECT_EQ(cfgetospeed(&settings), B19200);
  EXPECT_NE(settings.c_cflag & CSTOPB, 0u);
  EXPECT_NE(settings.c_iflag & IXON, 0u);
  close(client);
}

}  // namespace
}  // namespace kovran::e2e
