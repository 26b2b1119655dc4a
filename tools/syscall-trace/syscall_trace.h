#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kovran::trace {

inline constexpr const char* kStrace = "/usr/bin/strace";

// The arguments after the strace program that run `program` with every system call of it
// written to traceFile, timed, with strings long enough to find the program's messages in.
std::vector<std::string> straceArguments(const std::string& traceFile, const std::string& program);

struct CallCounts {
  std::map<std::string, std::size_t> byName;
  std::size_t total = 0;
  bool fromFound = false;
  bool toFound = false;
  double seconds = 0;  // from the first mark to the second

  std::size_t of(const std::string& name) const;
};

// The calls made after the first write whose data holds `from`, up to the first later write
// whose data holds `to`; both marks themselves are left out.
CallCounts countCallsBetween(std::string_view trace, std::string_view from, std::string_view to);
CallCounts countCallsInFileBetween(const std::string& traceFile, std::string_view from,
                                   std::string_view to);

// "read 12, write 3, ..." by falling count.
std::string describe(const CallCounts& counts, std::size_t perUnit = 1);

}  // namespace kovran::trace
