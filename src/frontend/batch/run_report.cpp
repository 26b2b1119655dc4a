#include "frontend/batch/run_report.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <utility>

#include "common/error_text.h"
#include "common/version.h"
#include "common/program_end.h"
#include "common/wait.h"
#include "frontend/batch/batch_platform.h"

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

// "2027-01-01T08:30:05.250Z"; null when not known.
Text jsonTime(std::int64_t unixMs) {
  if (unixMs <= 0) return "null";
  std::time_t seconds = static_cast<std::time_t>(unixMs / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[96];  // room for any year the format could print
  std::snprintf(text, sizeof text, "\"%04d-%02d-%02dT%02d:%02d:%02d.%03dZ\"", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(unixMs % 1000));
  return text;
}

Text jsonIdentity(const std::vector<std::pair<Text, Text>>& identity) {
  Text object = "{";
  for (const auto& [key, value] : identity) {
    if (object.size() > 1) object += ',';
    object += jsonString(key);
    object += ':';
    object += jsonString(value);
  }
  object += '}';
  return object;
}

Text jsonSent(const std::vector<SentFile>& files) {
  Text list = "[";
  for (const SentFile& file : files) {
    if (list.size() > 1) list += ',';
    list += "{\"file\":";
    list += jsonString(file.name);
    list += ",\"size\":";
    list += std::to_string(file.size);
    list += ",\"bytes_sent\":";
    list += std::to_string(file.bytesSent);
    list += ",\"sha256\":";
    list += jsonOrNull(file.sha256);
    list += '}';
  }
  list += ']';
  return list;
}

Text jsonPace(const PaceSummary& pace) {
  Text object = "{\"requests\":";
  object += std::to_string(pace.requests);
  object += ",\"longest_pause_ms\":";
  object += std::to_string(pace.longestPauseMs);
  object += ",\"longest_pause_before_byte\":";
  object += std::to_string(pace.longestPauseAtByte);
  object += ",\"median_gap_ms\":";
  object += std::to_string(pace.medianGapMs);
  object += '}';
  return object;
}

// A reader that takes its time is waited for, but never past an ending signal: once one has
// come, what does not fit now is given up.
bool roomCame(int fd) {
  if (terminationSignalNumber() != 0) return false;
  WaitHandle room{fd, POLLOUT};
  try {
    waitForReady({&room, 1}, -1);
    return true;
  } catch (const ProgramEnd&) {
    return false;
  }
}

std::optional<Text> writeWhole(int fd, const Text& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put > 0) {
      done += static_cast<std::size_t>(put);
    } else if (put < 0 && errno == EAGAIN) {
      if (!roomCame(fd)) return Text("the run was stopped before the reader took it all");
    } else if (put == 0 || errno != EINTR) {
      return errorText(put == 0 ? EIO : errno);
    }
  }
  return std::nullopt;
}

int openNode(const Text& path, int moreFlags = 0) {
  int fd;
  do {
    // Non-blocking, so that a FIFO without a reader fails at once instead of waiting for one.
    fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | moreFlags, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Read at the start, on the program's one thread: umask can only be read by setting it.
mode_t currentUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// A hidden name in the report's own folder, so that the rename stays on one file system.
Text besideName(const Text& target) {
  std::size_t nameAt = target.rfind('/') == Text::npos ? 0 : target.rfind('/') + 1;
  Text beside = target.substr(0, nameAt);
  beside += '.';
  beside.append(target, nameAt, Text::npos);
  beside += ".XXXXXX";
  return beside;
}

}  // namespace

Text reportLines(const std::vector<PortResult>& results) {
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
  line += decimalSeconds(result.elapsedMs);
  line += ",\"exit_status\":";
  line += std::to_string(outcome.status);
  line += ",\"cause\":";
  line += jsonOrNull(outcome.cause);
  line += ",\"attempts\":";
  line += std::to_string(outcome.attempts);
  line += ",\"version\":";
  line += jsonString(kVersion);
  line += ",\"start\":";
  line += jsonTime(outcome.startedAtMs);
  line += ",\"end\":";
  line += jsonTime(outcome.endedAtMs);
  line += ",\"identity\":";
  line += jsonIdentity(outcome.identity);
  line += ",\"sent\":";
  line += jsonSent(outcome.sent);
  line += ",\"pace\":";
  line += jsonPace(outcome.pace);
  // What a port went on without, in a run it did not stop: a whole sentence, or null.
  line += ",\"warning\":";
  line += jsonOrNull(outcome.warning);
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

Text jsonOrNull(const Text& text) { return text.empty() ? Text("null") : jsonString(text); }

RunReport::~RunReport() { closeAndRemove(); }

RunReport::RunReport(RunReport&& other) noexcept
    : name_(std::move(other.name_)),
      fd_(std::exchange(other.fd_, -1)),
      target_(std::move(other.target_)),
      beside_(std::exchange(other.beside_, Text())),
      linesAsTheyCome_(other.linesAsTheyCome_),
      lost_(std::move(other.lost_)) {}

std::optional<RunReport> RunReport::open(const std::optional<Text>& path, bool appends,
                                         ReportStream& errors) {
  if (!path) return RunReport();
  std::variant<RunReport, int> opened = openAt(*path, appends);
  if (RunReport* report = std::get_if<RunReport>(&opened)) return std::move(*report);
  int error = std::get<int>(opened);
  Text words = error == ENXIO ? Text("no reader") : errorText(error);
  Text said = "cannot write the report ";
  said += kovran::quoted(*path);
  said += ": ";
  said += words;
  errors.writeDiagnostic(said);
  return std::nullopt;
}

std::variant<RunReport, int> RunReport::openAt(const Text& path, bool appends) {
  if (appends) {
    int fd = openNode(path, O_CREAT | O_APPEND);
    if (fd < 0) return errno;
    return RunReport(path, fd, Text(), Text());
  }
  struct stat info {};
  bool exists = ::stat(path.c_str(), &info) == 0;
  if (!exists && errno != ENOENT) return errno;
  if (exists && S_ISDIR(info.st_mode)) return EISDIR;
  if (!exists || S_ISREG(info.st_mode)) return openBeside(path, exists, info.st_mode);
  int fd = openNode(path);
  if (fd < 0) return errno;
  return RunReport(path, fd, Text(), Text());
}

// The old report, and any link to it, stays as it is until the new one takes its place.
std::variant<RunReport, int> RunReport::openBeside(const Text& path, bool exists, mode_t mode) {
  std::error_code unresolved;
  Text target = exists ? std::filesystem::canonical(path, unresolved).string() : path;
  if (unresolved) return unresolved.value();
  if (exists && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return errno;
  Text beside = besideName(target);
  int fd;
  do {
    fd = ::mkostemp(beside.data(), O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  RunReport report(path, fd, target, beside);
  // The mode an old report had, or the one a new file would have been made with.
  if (::fchmod(fd, exists ? mode & 07777 : 0644 & ~currentUmask()) != 0) return errno;
  return report;
}

void RunReport::writePass(const PortResult& pass) {
  std::lock_guard lock(mutex_);
  if (fd_ < 0 || lost_) return;
  lost_ = writeWhole(fd_, reportLine(pass));
}

int RunReport::finish(const std::vector<PortResult>& results, int status, ReportStream& errors) {
  if (fd_ < 0) return status;
  std::optional<Text> cause = lost_;
  if (!cause) cause = writeAndPlace(linesAsTheyCome_ ? std::vector<PortResult>{} : results);
  closeAndRemove();
  if (!cause) return status;
  Text said = "write error on the report ";
  said += kovran::quoted(name_);
  said += ": ";
  said += *cause;
  errors.writeDiagnostic(said);
  return status != 0 ? status : kOutputFailedStatus;
}

// One write per line, so that lines appended by many runs never splice.
std::optional<Text> RunReport::writeAndPlace(const std::vector<PortResult>& results) {
  for (const PortResult& result : results) {
    if (std::optional<Text> cause = writeWhole(fd_, reportLine(result))) return cause;
  }
  if (beside_.empty()) return std::nullopt;
  // On the disk before the rename, so that even a crash leaves the old report or the new one.
  if (::fsync(fd_) != 0) return errorText(errno);
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return errorText(errno);
  if (::rename(beside_.c_str(), target_.c_str()) != 0) return errorText(errno);
  beside_.clear();
  return std::nullopt;
}

void RunReport::closeAndRemove() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!beside_.empty()) ::unlink(std::exchange(beside_, Text()).c_str());
}

}  // namespace kovran
