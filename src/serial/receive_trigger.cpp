#include "serial/receive_trigger.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <system_error>

namespace kovran {

namespace {

constexpr const char* kLowestLevel = "1\n";

std::optional<std::string> readAttribute(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<char, 32> text{};
  ssize_t got;
  do {
    got = ::read(fd, text.data(), text.size());
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  return std::string(text.data(), static_cast<std::size_t>(got));
}

// sysfs takes an attribute in one write; a refusal (no FIFO, not permitted) leaves it as it was.
bool writeAttribute(const std::string& path, const std::string& value) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t put;
  do {
    put = ::write(fd, value.data(), value.size());
  } while (put < 0 && errno == EINTR);
  ::close(fd);
  return put == static_cast<ssize_t>(value.size());
}

// /dev/serial/by-id/... and other links name the same tty as the node they point at.
std::string ttyName(const std::string& devicePath) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(devicePath, error);
  if (error) resolved = devicePath;
  return resolved.filename().string();
}

}  // namespace

ReceiveTrigger::ReceiveTrigger(const std::string& ttyClassRoot, const std::string& devicePath)
    : attribute_(ttyClassRoot + "/" + ttyName(devicePath) + "/rx_trig_bytes") {
  std::optional<std::string> level = readAttribute(attribute_);
  if (!level || *level == kLowestLevel) return;
  if (writeAttribute(attribute_, kLowestLevel)) oldLevel_ = level;
}

ReceiveTrigger::~ReceiveTrigger() {
  if (oldLevel_) writeAttribute(attribute_, *oldLevel_);
}

}  // namespace kovran
