// Prints round-trip latency, CPU per byte, throughput, idle CPU and peak memory of the program
// beside a minimal reference sender on the same kind of line, and the program's system calls
// per byte from a run under strace. Figures only: nothing here passes or fails.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_line.h"
#include "bench_pty_program.h"
#include "sim_device.h"
#include "syscall_trace.h"

namespace kovran::bench {
namespace {

using device::PtyPair;

// The amount of work in one run. warmup and samples count single-byte round trips; windowBytes and
// burstBytes are byte totals handed to measureWindow together with the request counts window and
// burst.
struct Workload {
  int warmup;
  int samples;
  int windowBytes;
  int window;
  int burstBytes;
  int burst;
  int idleSeconds;
  int bigFileBytesSent;
  int countedBytes;
};

// The values fill Workload in declaration order, so a field added in the middle shifts the ones
// after it. In measureLine the quick run asks for 50 + 500 + 8192 + 16384 = 25126 bytes, the full
// one for 332880.
Workload workloadFor(const BenchOptions& options) {
  if (options.quick) return {50, 500, 8192, 64, 16384, 256, 2, 8192, 1024};
  return {200, 5000, 65536, 64, 262144, 256, 10, 65536, 4096};
}

// Figures of one sender. Kovran and the reference are measured by the same functions, so their
// fields can be divided by each other. The alternating rounds fill just the fields that
// measureLockstep sets.
struct LineFigures {
  double medianUs = 0;
  double p99Us = 0;
  double lockstepBytesPerSecond = 0;
  double cpuPerByteUs = 0;  // of the sender, one request at a time
  double windowBytesPerSecond = 0;
  double burstBytesPerSecond = 0;
  double burstCpuPerByteUs = 0;
};

// System calls of the program between "Sending file" and "End of file reached". One request
// at a time is paced as on a real line, where the program is always waiting before the next
// request comes; under strace it would otherwise find the next one already there.
struct CountedRun {
  // The value 1 selects askOneAtATime in countCalls, any other value measureWindow.
  std::size_t window = 0;
  std::size_t bytes = 0;
  trace::CallCounts counts;
};

// An empty optional or vector means its step did not finish: measureProgram stops at the first
// exception and keeps what was stored before it. printFigures shows such a gap as "-" or leaves
// the row out.
struct ProgramFigures {
  std::optional<LineFigures> line;
  std::optional<double> idleCpuPercent;
  std::optional<long> peakSmallKib;
  std::optional<long> peakBigKib;
  std::vector<CountedRun> counted;
  // Bursts measured in rounds that alternate between kovran and the reference, both running:
  // the ratios of each round, so that a machine whose load changes still compares like with like.
  std::vector<double> burstThroughputRatios;
  // Entry i comes from the same round as entry i of burstThroughputRatios. The two are pushed
  // together, and the printed pairs rely on their equal lengths.
  std::vector<double> burstCpuRatios;
  // One request at a time in the same rounds: the median round trip and the CPU per byte.
  std::vector<double> roundTripRatios;
  std::vector<double> lockstepCpuRatios;
  // Empty when every step ran, otherwise the reason measuring stopped, printed under the table.
  std::string problem;
};

constexpr const char* kLatencyFile = "LAT.BIN";
constexpr const char* kSmallFile = "SMALL.BIN";
constexpr const char* kBigFile = "BIG.BIN";
// Holds exactly countedBytes bytes, so a counted run reaches the end of the file by itself and the
// trace gets its closing message.
constexpr const char* kCountedFile = "COUNTED.BIN";
constexpr std::chrono::microseconds kCountedPace{500};
// 104857600 bytes, so large that a program holding the whole file in memory would show it plainly
// in its peak.
constexpr std::size_t kBigFileSize = 100u << 20;

// One request at a time: the time from "!" to its byte, and the sender's CPU for each.
void measureLockstep(int fd, pid_t sender, int warmup, int samples, LineFigures& figures) {
  // Read before the warm-up, so the CPU figure covers the warm-up rounds as well and is divided by
  // warmup + samples, not by samples alone.
  long long cpuBefore = cpuNanoseconds(sender);
  std::vector<double> roundTrips;
  roundTrips.reserve(static_cast<std::size_t>(samples));
  for (int i = 0; i < warmup + samples; ++i) {
    auto start = Clock::now();
    sendRequests(fd, 1);
    std::size_t got = awaitBytes(fd);
    double seconds = secondsSince(start);
    // With one request outstanding, exactly one byte may come back. Any other count would make the
    // round trips and the bytes per second meaningless, so the measurement is given up.
    if (got != 1) throw std::runtime_error("more than one byte for one request");
    // Warm-up trips are made but not stored, so they affect neither the percentiles nor the
    // lock-step throughput.
    if (i >= warmup) roundTrips.push_back(seconds * 1e6);
  }
  double total = 0;
  for (double us : roundTrips) total += us;
  figures.medianUs = percentile(roundTrips, 0.5);
  figures.p99Us = percentile(roundTrips, 0.99);
  // Each stored trip moved one byte, so the rate is trips over summed seconds: 500 trips of 20 us
  // total 10000 us, or 0.01 s, which gives 50000 bytes/s.
  figures.lockstepBytesPerSecond = static_cast<double>(roundTrips.size()) / (total / 1e6);
  double rounds = static_cast<double>(warmup + samples);
  // Nanoseconds to microseconds, then per round: 26000000 ns over 5200 rounds is 26000 / 5200 = 5
  // us.
  figures.cpuPerByteUs = static_cast<double>(cpuNanoseconds(sender) - cpuBefore) / 1e3 / rounds;
}

// The three measurements follow one another on a single open transfer, each going on in the data
// where the last one stopped. The sender's data must therefore be longer than warmup + samples +
// windowBytes + burstBytes, or it would run out during the burst.
LineFigures measureLine(int fd, pid_t sender, const Workload& load) {
  LineFigures figures;
  measureLockstep(fd, sender, load.warmup, load.samples, figures);
  figures.windowBytesPerSecond = measureWindow(fd, static_cast<std::size_t>(load.windowBytes),
                                               static_cast<std::size_t>(load.window));
  // A fresh reading, so that the CPU spent on the lock-step and window parts is not charged to the
  // burst.
  long long cpuBefore = cpuNanoseconds(sender);
  figures.burstBytesPerSecond = measureWindow(fd, static_cast<std::size_t>(load.burstBytes),
                                              static_cast<std::size_t>(load.burst));
  figures.burstCpuPerByteUs = static_cast<double>(cpuNanoseconds(sender) - cpuBefore) / 1e3 /
                              static_cast<double>(load.burstBytes);
  return figures;
}

// The floor: a blocking read of whatever requests have come, their bytes from memory in one
// write, nothing else.
pid_t startReferenceSender(const std::string& port, const std::string& data) {
  // The parent returns at once with the child's pid. The child goes on with its own copy of port
  // and data, since fork duplicates the address space.
  pid_t pid = fork();
  if (pid != 0) return pid;
  // O_NOCTTY keeps the pseudo-terminal from becoming the child's controlling terminal.
  int fd = open(port.c_str(), O_RDWR | O_NOCTTY);
  // Done before the first read: requests carry no line end, and a terminal in its default line
  // mode would hold them back waiting for one.
  device::makeRawLine(fd);
  answerRequests(fd, data);
  // Leaves without flushing stdio. The heading printed by runBenchmark may still sit in the buffer
  // copied by fork, and a normal exit would print it a second time.
  _exit(0);
}

// The pair is opened here and the child opens the sender's end by its path, so line has to stay
// alive until the child is gone.
LineFigures measureReference(const std::string& data, const Workload& load) {
  PtyPair line = PtyPair::open();
  pid_t sender = startReferenceSender(line.senderPath(), data);
  LineFigures figures = measureLine(line.fd(), sender, load);
  // The reference has no key to stop it and may be blocked in a read, so a signal ends it; waitpid
  // then collects it so that no zombie is left.
  kill(sender, SIGTERM);
  waitpid(sender, nullptr, 0);
  return figures;
}

// Returns the words after the last ')' as numbers. The command name before it may itself hold
// spaces or parentheses, which is why the search runs from the end. For "42 (a b) S 1" the result
// is {0, 1}, because the letter S converts to 0.
std::vector<long> procFields(pid_t pid, const char* file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<long> fields;
  // The + 2 skips the parenthesis and the space behind it. When the process is gone the text is
  // empty, npos + 2 wraps round to 1, and substr throws out_of_range.
  std::istringstream words(text.substr(text.rfind(')') + 2));
  std::string word;
  while (words >> word) fields.push_back(std::atol(word.c_str()));
  return fields;
}

// utime + stime of every thread, in clock ticks.
long cpuTicks(pid_t pid) {
  std::vector<long> fields = procFields(pid, "stat");
  // Index 0 is the third field of the stat line, so 11 and 12 are its fields 14 and 15. at()
  // throws if the line is shorter than that.
  return fields.at(11) + fields.at(12);
}

std::vector<std::string> programEnvironment(const std::string& port) {
  return {"KOVRAN_COM1=" + port, "TERM=xterm", "PATH=/usr/bin:/bin", "HOME=/tmp"};
}

// The program at its prompt, its COM1: a pty pair of the benchmark's.
struct ProgramOnLine {
  // Must stay declared before program: members are initialised in this order, and program's
  // initialiser already asks line for its path. It is also destroyed after program, so the line
  // outlasts its user.
  PtyPair line = PtyPair::open();
  PtyProgram program;
  explicit ProgramOnLine(const BenchOptions& options, const std::string& directory)
      : program(options.program, directory, programEnvironment(line.senderPath())) {
    // Once the constructor returns, the program is at its prompt and startTransfer may be called.
    if (!program.waitForOutput("File to send: ")) throw std::runtime_error("no prompt");
  }
  // The program under strace, its calls written to traceFile.
  ProgramOnLine(const BenchOptions& options, const std::string& directory,
                const std::string& traceFile)
      : program(trace::kStrace, directory, programEnvironment(line.senderPath()),
                trace::straceArguments(traceFile, options.program)) {
    // The prompt comes from the traced program, so seeing it also means that strace has got it
    // started.
    if (!program.waitForOutput("File to send: "))
      throw std::runtime_error("no prompt under strace");
  }
  // Call it only at the prompt. On return the program has announced the transfer, so requests may
  // be sent on the line.
  void startTransfer(const char* file) {
    // Set before typing, so that the output the keys bring about cannot come ahead of the mark.
    program.mark();
    program.type(std::string(file) + "\r");
    if (!program.waitForOutput("press Esc to stop"))
      throw std::runtime_error(std::string("no transfer of ") + file);
  }
  // Sends Esc and waits for the prompt to return, which is the state both startTransfer and end
  // need.
  void stopTransfer() {
    program.mark();
    program.type("\x1b");
    if (!program.waitForOutput("File to send: "))
      throw std::runtime_error("Esc did not stop the transfer");
  }
  // An empty file name at the prompt ends the program, so a running transfer has to be stopped or
  // finished first.
  void end() {
    program.type("\r");
    program.waitForExit();
  }
};

void measureProgramLine(const BenchOptions& options, const std::string& directory,
                        const Workload& load, ProgramFigures& figures) {
  ProgramOnLine run(options, directory);
  run.startTransfer(kLatencyFile);
  // Stored before the idle part starts, so a failure there does not lose the line figures.
  figures.line = measureLine(run.line.fd(), run.program.pid(), load);
  run.stopTransfer();

  // A new transfer that gets no request at all: the program sits waiting in the middle of its
  // work, and whatever CPU it uses is pure idle cost.
  run.startTransfer(kLatencyFile);
  long before = cpuTicks(run.program.pid());
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(load.idleSeconds));
  long used = cpuTicks(run.program.pid()) - before;
  double cpuSeconds = static_cast<double>(used) / static_cast<double>(sysconf(_SC_CLK_TCK));
  // Divides by the time really elapsed, as a sleep can overrun. At 100 ticks per second, 5 ticks
  // in 10 s are 0.05 s, or 0.5%. One tick is the smallest step: 0.1% over 10 s, 0.5% over the
  // quick run's 2 s.
  figures.idleCpuPercent = 100.0 * cpuSeconds / secondsSince(start);
  run.stopTransfer();
  run.end();
}

// Starts a new program for each file, because a peak never falls again and would carry over from
// one file to the next. toTheEnd says whether bytes covers the whole file: the program then
// finishes by itself, otherwise Esc has to stop it.
long peakAfterSending(const BenchOptions& options, const std::string& directory, const char* file,
                      std::size_t bytes, bool toTheEnd) {
  ProgramOnLine run(options, directory);
  run.startTransfer(file);
  measureWindow(run.line.fd(), bytes, 64);
  if (toTheEnd && !run.program.waitForOutput("End of file reached"))
    throw std::runtime_error("no end of file");
  // Taken while the process is still running, since its entry under /proc goes away with it.
  long peak = peakResidentKib(run.program.pid());
  if (!toTheEnd) run.stopTransfer();
  run.end();
  return peak;
}

void askOneAtATime(int fd, std::size_t bytes, std::chrono::microseconds pause) {
  for (std::size_t i = 0; i < bytes; ++i) {
    sendRequests(fd, 1);
    if (awaitBytes(fd) != 1) throw std::runtime_error("more than one byte for one request");
    // Gives the program time to get back to waiting before the next request. For 4096 bytes at 500
    // us the pauses alone add up to at least 2.048 s.
    std::this_thread::sleep_for(pause);
  }
}

// Sends all of kCountedFile under strace and counts the calls between two messages the program
// prints. Start-up, the prompt and the shutdown fall outside these two and do not weigh on the
// calls per byte.
CountedRun countCalls(const BenchOptions& options, const std::string& directory,
                      const Workload& load, std::size_t window) {
  std::string traceFile = directory + "/calls.trace";
  CountedRun counted{window, static_cast<std::size_t>(load.countedBytes), {}};
  {
    // The inner block ends the program and destroys run before the trace is read, so that strace
    // is no longer writing to it.
    ProgramOnLine run(options, directory, traceFile);
    run.startTransfer(kCountedFile);
    if (window == 1) {
      askOneAtATime(run.line.fd(), counted.bytes, kCountedPace);
    } else {
      measureWindow(run.line.fd(), counted.bytes, window);
    }
    if (!run.program.waitForOutput("End of file reached"))
      throw std::runtime_error("no end of file under strace");
    run.end();
  }
  counted.counts = trace::countCallsInFileBetween(traceFile, "Sending file, press Esc to stop",
                                                  "End of file reached");
  std::filesystem::remove(traceFile);
  // Without the closing message in the trace the count would cover an unknown stretch, so the run
  // is refused.
  if (!counted.counts.toFound) throw std::runtime_error("the trace holds no whole transfer");
  return counted;
}

constexpr int kAlternatingRounds = 7;

// Keeps both senders running and measures them in turn within each round, kovran first. Only the
// ratio of a round is kept, so load that slows both alike largely cancels out.
void measureAlternatingRounds(const BenchOptions& options, const std::string& directory,
                              const Workload& load, ProgramFigures& figures) {
  auto bytes = static_cast<std::size_t>(load.burstBytes);
  auto window = static_cast<std::size_t>(load.burst);
  // The samples are split over the rounds, rounding down: 5000 / 7 = 714, or 500 / 7 = 71 in a
  // quick run. The warm-up is repeated in full every time.
  int lockstepSamples = load.samples / kAlternatingRounds;
  std::size_t lockstepBytes = static_cast<std::size_t>(load.warmup + lockstepSamples);
  PtyPair referenceLine = PtyPair::open();
  // One sender serves all the rounds, so its data must last for them: in a full run (262144 + 914)
  // * 7 + 4096 = 1845502 bytes.
  pid_t reference = startReferenceSender(
      referenceLine.senderPath(),
      patternBytes((bytes + lockstepBytes) * kAlternatingRounds + 4096, 5));
  ProgramOnLine run(options, directory);
  // The large file, since a single transfer has to supply all seven rounds without reaching its
  // end.
  run.startTransfer(kBigFile);
  // Leaves the CPU in nanoseconds per byte, unlike the microseconds of LineFigures. It is used
  // only in a ratio, where the unit cancels.
  auto burst = [&](int fd, pid_t sender, double& cpuPerByte) {
    long long cpuBefore = cpuNanoseconds(sender);
    double throughput = measureWindow(fd, bytes, window);
    cpuPerByte =
        static_cast<double>(cpuNanoseconds(sender) - cpuBefore) / static_cast<double>(bytes);
    return throughput;
  };
  auto lockstep = [&](int fd, pid_t sender) {
    LineFigures line;
    measureLockstep(fd, sender, load.warmup, lockstepSamples, line);
    return line;
  };
  for (int round = 0; round < kAlternatingRounds; ++round) {
    LineFigures kovranStep = lockstep(run.line.fd(), run.program.pid());
    LineFigures referenceStep = lockstep(referenceLine.fd(), reference);
    figures.roundTripRatios.push_back(kovranStep.medianUs / referenceStep.medianUs);
    figures.lockstepCpuRatios.push_back(kovranStep.cpuPerByteUs / referenceStep.cpuPerByteUs);
    double kovranCpu = 0;
    double referenceCpu = 0;
    double kovranRate = burst(run.line.fd(), run.program.pid(), kovranCpu);
    double referenceRate = burst(referenceLine.fd(), reference, referenceCpu);
    figures.burstThroughputRatios.push_back(kovranRate / referenceRate);
    figures.burstCpuRatios.push_back(kovranCpu / referenceCpu);
  }
  kill(reference, SIGTERM);
  waitpid(reference, nullptr, 0);
  run.stopTransfer();
  run.end();
}

// Turns any failure into the text in problem, so that the reference and whatever was already
// measured still get printed.
ProgramFigures measureProgram(const BenchOptions& options, const std::string& directory,
                              const Workload& load) {
  ProgramFigures figures;
  if (access(options.program.c_str(), X_OK) != 0) {
    figures.problem = options.program + " is not built";
    return figures;
  }
  try {
    measureProgramLine(options, directory, load, figures);
    // 1024 is the full size of the small file, so this transfer runs to its end; the big one is
    // stopped after bigFileBytesSent bytes.
    figures.peakSmallKib = peakAfterSending(options, directory, kSmallFile, 1024, true);
    figures.peakBigKib = peakAfterSending(options, directory, kBigFile,
                                          static_cast<std::size_t>(load.bigFileBytesSent), false);
    measureAlternatingRounds(options, directory, load, figures);
    // Checked only after the other measurements, so a machine without strace loses nothing but the
    // system call counts.
    if (access(trace::kStrace, X_OK) != 0)
      throw std::runtime_error("no strace for the counted runs");
    for (std::size_t window : {std::size_t{1}, static_cast<std::size_t>(load.burst)}) {
      figures.counted.push_back(countCalls(options, directory, load, window));
    }
  } catch (const std::exception& failure) {
    figures.problem = failure.what();
  }
  return figures;
}

// Formats a figure for the table, "-" if there is none. The format must take one double; text
// beyond 63 characters is cut off by snprintf.
std::string number(std::optional<double> value, const char* format) {
  if (!value) return "-";
  char text[64];
  std::snprintf(text, sizeof text, format, *value);
  return text;
}

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

void printFigures(const ProgramFigures& program, const LineFigures& reference,
                  const Workload& load) {
  auto line = program.line;
  // Picks one field of the program's figures by member pointer, or nothing if the line was not
  // measured, which number then prints as "-".
  auto field = [&](double LineFigures::*member) -> std::optional<double> {
    return line ? std::optional<double>((*line).*member) : std::nullopt;
  };
  std::printf("%-34s %14s %14s   %s\n", "", "kovran", "reference", "target");
  std::string latencyTarget = "median within 1.1x the reference";
  if (line) {
    // The verdict uses the unrounded ratio: 21 us against 20 us is 1.05 and met, while 1.104 is
    // not met although it prints as 1.10x.
    double ratio = line->medianUs / reference.medianUs;
    latencyTarget +=
        ": " + std::string(verdict(ratio <= 1.1)) + " (" + number(ratio, "%.2fx") + ")";
  }
  std::printf("%-34s %14s %14s   %s\n", "round trip, median (us)",
              number(field(&LineFigures::medianUs), "%.1f").c_str(),
              number(reference.medianUs, "%.1f").c_str(), latencyTarget.c_str());
  std::printf("%-34s %14s %14s\n", "round trip, p99 (us)",
              number(field(&LineFigures::p99Us), "%.1f").c_str(),
              number(reference.p99Us, "%.1f").c_str());
  std::printf("%-34s %14s %14s\n", "throughput, 1 request (bytes/s)",
              number(field(&LineFigures::lockstepBytesPerSecond), "%.0f").c_str(),
              number(reference.lockstepBytesPerSecond, "%.0f").c_str());
  std::string cpuTarget = "within 1.2x the reference";
  if (line) {
    double ratio = line->cpuPerByteUs / reference.cpuPerByteUs;
    cpuTarget += ": " + std::string(verdict(ratio <= 1.2)) + " (" + number(ratio, "%.2fx") + ")";
  }
  std::printf("%-34s %14s %14s   %s\n", "CPU per byte, 1 request (us)",
              number(field(&LineFigures::cpuPerByteUs), "%.2f").c_str(),
              number(reference.cpuPerByteUs, "%.2f").c_str(), cpuTarget.c_str());
  std::string windowLabel = "throughput, " + std::to_string(load.window) + " requests (bytes/s)";
  std::printf("%-34s %14s %14s\n", windowLabel.c_str(),
              number(field(&LineFigures::windowBytesPerSecond), "%.0f").c_str(),
              number(reference.windowBytesPerSecond, "%.0f").c_str());
  std::string burstLabel = "throughput, " + std::to_string(load.burst) + " requests (bytes/s)";
  std::string burstTarget = "at least 0.9x the reference";
  if (line) {
    // Higher is better here, so the comparison turns round: 190000 against 200000 bytes/s is 0.95
    // and meets the 0.9.
    double ratio = line->burstBytesPerSecond / reference.burstBytesPerSecond;
    burstTarget += ": " + std::string(verdict(ratio >= 0.9)) + " (" + number(ratio, "%.2fx") + ")";
  }
  std::printf("%-34s %14s %14s   %s\n", burstLabel.c_str(),
              number(field(&LineFigures::burstBytesPerSecond), "%.0f").c_str(),
              number(reference.burstBytesPerSecond, "%.0f").c_str(), burstTarget.c_str());
  std::string burstCpuLabel = "CPU per byte, " + std::to_string(load.burst) + " requests (us)";
  std::string burstCpuTarget = "within 1.5x the reference";
  if (line) {
    double ratio = line->burstCpuPerByteUs / reference.burstCpuPerByteUs;
    burstCpuTarget +=
        ": " + std::string(verdict(ratio <= 1.5)) + " (" + number(ratio, "%.2fx") + ")";
  }
  std::printf("%-34s %14s %14s   %s\n", burstCpuLabel.c_str(),
              number(field(&LineFigures::burstCpuPerByteUs), "%.3f").c_str(),
              number(reference.burstCpuPerByteUs, "%.3f").c_str(), burstCpuTarget.c_str());
  // Judges the median over the rounds, so that one disturbed round does not decide the verdict.
  if (!program.roundTripRatios.empty()) {
    double trip = percentile(program.roundTripRatios, 0.5);
    double cpu = percentile(program.lockstepCpuRatios, 0.5);
    std::printf("%-34s %14s %14s   within 1.1x: %s\n", "alternating rounds, round trip",
                number(trip, "%.2fx").c_str(), "", verdict(trip <= 1.1));
    std::printf("%-34s %14s %14s   within 1.2x: %s\n", "  CPU per byte, 1 request",
                number(cpu, "%.2fx").c_str(), "", verdict(cpu <= 1.2));
  }
  // Tested apart from the round trips: a round stores those first, so a burst that fails in round
  // one leaves these vectors empty.
  if (!program.burstThroughputRatios.empty()) {
    double rate = percentile(program.burstThroughputRatios, 0.5);
    double cpu = percentile(program.burstCpuRatios, 0.5);
    // The 256 here and below is fixed text that agrees with burst in both workloads; a change
    // there has to be made here too.
    std::printf("%-34s %14s %14s   at least 0.9x: %s\n", "  throughput, 256 requests",
                number(rate, "%.2fx").c_str(), "", verdict(rate >= 0.9));
    std::printf("%-34s %14s %14s   within 1.5x: %s\n", "  CPU per byte, 256 requests",
                number(cpu, "%.2fx").c_str(), "", verdict(cpu <= 1.5));
    // Joins two ratios per round, as in "1.02/1.10 0.99/1.08". It indexes second by the length of
    // first, so second must be at least as long.
    auto each = [](const std::vector<double>& first, const std::vector<double>& second) {
      std::string rounds;
      for (std::size_t index = 0; index < first.size(); ++index) {
        rounds += (index ? " " : "") + number(first[index], "%.2f") + "/" +
                  number(second[index], "%.2f");
      }
      return rounds;
    };
    std::printf("  %d rounds, round trip/CPU ratio of each, 1 request: %s\n", kAlternatingRounds,
                each(program.roundTripRatios, program.lockstepCpuRatios).c_str());
    std::printf("  %d rounds, throughput/CPU ratio of each, 256 requests: %s\n",
                kAlternatingRounds,
                each(program.burstThroughputRatios, program.burstCpuRatios).c_str());
  }
  std::string idleLabel = "idle CPU, " + std::to_string(load.idleSeconds) + " s without a request";
  std::string idleTarget = "under 1%";
  if (program.idleCpuPercent)
    idleTarget += ": " + std::string(verdict(*program.idleCpuPercent < 1.0));
  std::printf("%-34s %14s %14s   %s\n", idleLabel.c_str(),
              number(program.idleCpuPercent, "%.2f%%").c_str(), "", idleTarget.c_str());
  auto kib = [](std::optional<long> value) {
    return value ? std::optional<double>(static_cast<double>(*value)) : std::nullopt;
  };
  std::printf("%-34s %14s\n", "peak memory, 1 KiB file (KiB)",
              number(kib(program.peakSmallKib), "%.0f").c_str());
  std::string memoryTarget = "independent of the file size";
  if (program.peakSmallKib && program.peakBigKib) {
    // Up to 1023 KiB of growth passes, against a file 100 MiB long. 3200 KiB after 3100 KiB is 100
    // more and met; a negative growth is met as well.
    long growth = *program.peakBigKib - *program.peakSmallKib;
    memoryTarget +=
        ": " + std::string(verdict(growth < 1024)) + " (" + std::to_string(growth) + " KiB more)";
  }
  std::printf("%-34s %14s %14s   %s\n", "peak memory, 100 MiB file (KiB)",
              number(kib(program.peakBigKib), "%.0f").c_str(), "", memoryTarget.c_str());
  for (const CountedRun& run : program.counted) {
    // 8192 calls for 4096 bytes print as 2.00.
    double perByte = static_cast<double>(run.counts.total) / static_cast<double>(run.bytes);
    std::string label = "system calls per byte, " + std::to_string(run.window) +
                        (run.window == 1 ? " request" : " requests");
    std::printf("%-34s %14s %14s   %s (strace, %zu bytes)\n", label.c_str(),
                number(perByte, "%.2f").c_str(), "", trace::describe(run.counts, run.bytes).c_str(),
                run.bytes);
  }
  if (!program.problem.empty())
    std::printf("\nkovran not fully measured: %s\n", program.problem.c_str());
}

// The machine's load as the run starts, for reading the figures beside it.
std::string loadAverage() {
  double loads[1];
  // getloadavg returns how many values it stored, or -1 on failure. The first value is the
  // one-minute average.
  if (getloadavg(loads, 1) != 1) return "unknown";
  return number(loads[0], "%.1f");
}

// The benchmark, kovran and the reference on the same two CPUs of the ones this process may use
// (the children inherit it), so that neither sender is measured on a core the other never sees.
std::string pinToTwoCpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return "not pinned";
  cpu_set_t two;
  CPU_ZERO(&two);
  std::vector<int> chosen;
  // Takes the two lowest CPUs allowed: from 3, 5 and 8 it picks 3 and 5.
  for (int cpu = 0; cpu < CPU_SETSIZE && chosen.size() < 2; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    CPU_SET(cpu, &two);
    chosen.push_back(cpu);
  }
  // Failing to pin is not an error; the heading just says so and the run goes on with the CPUs it
  // had.
  if (chosen.size() < 2 || sched_setaffinity(0, sizeof two, &two) != 0) return "not pinned";
  return "pinned to CPUs " + std::to_string(chosen[0]) + " and " + std::to_string(chosen[1]);
}

int runBenchmark(const BenchOptions& options) {
  Workload load = workloadFor(options);
  // Comes before any child is started, because affinity is inherited at fork.
  std::string pinning = pinToTwoCpus();
  // A modifiable array, since mkdtemp writes the final name over the X characters.
  char pattern[] = "/tmp/kovran-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  std::filesystem::path directory = pattern;
  // The sum of what measureLine asks for plus 4096 spare bytes, so the transfer is still open when
  // Esc is typed. The reference sends the same data from memory.
  std::string latencyData = patternBytes(
      static_cast<std::size_t>(load.warmup + load.samples + load.windowBytes + load.burstBytes) +
          4096,
      1);
  writeFile(directory / kLatencyFile, latencyData);
  writeFile(directory / kSmallFile, patternBytes(1024, 2));
  writeFile(directory / kCountedFile, patternBytes(static_cast<std::size_t>(load.countedBytes), 4));
  // A pattern of 1 MiB with a count of 104857600 >> 20 = 100, so the benchmark need not build the
  // 100 MiB in memory.
  writeFile(directory / kBigFile, patternBytes(1 << 20, 3), kBigFileSize >> 20);

  std::printf(
      "transfer_bench%s: %s over pseudo-terminals, %d round trips after %d warm-up, %s, load "
      "average %s\n\n",
      options.quick ? " --quick" : "", options.program.c_str(), load.samples, load.warmup,
      pinning.c_str(), loadAverage().c_str());
  LineFigures reference = measureReference(latencyData, load);
  ProgramFigures program = measureProgram(options, directory.string(), load);
  printFigures(program, reference, load);
  std::filesystem::remove_all(directory);
  return 0;
}

}  // namespace
}  // namespace kovran::bench

int main(int argc, char** argv) {
  return kovran::bench::benchMain(argc, argv, "transfer_bench", kovran::bench::runBenchmark);
}
