#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "child_process.h"
#include "sim_device.h"

namespace kovran::e2e {

// The device end of a serial line, driven by the test itself. The port is reached through a
// link that stays put across reconnect(), so a program can be given one path for the whole run.
class SerialLine {
 public:
  explicit SerialLine(std::chrono::milliseconds timeout = kDefaultTimeout);
  ~SerialLine();
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;

  const std::string& path() const { return linkPath_; }  // for KOVRAN_COMn
  const std::string& devicePath() const { return pair_.senderPath(); }

  void send(std::string_view bytes);
  void sendRequests(int count);
  // Bytes sent that the program has not read from its port yet.
  std::size_t unreadByProgram() const { return pair_.unreadBySender(); }
  // Waits until at least total bytes have arrived in all; false at the timeout.
  bool waitForBytes(std::size_t total);
  // Everything that has arrived so far, read now without waiting.
  const std::string& received();
  std::string takeReceived();

  // The device goes away: the sender's open port reads a hang-up.
  void hangUp();
  // A new device behind the same path.
  void reconnect();

 private:
  void pointLinkAtDevice();

  std::chrono::milliseconds timeout_;
  device::PtyPair pair_;
  std::string directory_;
  std::string linkPath_;
  std::string received_;
};

// Collects what a simulated device receives, readable while it runs.
class MemorySink final : public device::ByteSink {
 public:
  void take(std::string_view bytes) override;
  std::string contents() const;

 private:
  mutable std::mutex mutex_;
  std::string bytes_;
};

// kovran-device's logic on a pty pair of its own, run on a thread of the test.
class BackgroundDevice {
 public:
  enum class Start { Now, Later };
  explicit BackgroundDevice(device::DeviceSettings settings, Start when = Start::Now);
  // Starts a device made with Start::Later: once the sender is ready, for a device that never
  // asks twice.
  void start();
  ~BackgroundDevice();
  BackgroundDevice(const BackgroundDevice&) = delete;
  BackgroundDevice& operator=(const BackgroundDevice&) = delete;

  const std::string& path() const { return path_; }
  std::string received() const { return sink_.contents(); }
  // Waits for the device to end by itself (count, quiet, hang-up); none at the timeout.
  std::optional<device::DeviceReport> waitUntilDone(std::chrono::milliseconds timeout = kDefaultTimeout);
  device::DeviceReport stop();

 private:
  void collect();

  device::PtyPair pair_;
  std::string path_;
  MemorySink sink_;
  std::atomic<bool> stop_{false};
  std::promise<device::DeviceReport> promise_;
  std::future<device::DeviceReport> report_;
  std::optional<device::DeviceReport> finished_;
  device::DeviceSettings settings_;
  std::thread thread_;
};

}  // namespace kovran::e2e
