// Request/answer round trips through the channel over a pseudo-terminal: the device sends
// "!", the channel reads it and answers one byte, the device reads the answer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "common/port.h"
#include "serial/port_choice.h"
#include "serial/serial_channel.h"

namespace {

// The device end of a pseudo-terminal whose far end is named as COM1.
class Device {
 public:
  Device() {
    fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0 || ::grantpt(fd_) != 0 || ::unlockpt(fd_) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    path_ = ::ptsname(fd_);
  }
  ~Device() { ::close(fd_); }

  // The standard table with COM1 standing for this device.
  kovran::ComTable comTable() const { return {path_, "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3"}; }

  void request() {
    char request = '!';
    if (::write(fd_, &request, 1) != 1) throw std::runtime_error("request not sent");
  }
  char answer() {
    pollfd handle{fd_, POLLIN, 0};
    char byte = 0;
    if (::poll(&handle, 1, 5000) != 1 || ::read(fd_, &byte, 1) != 1) {
      throw std::runtime_error("no answer");
    }
    return byte;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

void BM_RequestAnswerRoundTrip(benchmark::State& state) {
  Device device;
  kovran::PosixSerialPorts ports(device.comTable());
  kovran::SerialChannel channel(ports);
  channel.open(kovran::transferPortSpec(kovran::kFirstPort));
  for (auto _ : state) {
    device.request();
    std::uint8_t request = channel.readByte();
    channel.writeByte(static_cast<std::uint8_t>(request + 1));
    benchmark::DoNotOptimize(device.answer());
  }
  state.SetItemsProcessed(state.iterations());
  channel.close();
}
BENCHMARK(BM_RequestAnswerRoundTrip)->Unit(benchmark::kMicrosecond);

// What one look for a byte costs while the line is quiet: the transfer's wait makes it often.
void BM_ByteWaitingOnAQuietLine(benchmark::State& state) {
  Device device;
  kovran::PosixSerialPorts ports(device.comTable());
  kovran::SerialChannel channel(ports);
  channel.open(kovran::transferPortSpec(kovran::kFirstPort));
  for (auto _ : state) benchmark::DoNotOptimize(channel.byteWaiting());
  channel.close();
}
BENCHMARK(BM_ByteWaitingOnAQuietLine)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
