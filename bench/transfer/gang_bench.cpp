// Prints the figures of a gang run: one kovran feeding 1, 4, 16 and 64 simulated devices on
// pseudo-terminals, each device played by a thread of its own; then 1, 16 and 64 devices each
// behind a ser2net of its own, reached as rfc2217:// ports. Round trips one request at a time,
// CPU per byte one at a time and in bursts, idle CPU with every port waiting, and peak memory
// (with a 100 MiB file at 1, 64 and 256 local ports). Figures only: nothing here passes or fails.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_line.h"
#include "bench_ser2net.h"
#include "sim_device.h"

namespace kovran::bench {
namespace {

using device::PtyPair;

// The sizes of one run. burst is the number of requests a port keeps outstanding, while burstBytes
// and bigBytesPerPort are what each port asks for in total.
struct GangLoad {
  int warmup;
  int samples;     // round trips per port
  int burstBytes;  // per port
  int burst;
  int idleSeconds;
  int bigBytesPerPort;
};

GangLoad loadFor(const BenchOptions& options) {
  if (options.quick) return {20, 200, 8192, 256, 2, 65536};
  return {100, 2000, 65536, 256, 10, 262144};
}

constexpr std::size_t kBigFileSize = 100u << 20;
// printTargets looks up the rows for 1, 16 and 64 ports with at(), which throws for a missing one,
// so both this list and the network list must keep those three.
const std::vector<std::size_t> kPortCounts = {1, 4, 16, 64};
const std::vector<std::size_t> kNetworkPortCounts = {1, 16, 64};
// printPeaks has a target for 1 and for 64 ports; the row for 256 is printed without a verdict.
const std::vector<std::size_t> kPeakPortCounts = {1, 64, 256};

// kovran in a batch run over the given lines, its output kept for when it fails.
class GangRun {
 public:
  // Builds "program --port A --port B file" and starts it. The constructor returns right after the
  // fork, so a caller has to use awaitPortOpen before it measures anything.
  GangRun(const BenchOptions& options, const std::vector<std::string>& ports,
          const std::string& file, const std::filesystem::path& log) {
    std::vector<std::string> words{options.program};
    for (const std::string& port : ports) {
      words.push_back("--port");
      words.push_back(port);
    }
    words.push_back(file);
    // These pointers lead into the strings of words, so words must not grow or change from here
    // until execv. The list is made before the fork, which leaves the child little more to do than
    // open, dup2 and execv.
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    log_ = log;
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      int input = open("/dev/null", O_RDONLY);
      int output = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(input, 0);
      dup2(output, 1);
      dup2(output, 2);
      execv(argv[0], argv.data());
      // _exit leaves out the parent's exit handlers and the flush of its copied stdio buffers,
      // which would print pending output twice.
      _exit(127);
    }
  }
  ~GangRun() { stop(); }
  GangRun(const GangRun&) = delete;
  GangRun& operator=(const GangRun&) = delete;

  pid_t pid() const { return pid_; }
  // Also reaps the child once it has ended. ended_ remembers that, because the pid may then belong
  // to another process and must not be waited for or signalled again.
  bool running() {
    if (ended_) return false;
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) ended_ = true;
    return !ended_;
  }
  // Asks with SIGTERM and blocks until the program is gone. A second call does nothing, so the
  // destructor may follow an explicit stop.
  void stop() {
    if (!running()) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    ended_ = true;
  }
  // What the program said, its first line, for a run that did not go as asked.
  std::string said() const {
    // Gives an empty string when the log is missing or empty.
    std::ifstream in(log_);
    std::string line;
    std::getline(in, line);
    return line;
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  std::filesystem::path log_;
};

// The fields are filled one phase at a time, so a run that fails midway keeps the figures it
// already has. Those left unset print as "-", and problem says why.
struct GangFigures {
  std::size_t ports = 0;
  std::optional<long> peakKib;
  std::optional<double> medianUs, p99Us, worstPortMedianUs;
  std::optional<double> lockstepCpuPerByteUs, burstCpuPerByteUs, burstBytesPerSecond;
  std::optional<double> idleCpuPercent;
  std::string problem;
};

// Runs one job per line, each in a thread of its own; the first failure is thrown on.
template <typename Job>
void onEveryLine(const std::vector<PtyPair>& lines, Job job) {
  // One slot for each thread, so no lock is needed; the vector keeps its size while the threads
  // run.
  std::vector<std::string> failures(lines.size());
  {
    // The block ends the threads' lives: each jthread joins in its destructor, so the failures are
    // read below only after all jobs are done.
    std::vector<std::jthread> threads;
    for (std::size_t index = 0; index < lines.size(); ++index) {
      // index is copied because the loop goes on changing it. The rest can be captured by
      // reference, as it outlives the joined threads.
      threads.emplace_back([&, index] {
        try {
          // An exception that left the thread's function would terminate the whole benchmark, so
          // it is kept as text.
          job(index, lines[index].fd());
        } catch (const std::exception& failure) {
          failures[index] = failure.what();
        }
      });
    }
  }
  // With several failures the lowest port is the one reported, counted from 1: index 2 gives "port
  // 3: ...".
  for (std::size_t index = 0; index < lines.size(); ++index) {
    if (!failures[index].empty())
      throw std::runtime_error("port " + std::to_string(index + 1) + ": " + failures[index]);
  }
}

// Requests sent while kovran still sets a line up are discarded with the line's old input, so
// the first one is repeated until its byte comes; a late answer to a repeated one is taken too.
void awaitPortOpen(int fd) {
  // 100 tries of 200 ms each make about 20 s before the port is given up.
  for (int attempt = 0; attempt < 100; ++attempt) {
    sendRequests(fd, 1);
    pollfd readable{fd, POLLIN, 0};
    if (poll(&readable, 1, 200) != 1) continue;
    // If three requests got through, three answers may come. The pause lets them arrive together
    // and be drained, since one left over would make the first lockstep round read too many bytes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string bytes;
    if (!device::readAvailable(fd, bytes)) throw std::runtime_error("the line went away");
    return;
  }
  throw std::runtime_error("the port was never opened");
}

// Each line has one request outstanding at a time, but all lines run at once, so the round trips
// include the wait while kovran serves the other ports.
void measureLockstep(const std::vector<PtyPair>& lines, GangRun& run, const GangLoad& load,
                     GangFigures& figures) {
  std::vector<std::vector<double>> trips(lines.size());
  long long cpuBefore = cpuNanoseconds(run.pid());
  onEveryLine(lines, [&](std::size_t index, int fd) {
    for (int round = 0; round < load.warmup + load.samples; ++round) {
      auto start = Clock::now();
      sendRequests(fd, 1);
      // Two bytes for one request mean that an earlier answer was still under way, and the times
      // would then belong to the wrong requests.
      if (awaitBytes(fd) != 1) throw std::runtime_error("more than one byte for one request");
      // Each thread appends only to the vector of its own port, so the threads share no container
      // they change.
      if (round >= load.warmup) trips[index].push_back(secondsSince(start) * 1e6);
    }
  });
  // The CPU time spans the warm-up as well, so the warm-up bytes count here although their round
  // trips are dropped. For 16 ports in a full run that is 16 * (100 + 2000) = 33600 bytes.
  double rounds = static_cast<double>(lines.size()) * (load.warmup + load.samples);
  figures.lockstepCpuPerByteUs =
      static_cast<double>(cpuNanoseconds(run.pid()) - cpuBefore) / 1e3 / rounds;
  std::vector<double> all;
  double worst = 0;
  for (const std::vector<double>& port : trips) {
    all.insert(all.end(), port.begin(), port.end());
    // The highest of the ports' own medians: one starved port shows here, while the median over
    // all ports could hide it.
    worst = std::max(worst, percentile(port, 0.5));
  }
  figures.medianUs = percentile(all, 0.5);
  figures.p99Us = percentile(all, 0.99);
  figures.worstPortMedianUs = worst;
}

// Every port keeps up to load.burst requests outstanding. The rate is that of the whole gang, its
// bytes divided by the time until the slowest port is done, so the rate measureWindow returns for
// a single line is not used. In a full run 16 ports make 16 * 65536 = 1048576 bytes.
void measureBursts(const std::vector<PtyPair>& lines, GangRun& run, const GangLoad& load,
                   GangFigures& figures) {
  long long cpuBefore = cpuNanoseconds(run.pid());
  auto start = Clock::now();
  onEveryLine(lines, [&](std::size_t, int fd) {
    measureWindow(fd, static_cast<std::size_t>(load.burstBytes),
                  static_cast<std::size_t>(load.burst));
  });
  double bytes = static_cast<double>(lines.size()) * load.burstBytes;
  figures.burstBytesPerSecond = bytes / secondsSince(start);
  figures.burstCpuPerByteUs =
      static_cast<double>(cpuNanoseconds(run.pid()) - cpuBefore) / 1e3 / bytes;
}

// No device sends a request meanwhile, so what is counted is the cost of waiting. The result is a
// percentage of one CPU: 1 ms of CPU time in 10 s is 0.01%.
void measureIdle(GangRun& run, const GangLoad& load, GangFigures& figures) {
  long long cpuBefore = cpuNanoseconds(run.pid());
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(load.idleSeconds));
  double cpuSeconds = static_cast<double>(cpuNanoseconds(run.pid()) - cpuBefore) / 1e9;
  // Divides by the time that really passed, as the sleep may last longer than asked.
  figures.idleCpuPercent = 100.0 * cpuSeconds / secondsSince(start);
}

std::vector<std::string> senderPaths(const std::vector<PtyPair>& lines) {
  std::vector<std::string> paths;
  for (const PtyPair& line : lines) paths.push_back(line.senderPath());
  return paths;
}

// Each line behind a ser2net of its own (chardelay off), kovran a client of every one.
struct Servers {
  // Held by pointer because a Ser2net can be neither copied nor moved, which a vector of the
  // objects themselves would need in order to grow.
  std::vector<std::unique_ptr<Ser2net>> each;
  Servers(const std::vector<PtyPair>& lines, const std::filesystem::path& directory) {
    // The servers come up one after another, each constructor waiting until its ports listen, so
    // all can be reached when the loop ends.
    for (std::size_t index = 0; index < lines.size(); ++index) {
      each.push_back(std::make_unique<Ser2net>(directory / ("ser2net-" + std::to_string(index)),
                                               lines[index].senderPath(), false));
    }
  }
  std::vector<std::string> urls() const {
    std::vector<std::string> all;
    for (const auto& server : each) all.push_back(server->rfc2217Url());
    return all;
  }
};

enum class PortKind { Local, Network };

// Measures one gang from start to stop. A failure does not leave this function: it ends up in
// problem, so that the other port counts are still run and every count has its row.
GangFigures measureGang(const BenchOptions& options, const std::filesystem::path& directory,
                        std::size_t ports, const GangLoad& load, PortKind kind) {
  GangFigures figures;
  figures.ports = ports;
  try {
    std::vector<PtyPair> lines;
    for (std::size_t index = 0; index < ports; ++index) lines.push_back(PtyPair::open());
    // The order of these declarations matters. Destruction runs backwards: kovran is stopped
    // first, then the servers it is connected to, and last the lines the servers have open.
    std::optional<Servers> servers;
    if (kind == PortKind::Network) servers.emplace(lines, directory / "servers");
    // Gives each run a log of its own, such as gang-16.log or net-16.log.
    std::string name = (kind == PortKind::Network ? "net-" : "gang-") + std::to_string(ports);
    GangRun run(options, servers ? servers->urls() : senderPaths(lines),
                (directory / "LAT.BIN").string(), directory / (name + ".log"));
    try {
      // The start of the program is no part of the figures.
      onEveryLine(lines, [](std::size_t, int fd) { awaitPortOpen(fd); });
      // Lockstep comes first and the later phases build on the same open ports. Each phase must
      // take all its answers, or the next would count leftovers.
      measureLockstep(lines, run, load, figures);
      measureBursts(lines, run, load, figures);
      measureIdle(run, load, figures);
      // A program that has ended uses no CPU and would pass for an idle one, and its peak memory
      // could not be read either.
      if (!run.running()) throw std::runtime_error("kovran ended before the last figure");
      figures.peakKib = peakResidentKib(run.pid());
    } catch (const std::exception& failure) {
      // Stopped before its log is read, so that the program has written all it will. This inner
      // handler exists because run is already destroyed when the outer one is reached.
      run.stop();
      std::string said = run.said();
      throw std::runtime_error(std::string(failure.what()) +
                               (said.empty() ? "" : "; kovran: " + said));
    }
  } catch (const std::exception& failure) {
    figures.problem = failure.what();
  }
  return figures;
}

// Bytes the process has taken with read calls of any kind.
std::uint64_t bytesReadBy(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string field;
  std::uint64_t value = 0;
  // The file holds pairs of a name with its colon and a number. If the process is gone nothing can
  // be read, the loop does not run, and the throw below reports it.
  while (io >> field >> value) {
    if (field == "rchar:") return value;
  }
  throw std::runtime_error("no rchar");
}

// fileBytesReadPerByteSent shows whether the ports share what is read: about 1 when each port
// reads its part for itself, about 1 / ports when one read serves all.
struct PeakFigures {
  std::size_t ports = 0;
  std::optional<long> peakKib;
  std::optional<double> fileBytesReadPerByteSent;
  std::string problem;
};

// Every port asks for its part of the big file in bursts; the peak is read while all still run.
PeakFigures peakWithBigFile(const BenchOptions& options, const std::filesystem::path& directory,
                            std::size_t ports, const GangLoad& load) {
  PeakFigures peak;
  peak.ports = ports;
  try {
    std::vector<PtyPair> lines;
    for (std::size_t index = 0; index < ports; ++index) lines.push_back(PtyPair::open());
    GangRun run(options, senderPaths(lines), (directory / "BIG.BIN").string(),
                directory / "big.log");
    // Opening and asking are one job here, so a port starts its bursts as soon as it answers and
    // does not wait for the others. No round trip is timed, so the uneven start does no harm.
    onEveryLine(lines, [&](std::size_t, int fd) {
      awaitPortOpen(fd);
      measureWindow(fd, static_cast<std::size_t>(load.bigBytesPerPort),
                    static_cast<std::size_t>(load.burst));
    });
    // Checked first, as the figures below come from /proc and need the process alive.
    if (!run.running()) throw std::runtime_error("kovran ended early; kovran: " + run.said());
    // Every request is one byte read from a line; what kovran read beyond them came from the file.
    std::uint64_t requests = ports * static_cast<std::uint64_t>(load.bigBytesPerPort);
    // In a full run 64 ports make 64 * 262144 = 16777216 requests. If kovran read the 262144 file
    // bytes once for all of them, the ratio would be about 0.016.
    std::uint64_t read = bytesReadBy(run.pid());
    // The numbers are unsigned, so the comparison keeps the subtraction from wrapping round to a
    // huge value.
    peak.fileBytesReadPerByteSent =
        read > requests ? static_cast<double>(read - requests) / static_cast<double>(requests)
                        : 0.0;
    peak.peakKib = peakResidentKib(run.pid());
  } catch (const std::exception& failure) {
    peak.problem = failure.what();
  }
  return peak;
}

// format must take exactly one double. Text longer than 63 characters would be cut off.
std::string number(std::optional<double> value, const char* format) {
  if (!value) return "-";
  char text[64];
  std::snprintf(text, sizeof text, format, *value);
  return text;
}

// Lower is better: 130 against a base of 100 with a limit of 1.5 gives "met (1.30x)". If either
// value is unset there is no verdict.
std::string ratioLine(const char* what, std::optional<double> value, std::optional<double> base,
                      double limit) {
  if (!value || !base) return std::string(what) + ": not measured";
  double ratio = *value / *base;
  return std::string(what) + ": " + (ratio <= limit ? "met" : "NOT met") + " (" +
         number(ratio, "%.2fx") + ")";
}

void printRows(const std::vector<GangFigures>& rows) {
  std::printf("%6s %12s %10s %12s %14s %14s %16s %10s %10s\n", "ports", "median (us)", "p99 (us)",
              "worst port", "CPU/byte 1 (us)", "CPU/byte 256", "256: bytes/s", "idle CPU",
              "peak KiB");
  // number takes a double, so the KiB count is converted and an unset one stays unset.
  auto kib = [](std::optional<long> value) {
    return value ? std::optional<double>(static_cast<double>(*value)) : std::nullopt;
  };
  for (const GangFigures& row : rows) {
    // The strings from number live until the end of this whole statement, so their c_str()
    // pointers hold for the call.
    std::printf("%6zu %12s %10s %12s %14s %14s %16s %10s %10s\n", row.ports,
                number(row.medianUs, "%.1f").c_str(), number(row.p99Us, "%.1f").c_str(),
                number(row.worstPortMedianUs, "%.1f").c_str(),
                number(row.lockstepCpuPerByteUs, "%.2f").c_str(),
                number(row.burstCpuPerByteUs, "%.3f").c_str(),
                number(row.burstBytesPerSecond, "%.0f").c_str(),
                number(row.idleCpuPercent, "%.3f%%").c_str(), number(kib(row.peakKib), "%.0f").c_str());
  }
}

// Each row against the one-port row over the same path.
void printTargets(const std::vector<GangFigures>& rows, const GangLoad& load) {
  // The pointers lead into rows, which must not change while they are used. A gang that failed
  // still has its row, with unset figures that ratioLine prints as not measured.
  std::map<std::size_t, const GangFigures*> byPorts;
  for (const GangFigures& row : rows) byPorts[row.ports] = &row;
  const GangFigures& one = *byPorts.at(1);
  std::printf("%s\n", ratioLine("median round trip at 16 ports within 1.5x one port",
                                byPorts.at(16)->medianUs, one.medianUs, 1.5)
                          .c_str());
  // The base is the one-port median, which with a single port is also its slowest port's median.
  std::printf("%s\n", ratioLine("slowest port's median at 16 ports within 1.5x one port",
                                byPorts.at(16)->worstPortMedianUs, one.medianUs, 1.5)
                          .c_str());
  for (std::size_t ports : {16u, 64u}) {
    std::string what = "CPU per byte at " + std::to_string(ports) + " ports within 1.2x one port";
    std::printf("%s\n",
                ratioLine((what + ", one request").c_str(), byPorts.at(ports)->lockstepCpuPerByteUs,
                          one.lockstepCpuPerByteUs, 1.2)
                    .c_str());
    std::printf("%s\n", ratioLine((what + ", bursts of " + std::to_string(load.burst)).c_str(),
                                  byPorts.at(ports)->burstCpuPerByteUs, one.burstCpuPerByteUs, 1.2)
                            .c_str());
  }
  // This target is a fixed 0.01% of one CPU and not a multiple of the one-port row. In a full run
  // of 10 s that allows less than 1 ms of CPU time.
  std::optional<double> idle = byPorts.at(64)->idleCpuPercent;
  std::printf("idle CPU with 64 ports waiting, %d s: %s\n", load.idleSeconds,
              idle ? (number(idle, "%.3f%%") + (*idle < 0.01 ? " (met)" : " (NOT met)")).c_str()
                   : "not measured");
  for (const GangFigures& row : rows) {
    if (!row.problem.empty())
      std::printf("%zu ports not fully measured: %s\n", row.ports, row.problem.c_str());
  }
}

// A heading, the rows under it, then the targets they meet or miss.
void printSection(const char* heading, const std::vector<GangFigures>& rows, const GangLoad& load) {
  std::printf("%s:\n", heading);
  printRows(rows);
  std::printf("\n");
  printTargets(rows, load);
}

void printPeaks(const std::vector<PeakFigures>& peaks, const GangLoad& load) {
  std::printf("\npeak memory, 100 MiB file, %d KiB asked per port in bursts of %d:\n",
              load.bigBytesPerPort / 1024, load.burst);
  for (const PeakFigures& peak : peaks) {
    std::string verdict;
    if (peak.peakKib && peak.ports == 1)
      verdict = *peak.peakKib < 4 * 1024 ? " (under 4 MiB: met)" : " (under 4 MiB: NOT met)";
    if (peak.peakKib && peak.ports == 64)
      verdict = *peak.peakKib < 8 * 1024 ? " (under 8 MiB: met)" : " (under 8 MiB: NOT met)";
    // The last number is the ratio to expect when each file byte is read once and sent to every
    // port, such as 1/64 = 0.016, to hold against the measured one beside it.
    std::printf("  %3zu ports: %s KiB%s; file bytes read per byte sent %s (1/%zu = %.3f when read "
                "once)\n",
                peak.ports,
                peak.peakKib ? std::to_string(*peak.peakKib).c_str() : "-", verdict.c_str(),
                number(peak.fileBytesReadPerByteSent, "%.3f").c_str(), peak.ports,
                1.0 / static_cast<double>(peak.ports));
    if (!peak.problem.empty()) std::printf("  %3zu ports not measured: %s\n", peak.ports,
                                           peak.problem.c_str());
  }
}

// Writes both test files, then runs the local gangs, the big-file peaks and the network gangs one
// after another, so that no two gangs compete for the CPU.
int runGangBench(const BenchOptions& options) {
  GangLoad load = loadFor(options);
  // mkdtemp writes the chosen name over the X's, so this has to be an array that can be changed.
  char pattern[] = "/tmp/kovran-gang-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  std::filesystem::path directory = pattern;
  // More than any port asks for, so that every port is still sending when its figures are read.
  std::size_t latencyBytes =
      static_cast<std::size_t>(load.warmup + load.samples + load.burstBytes) + 4096;
  // In a full run this is 100 + 2000 + 65536 + 4096 = 71732 bytes. The spare 4096 also cover the
  // opening requests, of which awaitPortOpen sends at most 100 per port.
  writeFile(directory / "LAT.BIN", patternBytes(latencyBytes, 1));
  // Only 1 MiB of pattern is held in memory; the repeat count of 100 makes it the 100 MiB file.
  writeFile(directory / "BIG.BIN", patternBytes(1 << 20, 3), kBigFileSize >> 20);
  std::printf(
      "gang_bench%s: %s, one kovran for 1 to 64 devices, %d round trips per port after %d "
      "warm-up, %d bytes per port in bursts of %d\n\n",
      options.quick ? " --quick" : "", options.program.c_str(), load.samples, load.warmup,
      load.burstBytes, load.burst);
  // Checked beforehand because a failed execv shows only as a child that ends with 127. A program
  // that is not built is no failure of the benchmark, so the status is 0.
  if (access(options.program.c_str(), X_OK) != 0) {
    std::printf("gang figures left out: %s is not built\n", options.program.c_str());
    std::filesystem::remove_all(directory);
    return 0;
  }
  std::vector<GangFigures> rows;
  for (std::size_t ports : kPortCounts)
    rows.push_back(measureGang(options, directory, ports, load, PortKind::Local));
  printSection("local ports, pseudo-terminals", rows, load);

  std::vector<PeakFigures> peaks;
  for (std::size_t ports : kPeakPortCounts)
    peaks.push_back(peakWithBigFile(options, directory, ports, load));
  printPeaks(peaks, load);

  std::vector<GangFigures> network;
  // Without ser2net the section is not printed at all, since printTargets would throw on an empty
  // list of rows.
  if (access("/usr/sbin/ser2net", X_OK) == 0) {
    for (std::size_t ports : kNetworkPortCounts)
      network.push_back(measureGang(options, directory, ports, load, PortKind::Network));
    std::printf("\n");
    printSection("rfc2217:// ports, each to a ser2net of its own on loopback (chardelay: false)",
                 network, load);
  } else {
    std::printf("\nnetwork ports left out: no /usr/sbin/ser2net\n");
  }
  std::filesystem::remove_all(directory);
  return 0;
}

}  // namespace
}  // namespace kovran::bench

int main(int argc, char** argv) {
  return kovran::bench::benchMain(argc, argv, "gang_bench", kovran::bench::runGangBench);
}
