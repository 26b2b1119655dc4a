/*
 * Exercises the connection made by connectTcp against a real listener on the loopback address,
 * from connecting to closing. A test drives the connection from a single thread: advance moves the
 * connect forward, waitHandle gives something to sleep on in between, and read and write are used
 * once the state is Open. The accepted descriptor plays the remote peer, so bytes, the end of the
 * stream and a reset can be observed from the other side.
 */
#include "serial/socket_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace kovran {
namespace {

// A loopback listener on a free port.
class Listener {
 public:
  // The port is left at 0 so the kernel picks a free one, and getsockname then reads back which.
  // Since the kernel completes connects for a listening socket by itself, a test can reach Open
  // before it calls accept.
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof where;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&where), length), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&where), &length);
    port_ = ntohs(where.sin_port);
  }
  ~Listener() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the descriptor as gone, so the destructor can't close the same number again after it
    // has been reused.
    fd_ = -1;
  }
  int accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
  std::string service() const { return std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

// Sleeps on the connection's own handle, as the transfer does, until the connect is decided.
StreamConnection::State settled(StreamConnection& connection) {
  StreamConnection::State state = connection.advance();
  // Gives up after 200 waits of at most 100 ms, about 20 seconds, and then returns Connecting,
  // which fails the caller's check. A wait that times out is harmless because advance decides the
  // state.
  for (int waits = 0; waits < 200 && state == StreamConnection::State::Connecting; ++waits) {
    WaitHandle handle = connection.waitHandle(false);
    waitUntilReady({&handle, 1}, 100);
    state = connection.advance();
  }
  return state;
}

TEST(SocketConnectionTest, ConnectsToLocalhostAndCarriesBytesBothWays) {
  Listener listener;
  std::unique_ptr<StreamConnection> connection = connectTcp("localhost", listener.service());
  // localhost may name ::1 first, where nothing listens; the next address is tried.
  ASSERT_EQ(settled(*connection), StreamConnection::State::Open) << connection->failure().words;
  int peer = listener.accept();
  ASSERT_GE(peer, 0);

  std::vector<std::uint8_t> sent{'!', 0xFF, 0};
  EXPECT_EQ(connection->write(sent).count, sent.size());
  // Larger than the three bytes expected, so surplus bytes would show; 0xFF and 0 must pass like
  // other values.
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
  // A count of 0 alone also means that nothing has arrived yet, so an orderly end is told by the
  // ended flag, with no error set.
  EXPECT_TRUE(end.ended);
  EXPECT_EQ(end.error, 0);
}

TEST(SocketConnectionTest, StreamIsTunedForSingleByteAnswers) {
  Listener listener;
  std::unique_ptr<StreamConnection> connection = connectTcp("127.0.0.1", listener.service());
  ASSERT_EQ(settled(*connection), StreamConnection::State::Open);
  WaitHandle handle = connection->waitHandle(false);
  int value = 0;
  socklen_t length = sizeof value;
  // TCP_NODELAY stops the kernel from holding a small write back until earlier data is
  // acknowledged. The call succeeds only if the handle is the socket itself.
  ASSERT_EQ(::getsockopt(handle.fd, IPPROTO_TCP, TCP_NODELAY, &value, &length), 0);
  EXPECT_NE(value, 0);
  ASSERT_EQ(::getsockopt(handle.fd, SOL_SOCKET, SO_KEEPALIVE, &value, &length), 0);
  EXPECT_NE(value, 0);
}

TEST(SocketConnectionTest, RefusedConnectFailsWithItsErrno) {
  std::string service;
  {
    // Binding and then closing yields a port number on which nothing listens, so the connect is
    // refused at once.
    Listener gone;
    service = gone.service();
  }
  std::unique_ptr<StreamConnection> connection = connectTcp("127.0.0.1", service);
  ASSERT_EQ(settled(*connection), StreamConnection::State::Failed);
  EXPECT_EQ(connection->failure().systemError, ECONNREFUSED);
}

TEST(SocketConnectionTest, UnknownHostFailsWithTheLookupsWords) {
  // The .invalid domain is reserved and never resolves, so the lookup itself fails.
  std::unique_ptr<StreamConnection> connection = connectTcp("no-such-host.invalid", "7000");
  ASSERT_EQ(settled(*connection), StreamConnection::State::Failed);
  EXPECT_FALSE(connection->failure().words.empty());
}

TEST(SocketConnectionTest, WakeMakesTheHandleReadyAndIsCancelled) {
  Listener listener;
  std::unique_ptr<StreamConnection> connection = connectTcp("127.0.0.1", listener.service());
  ASSERT_EQ(settled(*connection), StreamConnection::State::Open);
  connection->wakeAfter(0);
  WaitHandle handle = connection->waitHandle(false);
  EXPECT_TRUE(waitUntilReady({&handle, 1}, 5000));
  connection->wakeAfter(-1);
  // The handle is fetched again after the cancel, and a timeout of 0 checks its state without
  // sleeping.
  handle = connection->waitHandle(false);
  EXPECT_FALSE(waitUntilReady({&handle, 1}, 0)) << "a cancelled wake must not keep it ready";
}

// A connect time limit of 0 has passed before anything can answer; the connect fails as a
// connect past its deadline does, without any wait for real time.
TEST(SocketConnectionTest, ConnectPastItsTimeLimitFails) {
  Listener listener;
  std::unique_ptr<StreamConnection> connection =
      connectTcp("no-such-host.invalid", listener.service(), 0);
  WaitHandle handle = connection->waitHandle(false);
  waitUntilReady({&handle, 1}, 5000);
  ASSERT_EQ(connection->advance(), StreamConnection::State::Failed);
  EXPECT_EQ(connection->failure().systemError, ETIMEDOUT);
}

}  // namespace
}  // namespace kovran

namespace kovran {
namespace {

// What the peer sent last and was never read must not turn the close into a reset, which would
// drop what this end wrote just before it: the last commands to the line.
TEST(SocketConnectionTest, CloseWithUnreadInputStillDeliversWhatWasWritten) {
  Listener listener;
  std::unique_ptr<StreamConnection> connection = connectTcp("127.0.0.1", listener.service());
  ASSERT_EQ(settled(*connection), StreamConnection::State::Open);
  int peer = listener.accept();
  ASSERT_GE(peer, 0);
  ASSERT_EQ(::write(peer, "!!!", 3), 3);
  WaitHandle handle = connection->waitHandle(false);
  // The peer's bytes must have arrived before the close; otherwise there would be no unread input
  // and the case would not be tested.
  ASSERT_TRUE(waitUntilReady({&handle, 1}, 5000));
  std::vector<std::uint8_t> last{'o', 'f', 'f'};
  ASSERT_EQ(connection->write(last).count, last.size());
  // Destroying the connection closes it, with "!!!" still unread and "off" only just written.
  connection.reset();

  std::string got;
  char buffer[16];
  ssize_t count;
  while ((count = ::read(peer, buffer, sizeof buffer)) > 0) got.append(buffer, count);
  // read gives 0 at an orderly end and -1 after a reset, so the value that ended the loop tells
  // the two apart.
  EXPECT_EQ(count, 0) << "the close came as a reset: " << std::strerror(errno);
  EXPECT_EQ(got, "off");
  ::close(peer);
}

}  // namespace
}  // namespace kovran
