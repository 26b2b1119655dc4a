// Prints the ping-pong round trip and CPU per byte of senders on a pty reached through the
// real ser2net (raw TCP and RFC 2217 accepters): kovran in batch mode, pyserial's own
// clients, and a raw-TCP floor sender; kovran on the local pty beside them; and the same with
// ser2net's default chardelay. Figures only: nothing here passes or fails.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_line.h"
#include "bench_ser2net.h"
#include "sim_device.h"

namespace kovran::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";  // Debian's, where python3-serial lives

// pyserial's client as its users write it: read what came, answer each "!" with a byte.
constexpr const char* kPyserialSender = R"(import sys, serial
port = serial.serial_for_url(sys.argv[1], timeout=None)
data = open(sys.argv[2], 'rb').read()
sent = 0
while sent < len(data):
    asked = port.read(max(1, port.in_waiting)).count(b'!')
    if asked:
        port.write(data[sent:sent + asked])
        sent += asked
)";

struct Workload {
  int warmup;   // per connection
  int samples;  // per sender, over all its connections
  int rounds;   // connections per sender
  int chardelaySamples;
};

struct Figures {
  double medianUs = 0;
  double p99Us = 0;
  double bytesPerSecond = 0;
  double cpuPerByteUs = 0;
};

struct Outcome {
  std::optional<Figures> figures;
  std::string problem;
};

// The floor: connect with Nagle off, read whatever requests came, write their bytes at once.
pid_t startFloorSender(int port, const std::string& data) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(3);
  answerRequests(fd, data);
  _exit(0);
}

bool byteWithin(int fd, std::chrono::milliseconds limit, std::size_t& got) {
  pollfd readable{fd, POLLIN, 0};
  if (poll(&readable, 1, static_cast<int>(limit.count())) != 1) return false;
  std::string bytes;
  if (!device::readAvailable(fd, bytes)) throw std::runtime_error("the line went away");
  got = bytes.size();
  return got > 0;
}

std::string exitOf(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) != pid) return "";
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  return "killed by signal " + std::to_string(WTERMSIG(status));
}

// The sender may still connect, negotiate and drop what came before: the first request is
// repeated until a byte comes. A repeat answered late would leave one answer in flight and
// every round trip after it short, so the line must stay quiet for longer than a sender waits
// for its server's answers before the count starts.
std::string waitUntilAnswering(int fd, pid_t sender, const std::string& errorsPath) {
  std::size_t got = 0;
  for (int attempt = 0; attempt < 40; ++attempt) {
    if (!device::writeAll(fd, "!")) throw std::runtime_error("the line went away");
    if (byteWithin(fd, 500ms, got)) {
      while (byteWithin(fd, 2500ms, got)) {
      }
      return "";
    }
    std::string ended = exitOf(sender);
    if (!ended.empty()) return ended + ": " + readWhole(errorsPath);
  }
  return "no answer to a request in 20 s";
}

// Round trips and CPU of one sender, gathered over its connections.
struct Samples {
  std::vector<double> roundTripsUs;
  long long cpuNs = 0;
  std::size_t requests = 0;
  std::string problem;

  Outcome outcome() const {
    if (!problem.empty() || roundTripsUs.empty()) return {std::nullopt, problem};
    double total = 0;
    for (double us : roundTripsUs) total += us;
    return {Figures{percentile(roundTripsUs, 0.5), percentile(roundTripsUs, 0.99),
                    static_cast<double>(roundTripsUs.size()) / (total / 1e6),
                    static_cast<double>(cpuNs) / 1e3 / static_cast<double>(requests)},
            ""};
  }
};

// One connection's ping-pong added to the samples; a problem ends the sender's rounds.
void pingPong(int fd, pid_t sender, const std::string& errorsPath, int warmup, int samples,
              Samples& into) {
  into.problem = waitUntilAnswering(fd, sender, errorsPath);
  if (!into.problem.empty()) return;
  long long cpuBefore = cpuNanoseconds(sender);
  std::vector<double> roundTrips;
  std::size_t got = 0;
  for (int i = 0; i < warmup + samples; ++i) {
    auto start = Clock::now();
    if (!device::writeAll(fd, "!")) throw std::runtime_error("the line went away");
    if (!byteWithin(fd, 10s, got) || got != 1) {
      into.problem =
          "request " + std::to_string(i) + " answered by " + std::to_string(got) + " bytes";
      return;
    }
    if (i >= warmup)
      roundTrips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  long long cpu = cpuNanoseconds(sender) - cpuBefore;
  // A byte after the last answer means each answer read was the one before's.
  std::size_t late = 0;
  while (byteWithin(fd, 300ms, got)) late += got;
  if (late > 0) {
    into.problem = std::to_string(late) +
                   " bytes came after the last request: an answer was in flight throughout";
    return;
  }
  into.roundTripsUs.insert(into.roundTripsUs.end(), roundTrips.begin(), roundTrips.end());
  into.cpuNs += cpu;
  into.requests += static_cast<std::size_t>(warmup + samples);
}

struct Sender {
  std::string name;
  std::function<pid_t()> start;
  const Ser2net* server = nullptr;  // none: the sender opens the pty itself
  Samples samples;
};

class Bench {
 public:
  Bench(const BenchOptions& options, const fs::path& directory)
      : options_(options),
        load_(options.quick ? Workload{50, 500, 2, 100} : Workload{200, 5000, 5, 500}),
        dataPath_((directory / "data.bin").string()),
        errorsPath_((directory / "errors").string()) {
    data_.resize(static_cast<std::size_t>(load_.warmup + load_.samples) + 2000);
    for (std::size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<char>('A' + i % 26);
    std::ofstream(dataPath_, std::ios::binary) << data_;
  }

  Sender kovran(const std::string& name, const std::string& port, const Ser2net* server) const {
    std::vector<std::string> argv{options_.program, "--port", port, dataPath_};
    return {name, [this, argv] { return spawn(argv, errorsPath_); }, server, {}};
  }
  Sender pyserial(const std::string& name, const std::string& url, const Ser2net& server) const {
    std::vector<std::string> argv{kPython, "-c", kPyserialSender, url, dataPath_};
    Sender sender{name, [this, argv] { return spawn(argv, errorsPath_); }, &server, {}};
    if (access(kPython, X_OK) != 0) sender.samples.problem = std::string("no ") + kPython;
    return sender;
  }
  Sender floor(const std::string& name, const Ser2net& server) const {
    int port = server.rawPort();
    return {name, [this, port] { return startFloorSender(port, data_); }, &server, {}};
  }

  // Each sender's connections take turns, so that a change in the machine's load while the
  // benchmark runs falls on all of them alike.
  void measure(std::vector<Sender>& senders, int rounds, int samples) {
    for (int round = 0; round < rounds; ++round) {
      for (Sender& sender : senders) {
        if (sender.samples.problem.empty()) measureOnce(sender, samples / rounds);
      }
    }
  }

  const Workload& load() const { return load_; }
  const std::string& linePath() const { return line_.senderPath(); }

 private:
  void measureOnce(Sender& sender, int samples) {
    pid_t pid = sender.start();
    try {
      pingPong(line_.fd(), pid, errorsPath_, load_.warmup, samples, sender.samples);
    } catch (const std::exception& failure) {
      sender.samples.problem = failure.what();
    }
    stopProcess(pid);
    if (sender.server != nullptr) sender.server->waitUntilLineReleased();
    std::string ignored;
    device::readAvailable(line_.fd(), ignored);
  }

  device::PtyPair line_ = device::PtyPair::open();
  BenchOptions options_;
  Workload load_;
  std::string dataPath_;
  std::string errorsPath_;
  std::string data_;
};

void printRow(const Sender& sender) {
  Outcome outcome = sender.samples.outcome();
  if (!outcome.figures) {
    std::string problem = outcome.problem;
    std::replace(problem.begin(), problem.end(), '\n', ' ');
    std::printf("%-36s not measured: %s\n", sender.name.c_str(), problem.c_str());
    return;
  }
  const Figures& f = *outcome.figures;
  std::printf("%-36s %10.1f %10.1f %12.0f %12.2f\n", sender.name.c_str(), f.medianUs, f.p99Us,
              f.bytesPerSecond, f.cpuPerByteUs);
}

// kovran's ping-pong rate as a multiple of another sender's; "within 1.2x of the floor" means
// the floor's rate is at most 1.2 times kovran's.
void printRatio(const char* label, const Sender& kovran, const Sender& other, double least) {
  Outcome mine = kovran.samples.outcome();
  Outcome theirs = other.samples.outcome();
  if (!mine.figures || !theirs.figures) {
    std::printf("  %-52s -\n", label);
    return;
  }
  double ratio = mine.figures->bytesPerSecond / theirs.figures->bytesPerSecond;
  std::printf("  %-52s %6.3fx   target at least %.3fx: %s\n", label, ratio, least,
              ratio >= least ? "met" : "NOT met");
}

void printHeader() {
  std::printf("%-36s %10s %10s %12s %12s\n", "sender", "median us", "p99 us", "bytes/s",
              "CPU us/byte");
}

int runBenchmark(const BenchOptions& options) {
  char pattern[] = "/tmp/kovran-netbench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  fs::path directory = pattern;
  Bench bench(options, directory);
  const Workload& load = bench.load();
  std::printf(
      "network_bench%s: %s, ping-pong (one \"!\", one byte), %d round trips after %d warm-up\n"
      "per sender, in %d turns\n\n",
      options.quick ? " --quick" : "", options.program.c_str(), load.samples, load.warmup,
      load.rounds);
  {
    Ser2net server(directory / "fast", bench.linePath(), false);
    std::vector<Sender> senders{
        bench.kovran("kovran, local pty", bench.linePath(), nullptr),
        bench.floor("floor sender, raw TCP", server),
        bench.kovran("kovran, socket://", server.socketUrl(), &server),
        bench.pyserial("pyserial, socket://", server.socketUrl(), server),
        bench.kovran("kovran, rfc2217://", server.rfc2217Url(), &server),
        // ser2net never acknowledges DTR and RTS on a pty, and pyserial
        // gives up the open without this option.
        bench.pyserial("pyserial, rfc2217://", server.rfc2217Url() + "?ign_set_control", server)};
    bench.measure(senders, load.rounds, load.samples);
    printHeader();
    for (const Sender& sender : senders) printRow(sender);
    std::printf("\nkovran's rate over ser2net (chardelay: false)\n");
    printRatio("socket://, of pyserial's", senders[2], senders[3], 1.3);
    printRatio("rfc2217://, of pyserial's", senders[4], senders[5], 1.3);
    printRatio("socket://, of the raw-TCP floor's (within 1.2x)", senders[2], senders[1],
               1.0 / 1.2);
    printRatio("rfc2217://, of the raw-TCP floor's (within 1.2x)", senders[4], senders[1],
               1.0 / 1.2);
  }
  {
    std::printf("\nwith ser2net's default chardelay (%d round trips)\n", load.chardelaySamples);
    Ser2net server(directory / "slow", bench.linePath(), true);
    std::vector<Sender> senders{bench.floor("floor sender, raw TCP", server),
                                bench.kovran("kovran, socket://", server.socketUrl(), &server),
                                bench.kovran("kovran, rfc2217://", server.rfc2217Url(), &server)};
    bench.measure(senders, 1, load.chardelaySamples);
    printHeader();
    for (const Sender& sender : senders) printRow(sender);
  }
  fs::remove_all(directory);
  return 0;
}

}  // namespace
}  // namespace kovran::bench

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  return kovran::bench::benchMain(argc, argv, "network_bench", kovran::bench::runBenchmark);
}
