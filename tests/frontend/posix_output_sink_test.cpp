/*
 * Checks DescriptorSink on real pipes and a real pseudo-terminal: it must take nothing when there
 * is no room, leave the descriptor in blocking mode, and wait only as long as its patience in
 * milliseconds. Each test brings its descriptor into one state, full, empty, without a reader or
 * paused, and then compares what writeSome and waitForRoom return.
 */
#include "frontend/batch/posix_output_sink.h"

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>

namespace kovran {
namespace {

// Owns both ends. A test that closes one itself must set it to -1, or the destructor would close
// that number a second time.
struct Pipe {
  Pipe() { EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int end : ends) {
      if (end >= 0) close(end);
    }
  }
  int ends[2] = {-1, -1};
};

// Non-blocking mode is on just for the filling, so that the write into a full pipe fails and ends
// the loop instead of hanging. The old flags are put back because the tests check for blocking
// mode afterwards.
void fill(int fd) {
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  Text chunk(4096, 'x');
  while (write(fd, chunk.data(), chunk.size()) > 0) {
  }
  fcntl(fd, F_SETFL, flags);
}

bool blocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0; }

// The shared descriptor must stay as others use it: a shell or a pipeline shares it.
TEST(DescriptorSink, AFullPipeTakesNothingWithoutBlockingAndStaysBlockingForOthers) {
  Pipe pipe;
  fill(pipe.ends[1]);
  DescriptorSink sink(pipe.ends[1], 50);
  EXPECT_EQ(sink.writeSome("progress"), 0u);
  EXPECT_TRUE(blocking(pipe.ends[1]));
  EXPECT_FALSE(sink.waitForRoom());
  EXPECT_FALSE(sink.waitForRoom()) << "the patience is shared by every wait";
  char drained[65536];
  ASSERT_GT(read(pipe.ends[0], drained, sizeof drained), 0);
  // Spent patience limits waiting, not writing: once the reader has drained the pipe, all 5 bytes
  // go through.
  EXPECT_EQ(sink.writeSome("line\n"), 5u);
}

TEST(DescriptorSink, WaitsForRoomThatComes) {
  Pipe pipe;
  DescriptorSink sink(pipe.ends[1], 5000);
  EXPECT_TRUE(sink.waitForRoom());
  EXPECT_EQ(sink.writeSome("line\n"), 5u);
  char got[8] = {};
  EXPECT_EQ(read(pipe.ends[0], got, sizeof got), 5);
}

TEST(DescriptorSink, AReaderGoneLosesTheOutputWithoutASignal) {
  // Without this the write to a pipe with no reader would kill the test process. Ignored, it fails
  // with EPIPE, and the sink reports all 4 bytes as taken, so a caller has nothing left over to
  // try again.
  std::signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  close(pipe.ends[0]);
  pipe.ends[0] = -1;
  DescriptorSink sink(pipe.ends[1], 50);
  EXPECT_EQ(sink.writeSome("lost"), 4u);
}

// Ctrl-S on a terminal with IXON stops its output until Ctrl-Q.
TEST(DescriptorSink, ATerminalPausedWithCtrlSTakesNothingUntilItGoesOn) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios settings{};
  tcgetattr(slave, &settings);
  settings.c_iflag |= IXON;
  tcsetattr(slave, TCSANOW, &settings);
  DescriptorSink sink(slave, 50);
  ASSERT_EQ(write(master, "\x13", 1), 1);
  // The line discipline takes the key in on its own work queue: until then there is room.
  pollfd room{slave, POLLOUT, 0};
  // Looks up to 100 times, 10 ms apart, so about a second at most, until the terminal stops
  // reporting room.
  for (int tries = 0; tries < 100 && poll(&room, 1, 0) == 1; ++tries) poll(nullptr, 0, 10);
  EXPECT_EQ(sink.writeSome("progress"), 0u);
  EXPECT_TRUE(blocking(slave));
  ASSERT_EQ(write(master, "\x11", 1), 1);
  EXPECT_TRUE(sink.waitForRoom());
  EXPECT_EQ(sink.writeSome("progress"), 8u);
  close(master);
  close(slave);
}

}  // namespace
}  // namespace kovran
