#include "serial/network/socket_connection.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/serial/loopback_listener.h"

namespace kovran {
namespace {

// Sleeps on the connection's own handle, as the transfer does, until the connect is decided.
StreamConnection::State settled(StreamConnection& connection) {
  StreamConnection::State state = connection.advance();
  for (int waits = 0; waits < 200 && state == StreamConnection::State::Connecting; ++waits) {
    WaitHandle handle = connection.waitHandle(false);
    waitUntilReady({&handle, 1}, 100);
    state = connection.advance();
  }
  return state;
}

TEST(SocketConnectionTest, ConnectsToLocalhostAndCarriesBytesBothWays) {
  LoopbackListener listener;
  std::unique_ptr<StreamConnection> connection = connectTcp("localhost", listener.service());
  // localhost may name ::1 first, where nothing listens; the next address is tried.
  ASSERT_EQ(settled(*connection), StreamConnection::State::Open) << connection->failure().words;
  int peer = listener.accept();
  ASSERT_GE(peer, 0);

  std::vector<std::uint8_t> sent{'!', 0xFF, 0};
  EXPECT_EQ(connection->write(sent).count, sent.size());
  std::vector<std::uint8_t> got(8);
  EXPECT_EQ(::read(peer, got.data(), got.size()), 3);
  got.resize(3);
  EXPECT_EQ(got, sent);

  std::vector<std::uint8_t> into(8);
  EXPECT_EQ(connection->read(into).count, 0u) << "nothing yet is no end";
  ASSERT_EQ(::write(peer, "!", 1), 1);
  WaitHandle handle = connection->waitHandle(false);
  EXPECT_TRUE(waitUntilReady({&handle, 1}, 5000));
  EXPECT_EQ(connection->read(into).count, 1u);

  ::close(peer);
  EXPECT_TRUE(waitUntilReady({&handle, 1}, 5000));
  StreamIo end = connection->read(into);
  EXPECT_TRUE(end.ended);
  EXPECT_EQ(end.error, 0);
}

TEST(SocketConnectionTest, StreamIsTunedForSingleByteAnswers) {
  LoopbackListener listener;
  std::unique_ptr<StreamConnection> connection = connectTcp("127.0.0.1", listener.service());
  ASSERT_EQ(settled(*connection), StreamConnection::State::Open);
  WaitHandle handle = connection->waitHandle(false);
  int value = 0;
  socklen_t length = sizeof value;
  ASSERT_EQ(::getsockopt(handle.fd, IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
  EXPECT_NE(value, 0);
  ASSERT_EQ(::getsockopt(handle.fd, SOL_SOCKET, SO_KEEPALIVE, &value, &length), 0);
  EXPECT_NE(value, 0);
}

TEST(SocketConnectionTest, RefusedConnectFailsWithItsErrno) {
  std::string service;
  {
    LoopbackListener gone;
    service = gone.service();
  }
  std::unique_ptr<StreamConnection> connection = connectTcp("127.0.0.1", service);
  ASSERT_EQ(settled(*connection), StreamConnection::State::Failed);
  EXPECT_EQ(connection->failure().systemError, ECONNREFUSED);
  WaitHandle handle = connection->waitHandle(false);
  EXPECT_TRUE(waitUntilReady({&handle, 1}, 5000))
      << "a failed connect must not put a wait to sleep";
}

TEST(SocketConnectionTest, UnknownHostFailsWithTheLookupsWords) {
  std::unique_ptr<StreamConnection> connection = connectTcp("no-such-host.invalid", "7000");
  ASSERT_EQ(settled(*connection), StreamConnection::State::Failed);
  EXPECT_FALSE(connection->failure().words.empty());
}

TEST(SocketConnectionTest, WakeMakesTheHandleReadyAndIsCancelled) {
  LoopbackListener listener;
  std::unique_ptr<StreamConnection> connection = connectTcp("127.0.0.1", listener.service());
  ASSERT_EQ(settled(*connection), StreamConnection::State::Open);
  connection->wakeAfter(0);
  WaitHandle handle = connection->waitHandle(false);
  EXPECT_TRUE(waitUntilReady({&handle, 1}, 5000));
  connection->wakeAfter(-1);
  handle = connection->waitHandle(false);
  EXPECT_FALSE(waitUntilReady({&handle, 1}, 0)) << "a cancelled wake must not keep it ready";
}

// A listener whose queue of connects not yet accepted is full drops every further SYN, so a
// connect to it never completes: the time limit ends it.
TEST(SocketConnectionTest, ConnectPastItsTimeLimitFails) {
  LoopbackListener listener(0);
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(filler, listener.address(), listener.addressLength()), 0);
  std::unique_ptr<StreamConnection> connection = connectTcp("127.0.0.1", listener.service(), 200);
  EXPECT_EQ(settled(*connection), StreamConnection::State::Failed);
  EXPECT_EQ(connection->failure().systemError, ETIMEDOUT);
  ::close(filler);
}

}  // namespace
}  // namespace kovran

namespace kovran {
namespace {

// What the peer sent last and was never read must not turn the close into a reset, which would
// drop what this end wrote just before it: the last commands to the line.
TEST(SocketConnectionTest, CloseWithUnreadInputStillDeliversWhatWasWritten) {
  LoopbackListener listener;
  std::unique_ptr<StreamConnection> connection = connectTcp("127.0.0.1", listener.service());
  ASSERT_EQ(settled(*connection), StreamConnection::State::Open);
  int peer = listener.accept();
  ASSERT_GE(peer, 0);
  ASSERT_EQ(::write(peer, "!!!", 3), 3);
  WaitHandle handle = connection->waitHandle(false);
  ASSERT_TRUE(waitUntilReady({&handle, 1}, 5000));
  std::vector<std::uint8_t> last{'o', 'f', 'f'};
  ASSERT_EQ(connection->write(last).count, last.size());
  connection.reset();

  std::string got;
  char buffer[16];
  ssize_t count;
  while ((count = ::read(peer, buffer, sizeof buffer)) > 0) got.append(buffer, count);
  EXPECT_EQ(count, 0) << "the close came as a reset: " << std::strerror(errno);
  EXPECT_EQ(got, "off");
  ::close(peer);
}

}  // namespace
}  // namespace kovran
