// The channel over a network port that the port table names, against loopback sockets.
#include <gtest/gtest.h>

#include <string>

#include "common/failure.h"
#include "common/port.h"
#include "serial/serial_channel.h"
#include "support/failure_number.h"
#include "support/serial/loopback_listener.h"
#include "support/serial/port_take.h"

namespace kovran {
namespace {

// The port connects only as the channel is served, so the channel is served, as a transfer
// would, until the connect has come in.
int acceptWhileServing(LoopbackListener& listener, SerialChannel& channel) {
  for (int waits = 0; waits < 100; ++waits) {
    channel.byteWaiting();
    pollfd entry{listener.fd(), POLLIN, 0};
    if (::poll(&entry, 1, 0) > 0) return listener.accept();
    WaitHandle handle = channel.waitHandle();
    waitUntilReady({&handle, 1}, 50);
  }
  return -1;
}

std::string everyByteValue() {
  std::string bytes;
  for (int value = 0; value < 256; ++value) bytes += static_cast<char>(value);
  return bytes;
}

TEST(NetworkChannelTest, RawBytesPassBothWaysAndTheServersCloseIsAHangUp) {
  LoopbackListener listener;
  PosixSerialPorts ports{com1As("socket://127.0.0.1:" + listener.service())};
  SerialChannel channel{ports};
  channel.open(transferPortSpec(kFirstPort));
  int server = acceptWhileServing(listener, channel);
  ASSERT_GE(server, 0);

  const std::string all = everyByteValue();
  ASSERT_EQ(::write(server, all.data(), all.size()), static_cast<ssize_t>(all.size()));
  std::string received;
  for (std::size_t i = 0; i < all.size(); ++i) received += static_cast<char>(channel.readByte());
  EXPECT_EQ(received, all);
  for (char byte : all) channel.writeByte(static_cast<std::uint8_t>(byte));
  channel.flush();
  EXPECT_EQ(readFromPeer(server, all.size()), all);

  ::close(server);
  EXPECT_EQ(failureNumber([&] { channel.readByte(); }), 57);
  // A line that is gone wakes every wait at once, so no transfer sleeps on it for ever.
  WaitHandle handle = channel.waitHandle();
  EXPECT_TRUE(waitUntilReady({&handle, 1}, 5000));
  EXPECT_TRUE(channel.byteWaiting());
  channel.close();
}

TEST(NetworkChannelTest, OpenReturnsAtOnceAndARefusedConnectFailsTheFirstRead) {
  std::string service;
  {
    LoopbackListener gone;
    service = gone.service();
  }
  PosixSerialPorts ports{com1As("rfc2217://127.0.0.1:" + service)};
  SerialChannel channel{ports};
  channel.open(transferPortSpec(kFirstPort));
  std::optional<FailureDetail> detail;
  for (int waits = 0; waits < 100 && !detail; ++waits) {
    try {
      if (!channel.byteWaiting()) {
        WaitHandle handle = channel.waitHandle();
        waitUntilReady({&handle, 1}, 100);
      }
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.number(), static_cast<int>(ErrorNumber::DeviceUnavailable));
      detail = failure.detail();
    }
  }
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->subject, FailureSubject::Network);
  EXPECT_EQ(detail->systemError, ECONNREFUSED);
  EXPECT_EQ(detail->name, "rfc2217://127.0.0.1:" + service);
  channel.close();
}

}  // namespace
}  // namespace kovran
