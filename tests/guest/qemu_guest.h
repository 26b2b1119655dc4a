#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kovran::guest {

using std::chrono::milliseconds;

struct GuestConfig {
  std::string scenario;               // kovran.scenario= on the kernel command line
  std::filesystem::path folder;       // this guest's own, emptied first
  std::filesystem::path kernel;
  std::filesystem::path initramfs;
  bool dataLineTakesBreaks = false;   // ttyS0 on a telnet socket instead of a pty
  int usbAdapters = 0;                // FTDI adapters on xhci, their lines ptys labelled
                                      // usbdata and usbdata2 (QEMU ids usbser, usbser2)
  bool fourUarts = false;             // the many-port layout below
};

// One QEMU (TCG) running the guest. ttyS0 is the data line, ttyS1 kovran's terminal (a pty
// labelled term), ttyS2 the guest console, written to console.log. With fourUarts, ttyS0 is
// the console, ttyS1 and ttyS2 data lines (ptys data and data2) and ttyS3 the terminal, so
// kovran has two UARTs (dataLineTakesBreaks does not apply). Killed by its pid when destroyed;
// every wait is bounded.
class QemuGuest {
 public:
  explicit QemuGuest(GuestConfig config);
  ~QemuGuest();
  QemuGuest(const QemuGuest&) = delete;
  QemuGuest& operator=(const QemuGuest&) = delete;

  // The host end of a pty chardev: "data", "data2", "term", "usbdata" or "usbdata2".
  std::string ptyPath(const std::string& label) const;
  std::filesystem::path dataSocket() const { return sockets_ / "data.sock"; }

  std::string consoleLog() const;
  bool waitForConsole(std::string_view text, milliseconds limit) const;
  // The value of the guest's "KOVRAN-PROBE name=value" line, once it is there.
  std::optional<std::string> probeValue(const std::string& name, milliseconds limit) const;

  // A human monitor command; returns its output.
  std::string monitor(const std::string& command);

  bool waitForExit(milliseconds limit);
  // QEMU's own output and the guest console, for a failure's log.
  std::string evidence() const;

 private:
  void start();
  void readPtyPaths();
  void stop() noexcept;

  GuestConfig config_;
  // Unix socket paths must stay short: they live under /tmp, not in the folder.
  std::filesystem::path sockets_;
  pid_t pid_ = -1;
  std::map<std::string, std::string> ptys_;  // by label
};

// Polls a condition every few milliseconds until it holds or the limit passes.
bool waitUntil(const std::function<bool()>& condition, milliseconds limit);

}  // namespace kovran::guest
