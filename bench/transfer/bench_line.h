#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kovran::bench {

using Clock = std::chrono::steady_clock;

// What every benchmark takes: --quick for a short run, --program PATH for another kovran.
struct BenchOptions {
  bool quick = false;
  std::string program = KOVRAN_BINARY_DIR "/kovran";
};
// A benchmark's main: its options read (the usage shown when they are not those), then the run,
// a failure printed as a message with status 1.
int benchMain(int argc, char** argv, const char* name, int (*run)(const BenchOptions&));

// The reference senders' whole loop: a blocking read of whatever requests have come, their
// bytes from memory in one write, nothing else; returns when data is all sent or the line ends.
void answerRequests(int fd, const std::string& data);

// The device's side of a line, as the benchmarks play it: requests out, answers in.
void sendRequests(int fd, std::size_t count);
// Reads what has arrived, waiting for at least one byte; throws when nothing comes.
std::size_t awaitBytes(int fd);
// Keeps a window of requests outstanding until bytes have come; returns bytes per second.
double measureWindow(int fd, std::size_t bytes, std::size_t window);

double percentile(std::vector<double> values, double fraction);
double secondsSince(Clock::time_point start);
// Nanoseconds the process has spent on a CPU, its threads summed (those alive now).
long long cpuNanoseconds(pid_t pid);
long peakResidentKib(pid_t pid);

std::string patternBytes(std::size_t size, unsigned seed);
void writeFile(const std::filesystem::path& path, const std::string& bytes, std::size_t repeat = 1);

}  // namespace kovran::bench
