#include "frontend/batch/run_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/printable.h"

namespace kovran {

namespace {

constexpr int kOutputFailedStatus = 1;

const Text kReplacement = "\xEF\xBF\xBD";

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

bool writeWhole(int fd, const Text& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace

Text reportLines(const std::vector<PortResult>& results) {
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
    lines += decimalSeconds(result.elapsedMs);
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

RunReport::~RunReport() {
  if (fd_ >= 0) ::close(fd_);
}

RunReport::RunReport(RunReport&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
  other.fd_ = -1;
}

std::optional<RunReport> RunReport::open(const std::optional<Text>& path) {
  if (!path) return RunReport();
  int fd;
  do {
    fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return RunReport(*path, fd);
  std::fprintf(stderr, "kovran: cannot write the report %s: %s\n", quoted(*path).c_str(),
               std::strerror(errno));
  return std::nullopt;
}

int RunReport::finish(const std::vector<PortResult>& results, int status) {
  if (fd_ < 0) return status;
  bool whole = writeWhole(fd_, reportLines(results));
  if (::close(fd_) != 0) whole = false;
  fd_ = -1;
  if (whole) return status;
  std::fprintf(stderr, "kovran: write error on the report %s: %s\n", quoted(path_).c_str(),
               std::strerror(errno));
  return status != 0 ? status : kOutputFailedStatus;
}

}  // namespace kovran
