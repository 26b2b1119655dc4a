#include "frontend/batch/gang_summary.h"

#include <algorithm>
#include <cstdio>

#include "common/printable.h"

namespace kovran {

namespace {

const Text kReplacement = "\xEF\xBF\xBD";

Text secondsOf(std::int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  return text;
}

Text padRight(Text text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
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
    secondsWidth = std::max(secondsWidth, secondsOf(result.elapsedMs).size());
  }
  Text table = padRight(portHeading, portWidth) + "  " + padLeft(bytesHeading, bytesWidth) +
               "  " + padLeft(secondsHeading, secondsWidth) + "  STATUS  CAUSE\n";
  Text failedPorts;
  std::size_t failures = 0;
  for (const PortResult& result : results) {
    Text row = padRight(printable(result.label), portWidth) + "  " +
               padLeft(std::to_string(result.outcome.bytesSent), bytesWidth) + "  " +
               padLeft(secondsOf(result.elapsedMs), secondsWidth) + "  " +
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

Text gangReport(const std::vector<PortResult>& results) {
  Text lines;
  for (const PortResult& result : results) lines += reportLine(result);
  return lines;
}

Text reportLine(const PortResult& result) {
  const PortOutcome& outcome = result.outcome;
  Text line = "{\"port\":";
  line += jsonString(result.label);
  line += ",\"files\":";
  line += jsonFiles(outcome.filesSent);
  line += ",\"bytes_sent\":";
  line += std::to_string(outcome.bytesSent);
  line += ",\"seconds\":";
  line += secondsOf(result.elapsedMs);
  line += ",\"exit_status\":";
  line += std::to_string(outcome.status);
  line += ",\"cause\":";
  line += outcome.cause.empty() ? Text("null") : jsonString(outcome.cause);
  line += ",\"attempts\":";
  line += std::to_string(outcome.attempts);
  line += "}\n";
  return line;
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
