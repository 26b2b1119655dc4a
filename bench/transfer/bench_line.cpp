/*
 * Gives the benchmarks a common entry that reads options and turns exceptions into exit statuses,
 * both ends of the request and answer exchange, and readings of time, CPU and memory. A device
 * sends one "!" for each byte it wants, and measureWindow builds on sendRequests and awaitBytes to
 * keep many requests in flight. Failures travel as exceptions up to benchMain, except in
 * answerRequests, which simply returns.
 */
#include "bench_line.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "sim_device.h"

namespace kovran::bench {

namespace {

// Bounds one wait in awaitBytes, not a whole measurement: a slow run goes on as long as bytes keep
// coming.
constexpr int kAnswerTimeoutMs = 10000;

// None when the arguments are not those.
std::optional<BenchOptions> parseOptions(int argc, char** argv) {
  BenchOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--quick") {
      options.quick = true;
    } else if (argument == "--program" && i + 1 < argc) {
      options.program = argv[++i];
    } else {
      // A --program in last place ends here too, as no path follows it.
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace

int benchMain(int argc, char** argv, const char* name, int (*run)(const BenchOptions&)) {
  std::optional<BenchOptions> options = parseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: %s [--quick] [--program PATH]\n", name);
    return 2;
  }
  try {
    return run(*options);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s: %s\n", name, failure.what());
    return 1;
  }
}

void answerRequests(int fd, const std::string& data) {
  std::size_t next = 0;
  char requests[4096];
  ssize_t got;
  while (next < data.size() && (got = read(fd, requests, sizeof requests)) > 0) {
    std::size_t asked = static_cast<std::size_t>(std::count(requests, requests + got, '!'));
    // Five requests with three bytes left are answered with three, and the loop ends.
    std::size_t answer = std::min(asked, data.size() - next);
    if (answer > 0 && write(fd, &data[next], answer) != static_cast<ssize_t>(answer)) break;
    next += answer;
  }
}

void sendRequests(int fd, std::size_t count) {
  std::string requests(count, '!');
  if (!device::writeAll(fd, requests)) throw std::runtime_error("the line went away");
}

std::size_t awaitBytes(int fd) {
  pollfd readable{fd, POLLIN, 0};
  if (poll(&readable, 1, kAnswerTimeoutMs) != 1) throw std::runtime_error("no answer to a request");
  std::string bytes;
  if (!device::readAvailable(fd, bytes)) throw std::runtime_error("the line went away");
  return bytes.size();
}

double measureWindow(int fd, std::size_t bytes, std::size_t window) {
  auto start = Clock::now();
  std::size_t requested = 0;
  std::size_t received = 0;
  while (received < bytes) {
    // With 8192 bytes and a window of 256, the first pass asks for 256; if 100 come back, the next
    // asks for 100 more. Near the end the second bound reaches zero and the loop only collects.
    // The subtraction is unsigned, so answers must not outnumber requests.
    std::size_t room = std::min(window - (requested - received), bytes - requested);
    if (room > 0) sendRequests(fd, room);
    requested += room;
    received += awaitBytes(fd);
  }
  return static_cast<double>(bytes) / secondsSince(start);
}

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  // Rounds to the nearest rank: five values at 0.5 give 0.5 * 4 + 0.5 = 2.5, so index 2, the
  // middle one. The list must not be empty.
  auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long long cpuNanoseconds(pid_t pid) {
  std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  long long total = 0;
  bool any = false;
  std::error_code gone;
  for (const auto& task : std::filesystem::directory_iterator(tasks, gone)) {
    std::ifstream in(task.path() / "schedstat");
    long long ns = 0;
    // The first field of schedstat is the time on the CPU; a thread that ended since the listing
    // is passed over.
    if (in >> ns) {
      total += ns;
      any = true;
    }
  }
  if (!any) throw std::runtime_error("no schedstat for the sender");
  return total;
}

long peakResidentKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  throw std::runtime_error("no VmHWM");
}

std::string patternBytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the low bits of such a generator repeat soon. Seed 1 becomes
    // 1103527590, whose byte here is 198.
    bytes[i] = static_cast<char>(seed >> 16);
  }
  return bytes;
}

void writeFile(const std::filesystem::path& path, const std::string& bytes, std::size_t repeat) {
  std::ofstream out(path, std::ios::binary);
  for (std::size_t i = 0; i < repeat; ++i)
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace kovran::bench
