#include "serial/local/port_tuning.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "serial/local/device_node.h"
#include "serial/local/small_file.h"

namespace kovran {

namespace {

constexpr const char* kSystemFolder = "/run/kovran";
constexpr std::size_t kMostLevelDigits = 4;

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

// In place, not renamed into place: in a sticky lock folder another user's run may write the
// file but not replace it. The order of the steps keeps a kill harmless: the values are put
// back before a record is cut, and lowered only after it is whole.
bool writeRecord(const RecordPlace& place, const std::string& text) {
  std::string folder = place.path.substr(0, place.path.rfind('/'));
  if (!place.shared) ::mkdir(folder.c_str(), 0755);
  // Created only where none is: the system refuses to let even root create over another
  // user's file in a sticky folder (protected_regular), but not to write it.
  int fd = ::open(place.path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(place.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                place.shared ? 0666 : 0644);
  }
  if (fd < 0) return false;
  // The mode asked is cut by the umask; a file another user made keeps the mode it has.
  if (place.shared) ::fchmod(fd, 0666);
  bool whole = ::ftruncate(fd, 0) == 0;
  if (whole) {
    ssize_t put;
    do {
      put = ::pwrite(fd, text.data(), text.size(), 0);
    } while (put < 0 && errno == EINTR);
    whole = put == static_cast<ssize_t>(text.size());
  }
  ::close(fd);
  return whole;
}

// A record another user made in a sticky folder cannot be removed, only emptied; an empty
// file is no record.
void removeRecord(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::ftruncate(fd, 0);
  ::close(fd);
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

bool isLevel(const std::string& value) {
  return !value.empty() && value.size() <= kMostLevelDigits &&
         value.find_first_not_of("0123456789") == std::string::npos;
}

// One "name=value" line into the record; false for a line that has no place in one.
bool takeLine(const std::string& line, RecordedTuning& record) {
  std::size_t equals = line.find('=');
  if (equals == std::string::npos) return false;
  std::string name = line.substr(0, equals);
  std::string value = line.substr(equals + 1);
  if (name == "pid") {
    record.ownerPid = wholeNumber<int>(value).value_or(0);
    return record.ownerPid > 0;
  }
  // A shared record may be written by any user and is put back by root's run too: only a
  // level's digits go to the driver.
  if (name == "rx_trig_bytes" && isLevel(value)) {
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

std::vector<RecordPlace> tuningRecordPlaces(const std::string& lockFolder,
                                            const std::string& runtimeFolder, dev_t device) {
  std::vector<RecordPlace> places = {
      {lockFolder + "/kovran-tuning-" + deviceNumberName(device), true}};
  if (!runtimeFolder.empty()) {
    places.push_back({runtimeFolder + "/tuning-" + deviceNumberName(device), false});
  }
  return places;
}

TuningRecord::TuningRecord(std::vector<RecordPlace> places) : places_(std::move(places)) {}

std::optional<RecordedTuning> TuningRecord::read() {
  for (std::size_t place = 0; place < places_.size(); ++place) {
    std::optional<std::string> text = readSmallFile(places_[place].path);
    std::optional<RecordedTuning> record = text ? parseTuningRecord(*text) : std::nullopt;
    if (!record) continue;
    found_ = place;
    return record;
  }
  return std::nullopt;
}

bool TuningRecord::keep(const SavedTuning& saved) {
  std::string text = tuningRecordText({static_cast<int>(::getpid()), saved});
  for (std::size_t place = 0; place < places_.size(); ++place) {
    if (!writeRecord(places_[place], text)) continue;
    kept_ = place;
    return true;
  }
  return false;
}

void TuningRecord::drop() {
  for (std::optional<std::size_t>* place : {&found_, &kept_}) {
    if (*place) removeRecord(places_[**place].path);
    place->reset();
  }
}

PortTuning::PortTuning(int fd, ReceiveTrigger trigger, TuningRecord record)
    : fd_(fd), trigger_(std::move(trigger)), record_(std::move(record)) {
  std::optional<RecordedTuning> left = record_.read();
  // Its owner still runs with the port lowered: the values are its to put back.
  if (left && processAlive(left->ownerPid)) return;
  if (left) {
    putBack(left->saved);
    record_.drop();
  }
  saved_ = whatToLower();
  if (saved_.empty()) return;
  if (!record_.keep(saved_)) {
    saved_ = {};
    return;
  }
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
