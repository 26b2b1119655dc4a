/*
 * Builds the strace arguments for a run, then counts the system calls its trace shows between two
 * marker writes. Counting is a single forward pass: each line is reduced to a call name, lines
 * without one are dropped, and the rest are skipped, tallied or taken as a mark depending on which
 * marks were seen. Times come from the trace's own stamps, so a finished file gives the same
 * result each time.
 */
#include "syscall_trace.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <utility>

namespace kovran::trace {

namespace {

constexpr const char* kPrefixCharacters = "0123456789. ";

// A line of `strace -f -ttt -o`: "PID SECONDS name(arguments) = result"; signals and exits
// have no call.
std::string_view callName(std::string_view line) {
  std::size_t start = line.find_first_not_of(kPrefixCharacters);
  if (start == std::string_view::npos) return {};
  std::size_t open = line.find('(', start);
  if (open == std::string_view::npos) return {};
  std::string_view name = line.substr(start, open - start);
  // Rejects text before a parenthesis that is no call name, such as a "<... read resumed>" line,
  // so a call split in two counts once, at its start.
  bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
  return plain ? name : std::string_view{};
}

bool isWriteHolding(std::string_view line, std::string_view name, std::string_view text) {
  return name == "write" && line.find(text) != std::string_view::npos;
}

double timeOf(std::string_view line) {
  std::size_t space = line.find(' ');
  // In "812 1700.250 write(" the first space is at 3 and the name starts at 13, leaving "1700.250
  // "; atof ignores the trailing space.
  std::string stamp(line.substr(space + 1, line.find_first_not_of(kPrefixCharacters) - space - 1));
  return std::atof(stamp.c_str());
}

}  // namespace

std::vector<std::string> straceArguments(const std::string& traceFile, const std::string& program) {
  return {"-f", "-qq", "-ttt", "-s", "512", "-o", traceFile, "--", program};
}

std::size_t CallCounts::of(const std::string& name) const {
  auto found = byName.find(name);
  return found == byName.end() ? 0 : found->second;
}

CallCounts countCallsBetween(std::string_view trace, std::string_view from, std::string_view to) {
  CallCounts counts;
  double start = 0;
  while (!trace.empty() && !counts.toFound) {
    std::size_t end = trace.find('\n');
    std::string_view line = trace.substr(0, end);
    // A last line without a newline is still handled, then the empty view ends the loop.
    trace = end == std::string_view::npos ? std::string_view{} : trace.substr(end + 1);
    std::string_view name = callName(line);
    if (name.empty()) continue;
    if (!counts.fromFound) {
      counts.fromFound = isWriteHolding(line, name, from);
      // Overwritten on each call until the first mark is found, so it ends up holding that mark's
      // time. One line can't serve as both marks, even when from and to are equal.
      start = timeOf(line);
    } else if (isWriteHolding(line, name, to)) {
      counts.toFound = true;
      counts.seconds = timeOf(line) - start;
    } else {
      ++counts.byName[std::string(name)];
      ++counts.total;
    }
  }
  return counts;
}

CallCounts countCallsInFileBetween(const std::string& traceFile, std::string_view from,
                                   std::string_view to) {
  std::ifstream in(traceFile);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return countCallsBetween(text, from, to);
}

std::string describe(const CallCounts& counts, std::size_t perUnit) {
  std::vector<std::pair<std::string, std::size_t>> calls(counts.byName.begin(),
                                                         counts.byName.end());
  // The map hands the names over in alphabetical order, and the stable sort keeps that order among
  // equal counts.
  std::stable_sort(calls.begin(), calls.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string text;
  for (const auto& [name, count] : calls) {
    char figure[64];
    // Counts are averaged over perUnit, with 0 treated as 1 to avoid dividing by zero: 12 reads
    // over 5 units print as "read 2.40".
    std::snprintf(
        figure, sizeof figure, "%s %.2f", name.c_str(),
        static_cast<double>(count) / static_cast<double>(std::max<std::size_t>(perUnit, 1)));
    if (!text.empty()) text += ", ";
    text += figure;
  }
  return text;
}

}  // namespace kovran::trace
