#include "frontend/batch/gang_summary.h"

#include <algorithm>
#include <cstdio>

#include "common/printable.h"

namespace kovran {

namespace {

Text padRight(Text text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

Text padLeft(const Text& text, std::size_t width) {
  return text.size() < width ? Text(width - text.size(), ' ') + text : text;
}

bool failed(const PortResult& result) { return result.outcome.status != 0; }

}  // namespace

int gangStatus(const std::vector<PortResult>& results) {
  auto first = std::find_if(results.begin(), results.end(), failed);
  return first == results.end() ? 0 : first->outcome.status;
}

Text gangSummary(const std::vector<PortResult>& results) {
  const Text portHeading = "PORT", bytesHeading = "BYTES", secondsHeading = "SECONDS";
  std::size_t portWidth = portHeading.size(), bytesWidth = bytesHeading.size();
  std::size_t secondsWidth = secondsHeading.size();
  for (const PortResult& result : results) {
    portWidth = std::max(portWidth, printable(result.label).size());
    bytesWidth = std::max(bytesWidth, std::to_string(result.outcome.bytesSent).size());
    secondsWidth = std::max(secondsWidth, decimalSeconds(result.elapsedMs).size());
  }
  Text table = padRight(portHeading, portWidth) + "  " + padLeft(bytesHeading, bytesWidth) +
               "  " + padLeft(secondsHeading, secondsWidth) + "  STATUS  CAUSE\n";
  Text failedPorts;
  std::size_t failures = 0;
  for (const PortResult& result : results) {
    Text row = padRight(printable(result.label), portWidth) + "  " +
               padLeft(std::to_string(result.outcome.bytesSent), bytesWidth) + "  " +
               padLeft(decimalSeconds(result.elapsedMs), secondsWidth) + "  " +
               padLeft(std::to_string(result.outcome.status), 6) + "  " +
               printable(result.outcome.cause);
    while (!row.empty() && row.back() == ' ') row.pop_back();
    table += row + "\n";
    if (!failed(result)) continue;
    failedPorts += (failures++ == 0 ? "" : ", ") + printable(result.label);
  }
  std::size_t count = results.size();
  if (failures == 0) return table + "all " + std::to_string(count) + " ports got every file\n";
  return table + "kovran: " + std::to_string(failures) + " of " + std::to_string(count) +
         " ports failed: " + failedPorts + "\n";
}

Text decimalSeconds(std::int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  return text;
}

}  // namespace kovran
