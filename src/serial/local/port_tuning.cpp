#include "serial/local/port_tuning.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "serial/local/device_node.h"
#include "serial/local/small_file.h"

namespace kovran {

namespace {

constexpr const char* kSystemFolder = "/run/kovran";

// USB adapters hold received bytes up to 16 ms by default; with one byte per request that
// delay is the whole speed. None where the driver has no such setting (a pty).
std::optional<bool> lowLatencyOn(int fd) {
  serial_struct serial {};
  if (::ioctl(fd, TIOCGSERIAL, &serial) != 0) return std::nullopt;
  return (serial.flags & ASYNC_LOW_LATENCY) != 0;
}

void setLowLatency(int fd, bool on) {
  serial_struct serial {};
  if (::ioctl(fd, TIOCGSERIAL, &serial) != 0) return;
  serial.flags = on ? serial.flags | ASYNC_LOW_LATENCY : serial.flags & ~ASYNC_LOW_LATENCY;
  ::ioctl(fd, TIOCSSERIAL, &serial);
}

bool mayWriteIn(const std::string& folder) {
  return ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::optional<int> numberIn(std::string_view text) {
  int number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// One "name=value" line into the record; false for a line that has no place in one.
bool takeLine(const std::string& line, RecordedTuning& record) {
  std::size_t equals = line.find('=');
  if (equals == std::string::npos) return false;
  std::string name = line.substr(0, equals);
  std::string value = line.substr(equals + 1);
  if (name == "pid") {
    record.ownerPid = numberIn(value).value_or(0);
    return record.ownerPid > 0;
  }
  if (name == "rx_trig_bytes" && !value.empty()) {
    record.saved.triggerLevel = value;
    return true;
  }
  if (name == "low_latency" && value == "off") {
    record.saved.lowLatencyWasOff = true;
    return true;
  }
  return false;
}

}  // namespace

std::string tuningRecordText(const RecordedTuning& record) {
  std::string text = "pid=" + std::to_string(record.ownerPid) + "\n";
  if (record.saved.triggerLevel) text += "rx_trig_bytes=" + *record.saved.triggerLevel + "\n";
  if (record.saved.lowLatencyWasOff) text += "low_latency=off\n";
  return text;
}

std::optional<RecordedTuning> parseTuningRecord(std::string_view text) {
  if (text.empty() || text.back() != '\n') return std::nullopt;  // cut short while written
  RecordedTuning record;
  for (std::string_view line : linesOf(text)) {
    if (!takeLine(std::string(line), record)) return std::nullopt;
  }
  if (record.ownerPid <= 0) return std::nullopt;
  return record;
}

std::string systemRuntimeFolder() {
  if (exists(kSystemFolder) ? mayWriteIn(kSystemFolder) : mayWriteIn("/run")) {
    return kSystemFolder;
  }
  const char* user = std::getenv("XDG_RUNTIME_DIR");
  if (user == nullptr || *user == '\0') return {};
  return std::string(user) + "/kovran";
}

TuningRecord::TuningRecord(std::string folder, dev_t device)
    : folder_(std::move(folder)),
      path_(folder_.empty() ? std::string() : folder_ + "/tuning-" + deviceNumberName(device)) {}

std::optional<RecordedTuning> TuningRecord::read() const {
  if (path_.empty()) return std::nullopt;
  std::optional<std::string> text = readSmallFile(path_);
  return text ? parseTuningRecord(*text) : std::nullopt;
}

// Written beside and renamed into place, so that a kill mid-write leaves the old record whole.
void TuningRecord::keep(const SavedTuning& saved) const {
  if (path_.empty()) return;
  ::mkdir(folder_.c_str(), 0755);
  std::string text = tuningRecordText({static_cast<int>(::getpid()), saved});
  std::string fresh = path_ + ".new";
  if (writeSmallFile(fresh, text, O_CREAT | O_TRUNC | O_NOFOLLOW)) {
    ::rename(fresh.c_str(), path_.c_str());
  }
}

void TuningRecord::drop() const {
  if (!path_.empty()) ::unlink(path_.c_str());
}

PortTuning::PortTuning(int fd, ReceiveTrigger trigger, TuningRecord record)
    : fd_(fd), trigger_(std::move(trigger)), record_(std::move(record)) {
  std::optional<RecordedTuning> left = record_.read();
  // Its owner still runs with the port lowered: the values are its to put back.
  if (left && processAlive(left->ownerPid)) return;
  if (left) putBack(left->saved);
  saved_ = whatToLower();
  if (saved_.empty()) {
    if (left) record_.drop();
    return;
  }
  record_.keep(saved_);
  lower();
}

PortTuning::~PortTuning() {
  if (saved_.empty()) return;
  putBack(saved_);
  record_.drop();
}

SavedTuning PortTuning::whatToLower() const {
  SavedTuning saved;
  std::optional<std::string> level = trigger_.level();
  if (level && *level != ReceiveTrigger::kLowest) saved.triggerLevel = level;
  saved.lowLatencyWasOff = lowLatencyOn(fd_) == false;
  return saved;
}

// A driver that refuses (no FIFO, not permitted) keeps its value, which is then put back as is.
void PortTuning::lower() const {
  if (saved_.triggerLevel) trigger_.set(ReceiveTrigger::kLowest);
  if (saved_.lowLatencyWasOff) setLowLatency(fd_, true);
}

void PortTuning::putBack(const SavedTuning& saved) const {
  if (saved.triggerLevel) trigger_.set(*saved.triggerLevel);
  if (saved.lowLatencyWasOff) setLowLatency(fd_, false);
}

}  // namespace kovran
