/*
 * Turns the results of a gang run into one exit status and the text that closes the run. The
 * summary is built as a table first, measured, and replaced by a stacked form if too wide; a
 * verdict line follows either form. A nonzero status is the one test of failure, shared by the
 * exit status and the verdict.
 */
#include "frontend/batch/gang_summary.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "common/printable.h"
#include "frontend/batch/text_width.h"

namespace kovran {

namespace {

// Counts bytes, not columns, which is enough for the digits and ASCII headings given here. The
// comparison also keeps the unsigned subtraction from wrapping; longer text comes back uncut.
Text padLeft(const Text& text, std::size_t width) {
  return text.size() < width ? Text(width - text.size(), ' ') + text : text;
}

bool failed(const PortResult& result) { return result.outcome.status != 0; }

Text summaryTable(const std::vector<PortResult>& results) {
  const Text portHeading = "PORT", bytesHeading = "BYTES", secondsHeading = "SECONDS";
  std::size_t portWidth = portHeading.size(), bytesWidth = bytesHeading.size();
  std::size_t secondsWidth = secondsHeading.size();
  // Widths are measured on the same printable text that the rows below write, or the columns would
  // not line up.
  for (const PortResult& result : results) {
    portWidth = std::max(portWidth, columnsOf(printable(result.label)));
    bytesWidth = std::max(bytesWidth, std::to_string(result.outcome.bytesSent).size());
    secondsWidth = std::max(secondsWidth, decimalSeconds(result.elapsedMs).size());
  }
  Text table = paddedTo(portHeading, portWidth) + "  " + padLeft(bytesHeading, bytesWidth) +
               "  " + padLeft(secondsHeading, secondsWidth) + "  STATUS  CAUSE\n";
  for (const PortResult& result : results) {
    // The 6 is the length of the STATUS heading. The cause comes last and unpadded, so its length
    // shifts no other column; when it is empty, the gap before it is trimmed.
    Text row = paddedTo(printable(result.label), portWidth) + "  " +
               padLeft(std::to_string(result.outcome.bytesSent), bytesWidth) + "  " +
               padLeft(decimalSeconds(result.elapsedMs), secondsWidth) + "  " +
               padLeft(std::to_string(result.outcome.status), 6) + "  " +
               printable(result.outcome.cause);
    while (!row.empty() && row.back() == ' ') row.pop_back();
    table += row + "\n";
  }
  return table;
}

// For a terminal too narrow for the table: each port's fields on lines of their own.
// Appended: g++ 12 warns falsely (-Wrestrict) about a chain of + in optimised builds.
Text stackedSummary(const std::vector<PortResult>& results) {
  Text text;
  for (const PortResult& result : results) {
    text += printable(result.label);
    text += "\n  bytes ";
    text += std::to_string(result.outcome.bytesSent);
    text += ", seconds ";
    text += decimalSeconds(result.elapsedMs);
    text += ", status ";
    text += std::to_string(result.outcome.status);
    text += "\n";
    if (!result.outcome.cause.empty()) text += "  " + printable(result.outcome.cause) + "\n";
  }
  return text;
}

std::size_t widestLine(const Text& text) {
  std::size_t widest = 0;
  for (std::size_t at = 0; at < text.size();) {
    // Without a further newline, find gives npos and min makes it the text's end, so the next
    // start lies past the end and the loop stops.
    std::size_t end = std::min(text.find('\n', at), text.size());
    widest = std::max(widest, columnsOf(std::string_view(text).substr(at, end - at)));
    at = end + 1;
  }
  return widest;
}

}  // namespace

// First in the order of the results, not in time; 0 also when there are none.
int gangStatus(const std::vector<PortResult>& results) {
  auto first = std::find_if(results.begin(), results.end(), failed);
  return first == results.end() ? 0 : first->outcome.status;
}

Text gangSummary(const std::vector<PortResult>& results, std::size_t columns) {
  // At 80 columns a widest line of 79 keeps the table and one of 80 stacks it; a width of 0 keeps
  // it.
  Text table = summaryTable(results);
  // The last column stays free, as on the board.
  if (columns != 0 && widestLine(table) + 1 > columns) table = stackedSummary(results);
  Text failedPorts;
  std::size_t failures = 0;
  for (const PortResult& result : results) {
    if (failed(result)) failedPorts += (failures++ == 0 ? "" : ", ") + printable(result.label);
  }
  std::size_t count = results.size();
  if (failures == 0) return table + "all " + std::to_string(count) + " ports got every file\n";
  return table + "kovran: " + std::to_string(failures) + " of " + std::to_string(count) +
         " ports failed: " + failedPorts + "\n";
}

// The remainder is padded to three digits: 12345 gives "12.345" and 5 gives "0.005".
Text decimalSeconds(std::int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  return text;
}

}  // namespace kovran
