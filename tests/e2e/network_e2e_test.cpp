// build/kovran sending over the network to the real ser2net, which bridges its raw TCP and its
// RFC 2217 accepter to a pty whose device end the test drives; and against listeners of the
// test's own where ser2net cannot play the part (nothing listening, a server that says nothing).
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "kovran_session.h"
#include "ser2net_server.h"
#include "started_run.h"
#include "support/e2e/eventually.h"
#include "support/serial/loopback_listener.h"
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
  // A wrapper, when given, runs build/kovran with the rest as its command.
  NetworkRun(const std::string& port, const std::vector<std::string>& args, const std::string& report,
             const std::vector<std::string>& wrapper = {})
      : report_(report) {
    int errors = open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ChildSetup setup;
    setup.program = kKovran;
    if (!wrapper.empty()) {
      setup.program = wrapper[0];
      setup.args.assign(wrapper.begin() + 1, wrapper.end());
      setup.args.push_back(kKovran);
    }
    setup.args.insert(setup.args.end(), {"--port", port});
    setup.args.insert(setup.args.end(), args.begin(), args.end());
    setup.environment = withCom1("");
    setup.stderrFd = errors;
    child_ = std::make_unique<ChildProcess>(setup);
    close(errors);
  }

  pid_t pid() const { return child_->pid(); }
  // Ended but not reaped, so that its CPU time can still be read.
  bool waitUntilEnded() {
    return eventually([this] { return isZombie(pid()); });
  }
  // The leader is a zombie before its other threads (a lookup still waiting) are gone; the exit
  // is told once they are.
  std::optional<ExitStatus> waitForExit() {
    waitUntilEnded();
    pollfd exited{child_->exitFd(), POLLIN, 0};
    poll(&exited, 1, static_cast<int>(kDefaultTimeout.count()));
    child_->hasExited();
    return child_->status();
  }
  std::string report() const { return readWhole(report_); }

 private:
  std::string report_;
  std::unique_ptr<ChildProcess> child_;
};

// The data bytes of a client's telnet stream: commands dropped, IAC IAC read as one 0xFF. The
// client sends no subnegotiation to a server that refused COM-PORT-OPTION.
std::string telnetData(const std::string& wire) {
  std::string data;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    if (wire[i] != '\xff') {
      data += wire[i];
    } else if (i + 1 < wire.size() && wire[i + 1] == '\xff') {
      data += wire[++i];
    } else {
      i += 2;  // IAC, verb, option
    }
  }
  return data;
}

// A server of the test's own on 127.0.0.1, for the parts ser2net cannot play: it sends a greeting
// and requests, then reads the answers until it has the file's bytes or reads nothing at all,
// and ends as told.
class ScriptedServer {
 public:
  struct Script {
    std::string greeting = {};
    std::size_t greetingRepeats = 1;  // a flood without holding it all in the test's memory
    std::size_t requests = 0;
    std::size_t burst = 0;   // requests sent at a time, 100 ms apart; 0: all at once
    bool telnet = false;     // the answers come telnet-framed
    bool reads = true;       // false: never reads, so its window closes
    // With bursts and no reads: bursts until the window has closed, then this many more.
    std::size_t afterStall = 0;
    std::string farewell = {};  // sent once the answers are in, just before the close
    bool reset = false;      // the close is a reset; without reads, half a second after the stall
    int receiveBuffer = 0;   // SO_RCVBUF; 0: the system's
  };

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (script_.receiveBuffer > 0) {
      setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &script_.receiveBuffer, sizeof(int));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 1);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    if (client_ >= 0) close(client_);
    close(listener_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  // What waits in the receive queue of a server that reads nothing: what the kernel took for it.
  std::string unread() {
    std::string bytes(1 << 20, '\0');
    ssize_t got = client_ < 0 ? 0 : recv(client_, bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
  }
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  bool waitFor(int fd, short events) {
    while (!stop_) {
      pollfd entry{fd, events, 0};
      if (poll(&entry, 1, 50) > 0) return true;
    }
    return false;
  }

  void serve() {
    if (!waitFor(listener_, POLLIN)) return;
    client_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    for (std::size_t i = 0; i < script_.greetingRepeats && !stop_; ++i) {
      if (!sendAll(script_.greeting)) return;
    }
    if (script_.afterStall > 0) {
      burstUntilStalled();
    } else {
      std::size_t burst = script_.burst == 0 ? script_.requests : script_.burst;
      for (std::size_t sent = 0; sent < script_.requests && !stop_; sent += burst) {
        if (sent > 0) std::this_thread::sleep_for(100ms);
        if (!sendAll(std::string(std::min(burst, script_.requests - sent), '!'))) return;
      }
    }
    if (!script_.reads) {
      if (script_.reset) {
        std::this_thread::sleep_for(500ms);
        return closeClient();
      }
      while (!stop_) std::this_thread::sleep_for(20ms);
      return;
    }
    std::string wire;
    while (dataOf(wire).size() < script_.requests && waitFor(client_, POLLIN)) {
      char buffer[4096];
      ssize_t got = read(client_, buffer, sizeof buffer);
      if (got <= 0) break;
      wire.append(buffer, static_cast<std::size_t>(got));
      std::lock_guard lock(mutex_);
      received_ = dataOf(wire);
    }
    if (!script_.farewell.empty()) {
      [[maybe_unused]] ssize_t put = write(client_, script_.farewell.data(), script_.farewell.size());
    }
    closeClient();
  }

  void closeClient() {
    if (script_.reset) {
      linger abort{1, 0};
      setsockopt(client_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    close(client_);
    client_ = -1;
  }

  // The client's answers stop coming in once the window is closed; the requests after that fill
  // the client's own buffers, in bursts its receive buffer holds.
  void burstUntilStalled() {
    int queued = -1;
    for (int bursts = 0; bursts < 200 && !stop_; ++bursts) {
      if (!sendAll(std::string(script_.burst, '!'))) return;
      std::this_thread::sleep_for(300ms);
      int now = 0;
      ioctl(client_, FIONREAD, &now);
      if (now == queued) break;
      queued = now;
    }
    for (std::size_t sent = 0; sent < script_.afterStall && !stop_; sent += script_.burst) {
      std::this_thread::sleep_for(100ms);
      if (!sendAll(std::string(script_.burst, '!'))) return;
    }
  }

  bool sendAll(const std::string& bytes) {
    return bytes.empty() || write(client_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

  std::string dataOf(const std::string& wire) const { return script_.telnet ? telnetData(wire) : wire; }

  Script script_;
  int listener_ = -1;
  int client_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

// Refuses COM-PORT-OPTION, so that the line opens at once without a purge.
const std::string kRefuseComPort("\xff\xfe\x2c", 3);
// DO TIMING-MARK, which the program answers with WONT.
const std::string kDoTimingMark("\xff\xfd\x06", 3);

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

// What a server left unanswered did not stop the run: asked for with --explain, it is said at
// the end as a warning, and the report keeps it either way.
TEST_F(Network, ExplainAndTheReportTellWhatTheServerNeverAcknowledged) {
  std::string content = "payload";
  std::string data = file("data.bin", content);
  std::string record = directory_.path().string() + "/record.json";
  NetworkRun run(urlOf(*server, Accepter::Rfc2217), {"--explain", "--report", record, data},
                 reportPath());
  ASSERT_TRUE(feed(line, content.size(), kTraffic[0])) << run.report();
  expectExit(run.waitForExit(), 0);
  EXPECT_EQ(line.takeReceived(), content);
  std::string said = run.report();
  std::size_t warned = said.find("kovran: warning: the server at ");
  ASSERT_NE(warned, std::string::npos) << said;
  EXPECT_NE(said.find(" never acknowledged ", warned), std::string::npos) << said;
  std::string json = readWhole(record);
  EXPECT_NE(json.find("\"warning\":\"warning: the server at "), std::string::npos) << json;
  ASSERT_TRUE(server->waitUntilLineReleased());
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
    EXPECT_NE(report.find(": the server closed the connection after "), std::string::npos) << report;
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
  LoopbackListener listener;  // lets connections in and never says a word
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

// A listener whose backlog is full drops the SYNs: the connect neither succeeds nor fails. The
// timeout that ends it finds no line and no request to wait for, only a port never opened.
TEST_F(Network, AConnectCutShortByTheTimeoutIsAPortThatCouldNotBeOpened) {
  LoopbackListener full(0);
  int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  connect(filler, full.address(), full.addressLength());
  std::string data = file("data.bin", "abc");
  NetworkRun run(urlFor(Accepter::Raw, full.port()), {"--timeout", "1", data}, reportPath());
  expectExit(run.waitForExit(), 3);
  std::string cause =
      "kovran: socket://127.0.0.1:" + full.service() + ": could not connect within 1 second\n";
  EXPECT_TRUE(run.report().ends_with(cause)) << run.report();
  close(filler);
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

// The chosen line goes to ser2net and is read back on its pty. A pty keeps 8 data bits and no
// parity whatever is asked, so only the speed and the stop bits show there.
TEST_F(Network, Rfc2217SetsTheChosenSpeedAndFraming) {
  std::string content = randomBytes(200, 10);
  std::string data = file("data.bin", content);
  NetworkRun run(server->rfc2217Url(), {"--baud", "115200", "--framing", "7E2", data}, reportPath());
  ASSERT_TRUE(feed(line, 1, kTraffic[0])) << run.report();
  termios settings = lineSettingsOf(line.devicePath());
  EXPECT_EQ(cfgetospeed(&settings), B115200);
  EXPECT_NE(settings.c_cflag & CSTOPB, 0u);
  ASSERT_TRUE(feed(line, content.size(), kTraffic[0])) << run.report();
  expectExit(run.waitForExit(), 0);
  EXPECT_EQ(line.takeReceived(), content);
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


// ser2net takes the bytes long before the device has them; a close right after the socket's
// queue emptied made ser2net drop what it had not written yet.
TEST_F(Network, ADeviceThatReadsLateThroughTheServerGetsTheWholeFile) {
  std::string content = randomBytes(8000, 21);
  std::string data = file("data.bin", content);
  for (Accepter accepter : kAccepters) {
    SCOPED_TRACE(nameOf(accepter));
    NetworkRun run(urlOf(*server, accepter), {data}, reportPath());
    const Traffic bursts{"bursts", 500, ""};
    ASSERT_TRUE(feed(line, 6000, bursts)) << run.report();
    // The last 2000 asked at once (the receive buffer holds them) and read a second late.
    ask(line, content.size() - line.received().size(), "");
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(line.waitForBytes(content.size())) << line.received().size();
    expectExit(run.waitForExit(), 0);
    EXPECT_TRUE(line.takeReceived() == content);
    EXPECT_EQ(paceless(run.report()), data + ": sending 8000 bytes\n" + data + ": 8000 bytes sent\n");
    ASSERT_TRUE(server->waitUntilLineReleased());
  }
}

// The server asks for the whole file and then reads nothing: the program must not write without
// limit into the socket, so --timeout and Esc end the run in the time of a local line.
TEST_F(Network, AServerThatStopsReadingIsADeviceThatStoppedReading) {
  // Small enough a window to stall at once, and requests that never overflow the receive buffer.
  const ScriptedServer::Script stalls{
      .burst = 500, .reads = false, .afterStall = 4000, .receiveBuffer = 1};
  std::string data = file("data.bin", randomBytes(200000, 5));
  {
    ScriptedServer stalled(stalls);
    auto start = std::chrono::steady_clock::now();
    NetworkRun run(urlFor(Accepter::Raw, stalled.port()), {"--timeout", "2", data}, reportPath());
    expectExit(run.waitForExit(), 5);
    // The stall takes a few seconds to set up; the close's bound is the local one, 4 s here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_NE(run.report().find("the device stopped reading after "), std::string::npos)
        << run.report();
  }
  ScriptedServer stalled(stalls);
  file("BIG.BIN", randomBytes(200000, 6));
  auto session = promptWithCom2(urlFor(Accepter::Raw, stalled.port()));
  session->type("BIG.BIN\r");
  std::this_thread::sleep_for(5s);
  auto escAt = std::chrono::steady_clock::now();
  session->type(keys::kEsc);
  ASSERT_TRUE(waitForPrompt(*session, 3)) << session->screenText();
  // The local bound: the transmit buffer's 2048 bytes and the socket's at 9600 baud, and a margin.
  EXPECT_LT(std::chrono::steady_clock::now() - escAt, 8s);
  endWithEmptyLine(*session);
}

// A live server that keeps its window closed is waited for like a device that stopped reading:
// no timeout of the connection's own calls it gone (one did after about 33 s).
TEST_F(Network, WithoutATimeoutAServerThatStopsReadingIsWaitedFor) {
  ScriptedServer stalled({.burst = 500, .reads = false, .afterStall = 4000, .receiveBuffer = 1});
  std::string data = file("data.bin", randomBytes(200000, 7));
  NetworkRun run(urlFor(Accepter::Raw, stalled.port()), {data}, reportPath());
  std::this_thread::sleep_for(40s);
  ASSERT_FALSE(isZombie(run.pid())) << run.report();
  ::kill(run.pid(), SIGTERM);
  expectExit(run.waitForExit(), 128 + SIGTERM);
  EXPECT_NE(run.report().find("stopped by SIGTERM after "), std::string::npos) << run.report();
}

// The reset finds the program with its transmit buffer full: a line gone wakes every wait at once,
// and the wait for room must end with the hang-up instead of spinning on it.
TEST_F(Network, AServerThatResetsWhileTheProgramWaitsForRoomEndsTheLine) {
  ScriptedServer stalled(
      {.burst = 500, .reads = false, .afterStall = 4000, .reset = true, .receiveBuffer = 1});
  std::string data = file("data.bin", randomBytes(200000, 8));
  NetworkRun run(urlFor(Accepter::Raw, stalled.port()), {data}, reportPath());
  ASSERT_TRUE(run.waitUntilEnded()) << "still running, CPU ticks " << cpuTicks(run.pid());
  EXPECT_LT(cpuTicks(run.pid()), kNoSpinCpuSeconds * sysconf(_SC_CLK_TCK));
  expectExit(run.waitForExit(), 4);
  EXPECT_NE(run.report().find(": the server closed the connection after "), std::string::npos)
      << run.report();
}

// The bytes at stake are counted as the device counts them; the program's own telnet replies and
// a close after the server read every byte are no loss.
TEST_F(Network, WhatIsAtStakeIsCountedInFileBytes) {
  std::string ffs(2000, '\xff');
  std::string data = file("ff.bin", ffs);
  struct Case {
    const char* what;
    Accepter accepter;
    ScriptedServer::Script script;
  };
  const Case cases[] = {
      {"telnet, asks for a timing mark, reads every byte and closes", Accepter::Rfc2217,
       {.greeting = kRefuseComPort, .requests = 2000, .telnet = true, .farewell = kDoTimingMark}},
      {"raw, resets right after reading every byte", Accepter::Raw,
       {.greeting = "", .requests = 2000, .reset = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer scripted(c.script);
    NetworkRun run(urlFor(c.accepter, scripted.port()), {data}, reportPath());
    expectExit(run.waitForExit(), 0);
    EXPECT_TRUE(scripted.received() == ffs) << scripted.received().size();
    EXPECT_EQ(paceless(run.report()), data + ": sending 2000 bytes\n" + data + ": 2000 bytes sent\n");
  }
  // It reads nothing: what its kernel took is all it got, and the rest is what was lost.
  ScriptedServer stalled({.greeting = kRefuseComPort, .requests = 2000, .telnet = true,
                          .reads = false, .receiveBuffer = 1024});
  NetworkRun run(urlFor(Accepter::Rfc2217, stalled.port()), {data}, reportPath());
  ASSERT_TRUE(run.waitUntilEnded());
  std::size_t taken = telnetData(stalled.unread().substr(15)).size();  // after the negotiation
  expectExit(run.waitForExit(), 4);
  EXPECT_LT(taken, 2000u);
  EXPECT_NE(run.report().find("never took the last " + std::to_string(2000 - taken) + " bytes"),
            std::string::npos)
      << run.report() << " (the server took " << taken << ")";
}

// 60 MB of offers to a client whose replies nobody reads: the replies must not pile up.
TEST_F(Network, AFloodOfOptionOffersKeepsMemoryBounded) {
  std::string offers;
  for (int i = 0; i < 20000; ++i) offers += "\xff\xfb\x63";  // WILL 99
  std::string data = file("data.bin", "abc");
  {
    ScriptedServer flood(
        {.greeting = offers, .greetingRepeats = 1000, .telnet = true, .reads = false,
         .receiveBuffer = 1});
    NetworkRun run(urlFor(Accepter::Rfc2217, flood.port()), {"--timeout", "10", data}, reportPath());
    expectExit(run.waitForExit(), 3);
    EXPECT_NE(run.report().find("floods the telnet negotiation"), std::string::npos) << run.report();
  }
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  // The peak of any child: this test's own size at the fork, or the program's.
  EXPECT_LT(usage.ru_maxrss, 30 * 1024) << "kilobytes";
}

// [::1]:port with a full backlog: the kernel drops the SYNs, so a connect there neither succeeds
// nor fails. Closes both sockets when dropped.
class SilentIpv6Address {
 public:
  explicit SilentIpv6Address(int port) : listener_(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int one = 1;
    setsockopt(listener_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    bound_ = bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    listen(listener_, 0);
    // One connect fills the backlog.
    filler_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~SilentIpv6Address() {
    close(filler_);
    close(listener_);
  }
  SilentIpv6Address(const SilentIpv6Address&) = delete;
  SilentIpv6Address& operator=(const SilentIpv6Address&) = delete;
  bool bound() const { return bound_; }

 private:
  int listener_;
  int filler_ = -1;
  bool bound_ = false;
};

// A name whose first address is silent and whose second serves, or refuses: the program gets to
// the second within the connect's time, and a failure names both. The name is made in a mount
// namespace of the program's own, with an /etc/hosts of the test's.
TEST_F(Network, EveryAddressOfANameIsTried) {
  if (system("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "no mount namespace here";
  std::string hosts = file("hosts", "::1 twohost\n127.0.0.1 twohost\n");
  const std::vector<std::string> inItsOwnHosts{
      "unshare", "-m", "sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts};
  std::string content = randomBytes(300, 8);
  std::string data = file("data.bin", content);
  {
    SilentIpv6Address silent(server->telnetPort());
    if (!silent.bound()) GTEST_SKIP() << "no IPv6 loopback";
    NetworkRun run("rfc2217://twohost:" + std::to_string(server->telnetPort()), {data}, reportPath(),
                   inItsOwnHosts);
    EXPECT_TRUE(feed(line, content.size(), kTraffic[0])) << run.report();
    expectExit(run.waitForExit(), 0);
    EXPECT_EQ(line.takeReceived(), content);
  }
  int closedPort = freeLocalPort();
  SilentIpv6Address silent(closedPort);
  NetworkRun run("socket://twohost:" + std::to_string(closedPort), {data}, reportPath(), inItsOwnHosts);
  expectExit(run.waitForExit(), 3);
  EXPECT_NE(run.report().find(": could not connect; tried ::1 (connection timed out), 127.0.0.1 "
                              "(connection refused)\n"),
            std::string::npos)
      << run.report();
}

// A name server that takes the questions and never answers, in the program's own mount namespace:
// the cause is the lookup's, not a connect's.
TEST_F(Network, ALookupThatNeverAnswersSaysSo) {
  if (system("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "no mount namespace here";
  int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(53);
  if (bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(silent);
    GTEST_SKIP() << "port 53 is taken or refused";
  }
  std::string resolver = file("resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
  std::string data = file("data.bin", "abc");
  NetworkRun run("rfc2217://kovran-nowhere.invalid:7000", {data}, reportPath(),
                 {"unshare", "-m", "sh", "-c", "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
                  resolver});
  expectExit(run.waitForExit(), 3);
  EXPECT_NE(run.report().find("cannot look up kovran-nowhere.invalid: no answer within 5 seconds"),
            std::string::npos)
      << run.report();
  close(silent);
}

}  // namespace
}  // namespace kovran::e2e
