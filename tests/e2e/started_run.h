#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kovran_session.h"
#include "support/e2e/eventually.h"

namespace kovran::e2e {

inline std::string randomBytes(std::size_t length, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(length, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

inline std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

namespace pace {
// Digits from `at`, at least one; where they end, or npos.
inline std::size_t afterDigits(const std::string& text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  return end > at ? end : std::string::npos;
}
// "M:SS", "H:MM:SS", then ", N B/s" or nothing, and the end of the text.
inline bool isPace(const std::string& text) {
  std::size_t at = afterDigits(text, 0);
  for (int clock = 0; clock < 2 && at != std::string::npos && at < text.size() && text[at] == ':'; ++clock) {
    std::size_t end = afterDigits(text, at + 1);
    if (end != at + 3) return false;
    at = end;
  }
  if (at == std::string::npos) return false;
  if (at == text.size()) return true;
  if (text.compare(at, 2, ", ") != 0) return false;
  at = afterDigits(text, at + 2);
  return at != std::string::npos && text.substr(at) == " B/s";
}
}  // namespace pace

// The report with the time and rate taken out of each end line ("in 0:01, 2990 B/s"), which
// depend on the machine's pace.
inline std::string paceless(const std::string& report) {
  std::string result;
  for (std::size_t at = 0; at < report.size();) {
    std::size_t end = std::min(report.find('\n', at), report.size());
    std::string line = report.substr(at, end - at);
    std::size_t in = line.rfind(" in ");
    if (in != std::string::npos && pace::isPace(line.substr(in + 4))) line.resize(in);
    result += line + (end < report.size() ? "\n" : "");
    at = end + 1;
  }
  return result;
}

inline Environment withCom1(const std::string& path) {
  return {{"KOVRAN_COM1", path}, {"KOVRAN_COM2", std::nullopt}, {"KOVRAN_EXPLAIN", std::nullopt}};
}

// Whether the process has every one of the devices open.
inline bool holdsEvery(pid_t pid, const std::vector<std::string>& devices) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  std::string descriptors = "/proc/" + std::to_string(pid) + "/fd";
  std::size_t held = 0;
  for (const std::string& device : devices) {
    for (const auto& entry : fs::directory_iterator(descriptors, ignored)) {
      if (fs::read_symlink(entry.path(), ignored) == device) {
        ++held;
        break;
      }
    }
  }
  return held == devices.size();
}

// `count` devices alike, each on a pty of its own.
inline std::vector<std::unique_ptr<BackgroundDevice>> backgroundDevices(
    std::size_t count, const device::DeviceSettings& settings, BackgroundDevice::Start when) {
  std::vector<std::unique_ptr<BackgroundDevice>> all;
  for (std::size_t i = 0; i < count; ++i) {
    all.push_back(std::make_unique<BackgroundDevice>(settings, when));
  }
  return all;
}

inline std::vector<std::string> pathsOf(const std::vector<std::unique_ptr<BackgroundDevice>>& all) {
  std::vector<std::string> paths;
  for (const auto& device : all) paths.push_back(device->path());
  return paths;
}

struct StartOptions {
  int pendingSignal = 0;         // the program starts with this signal waiting
  std::string workingDirectory;  // empty: the test's own
};

// A batch run on a line, its report kept in a file; started, it waits until the program
// holds the port (its set-up may still discard the first requests: firstRequestAnswered).
class StartedRun {
 public:
  StartedRun(const std::vector<std::string>& args, SerialLine& line, const std::string& report)
      : StartedRun(args, line.path(), line.devicePath(), report) {}

  // comPath is what KOVRAN_COM1 names, device the node it leads to.
  StartedRun(const std::vector<std::string>& args, const std::string& comPath,
             const std::string& device, const std::string& report, StartOptions options = {})
      : report_(report), device_(device) {
    int errors = open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ChildSetup setup{kKovran, args, withCom1(comPath), -1, -1, errors, -1,
                     options.workingDirectory, options.pendingSignal};
    child_ = std::make_unique<ChildProcess>(setup);
    close(errors);
    if (options.pendingSignal == 0) portOpen_ = eventually([this] { return holdsPort(); });
  }

  bool portOpen() const { return portOpen_; }
  bool running() { return !child_->hasExited(); }
  pid_t pid() const { return child_->pid(); }

  // The port is held and set up, and the program sleeps waiting for the device: a request
  // sent now is never discarded by the set-up.
  bool waitUntilWaitingOnThePort() {
    return eventually([this] { return holdsPort() && sleepsInPoll(); });
  }

  std::optional<ExitStatus> waitForExit() {
    eventually([this] { return child_->hasExited(); });
    return child_->status();
  }

  std::string report() const { return readWhole(report_); }

 private:
  bool holdsPort() const { return holdsEvery(child_->pid(), {device_}); }

  // The system call a sleeping process is in comes first in /proc/PID/syscall.
  bool sleepsInPoll() const {
    std::string call = readWhole("/proc/" + std::to_string(child_->pid()) + "/syscall");
    return call.starts_with(std::to_string(SYS_ppoll) + " ");
  }

  std::string report_;
  std::string device_;
  std::unique_ptr<ChildProcess> child_;
  bool portOpen_ = false;
};

// Requests sent while the program still sets the line up are discarded with the line's old
// input, so the first one is repeated until its byte comes: then the port is open for good.
inline bool firstRequestAnswered(SerialLine& line) {
  using namespace std::chrono_literals;
  for (int attempt = 0; attempt < 20; ++attempt) {
    line.send("!");
    auto until = std::chrono::steady_clock::now() + 500ms;
    while (std::chrono::steady_clock::now() < until) {
      if (!line.received().empty()) return true;
      std::this_thread::sleep_for(5ms);
    }
  }
  return false;
}

inline void expectStatus(const RedirectedResult& result, int code) {
  ASSERT_TRUE(result.status) << "still running: " << result.errors;
  EXPECT_TRUE(result.status->exited) << "signal " << result.status->signal;
  EXPECT_EQ(result.status->code, code) << result.errors;
}

inline void expectExit(const std::optional<ExitStatus>& status, int code) {
  ASSERT_TRUE(status) << "still running";
  EXPECT_TRUE(status->exited) << "signal " << status->signal;
  EXPECT_EQ(status->code, code);
}

}  // namespace kovran::e2e
