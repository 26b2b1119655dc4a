#include "frontend/batch/gang_summary.h"

#include <algorithm>
#include <cstdio>

#include "common/printable.h"
#include "frontend/batch/text_width.h"

namespace kovran {

namespace {

const Text kReplacement = "\xEF\xBF\xBD";

Text secondsOf(std::int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  return text;
}

Text padLeft(const Text& text, std::size_t width) {
  return text.size() < width ? Text(width - text.size(), ' ') + text : text;
}

// The length of the UTF-8 sequence at `at`, or 0 when the bytes there are not one: overlong
// forms, surrogates and code points past U+10FFFF count as broken.
std::size_t utf8Length(const Text& text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  std::size_t length = lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
  if (length == 0 || at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  }
  unsigned char second = byte(at + 1);
  if (lead == 0xE0 && second < 0xA0) return 0;   // overlong
  if (lead == 0xED && second >= 0xA0) return 0;  // a surrogate
  if (lead == 0xF0 && second < 0x90) return 0;   // overlong
  if (lead == 0xF4 && second >= 0x90) return 0;  // past U+10FFFF
  return length;
}

Text escapedControl(unsigned char byte) {
  switch (byte) {
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: {
      char text[8];
      std::snprintf(text, sizeof text, "\\u%04x", byte);
      return text;
    }
  }
}

// Built by appends here and below: g++ 12 gives false -Wrestrict warnings for chains of +
// in optimised builds.
Text jsonFiles(const std::vector<Text>& files) {
  Text list = "[";
  for (const Text& file : files) {
    if (list.size() > 1) list += ',';
    list += jsonString(file);
  }
  list += ']';
  return list;
}

bool failed(const PortResult& result) { return result.outcome.status != 0; }

Text summaryTable(const std::vector<PortResult>& results) {
  const Text portHeading = "PORT", bytesHeading = "BYTES", secondsHeading = "SECONDS";
  std::size_t portWidth = portHeading.size(), bytesWidth = bytesHeading.size();
  std::size_t secondsWidth = secondsHeading.size();
  for (const PortResult& result : results) {
    portWidth = std::max(portWidth, columnsOf(printable(result.label)));
    bytesWidth = std::max(bytesWidth, std::to_string(result.outcome.bytesSent).size());
    secondsWidth = std::max(secondsWidth, secondsOf(result.elapsedMs).size());
  }
  Text table = paddedTo(portHeading, portWidth) + "  " + padLeft(bytesHeading, bytesWidth) +
               "  " + padLeft(secondsHeading, secondsWidth) + "  STATUS  CAUSE\n";
  for (const PortResult& result : results) {
    Text row = paddedTo(printable(result.label), portWidth) + "  " +
               padLeft(std::to_string(result.outcome.bytesSent), bytesWidth) + "  " +
               padLeft(secondsOf(result.elapsedMs), secondsWidth) + "  " +
               padLeft(std::to_string(result.outcome.status), 6) + "  " +
               printable(result.outcome.cause);
    while (!row.empty() && row.back() == ' ') row.pop_back();
    table += row + "\n";
  }
  return table;
}

// For a terminal too narrow for the table: each port's fields on lines of their own.
Text stackedSummary(const std::vector<PortResult>& results) {
  Text text;
  for (const PortResult& result : results) {
    text += printable(result.label);
    text += "\n  bytes ";
    text += std::to_string(result.outcome.bytesSent);
    text += ", seconds ";
    text += secondsOf(result.elapsedMs);
    text += ", status ";
    text += std::to_string(result.outcome.status);
    text += "\n";
    if (!result.outcome.cause.empty()) text += "  " + printable(result.outcome.cause) + "\n";
  }
  return text;
}

}  // namespace

int gangStatus(const std::vector<PortResult>& results) {
  auto first = std::find_if(results.begin(), results.end(), failed);
  return first == results.end() ? 0 : first->outcome.status;
}

Text gangSummary(const std::vector<PortResult>& results, std::size_t columns) {
  Text table = summaryTable(results);
  std::size_t widest = 0;
  for (std::size_t at = 0, end; at < table.size(); at = end + 1) {
    end = table.find('\n', at);
    widest = std::max(widest, columnsOf(std::string_view(table).substr(at, end - at)));
  }
  // The last column stays free, as on the board.
  if (columns != 0 && widest + 1 > columns) table = stackedSummary(results);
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

Text gangReport(const std::vector<PortResult>& results) {
  Text lines;
  for (const PortResult& result : results) {
    const PortOutcome& outcome = result.outcome;
    lines += "{\"port\":";
    lines += jsonString(result.label);
    lines += ",\"files\":";
    lines += jsonFiles(outcome.filesSent);
    lines += ",\"bytes_sent\":";
    lines += std::to_string(outcome.bytesSent);
    lines += ",\"seconds\":";
    lines += secondsOf(result.elapsedMs);
    lines += ",\"exit_status\":";
    lines += std::to_string(outcome.status);
    lines += ",\"cause\":";
    lines += outcome.cause.empty() ? Text("null") : jsonString(outcome.cause);
    lines += "}\n";
  }
  return lines;
}

Text jsonString(const Text& text) {
  Text json = "\"";
  for (std::size_t at = 0; at < text.size();) {
    auto byte = static_cast<unsigned char>(text[at]);
    if (byte == '"' || byte == '\\') {
      json += '\\';
      json += text[at++];
    } else if (byte < 0x20) {
      json += escapedControl(byte);
      ++at;
    } else if (byte < 0x80) {
      json += text[at++];
    } else if (std::size_t length = utf8Length(text, at)) {
      json.append(text, at, length);
      at += length;
    } else {
      json += kReplacement;
      ++at;
    }
  }
  return json + "\"";
}

}  // namespace kovran
