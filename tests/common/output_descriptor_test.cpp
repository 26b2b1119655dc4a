#include "common/output_descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

namespace kovran {
namespace {

// The descriptor written, and where the bytes come out again.
struct Ends {
  int writeFd = -1;
  int readFd = -1;
};

Ends pipeEnds() {
  int ends[2];
  if (::pipe(ends) != 0) return {};
  return {ends[1], ends[0]};
}

Ends ptyEnds() {
  int controller = -1;
  int terminal = -1;
  if (::openpty(&controller, &terminal, nullptr, nullptr, nullptr) != 0) return {};
  termios raw{};
  ::tcgetattr(terminal, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(terminal, TCSANOW, &raw);
  return {terminal, controller};
}

Ends fileEnds() {
  char path[] = "/tmp/kovran-output-XXXXXX";
  int fd = ::mkstemp(path);
  ::unlink(path);
  return {fd, ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY)};
}

std::string readBytes(int fd, std::size_t count) {
  std::string got;
  char buffer[4096];
  while (got.size() < count) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// More than a pipe or a terminal holds, so that the writer runs out of room and waits; the
// descriptor the shell shares must come out as blocking as it went in.
TEST(OutputDescriptor, WritesEverythingInOrderAndLeavesTheSharedDescriptorBlocking) {
  struct Case {
    const char* name;
    std::function<Ends()> open;
    bool readWhileWriting;
  };
  const Case cases[] = {
      {"pipe", pipeEnds, true}, {"terminal", ptyEnds, true}, {"file", fileEnds, false}};
  std::string text;
  for (int line = 0; text.size() < 300'000; ++line) text += std::to_string(line) + " marks\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ends ends = c.open();
    ASSERT_GE(ends.writeFd, 0);
    ASSERT_GE(ends.readFd, 0);
    std::string got;
    std::thread reader;
    if (c.readWhileWriting) reader = std::thread([&] { got = readBytes(ends.readFd, text.size()); });
    {
      OutputDescriptor output(ends.writeFd);
      output.writeAll(text);
    }
    EXPECT_EQ(::fcntl(ends.writeFd, F_GETFL) & O_NONBLOCK, 0);
    ::close(ends.writeFd);  // a reader still waiting for lost bytes ends here
    if (reader.joinable()) reader.join();
    if (!c.readWhileWriting) got = readBytes(ends.readFd, text.size());
    EXPECT_TRUE(got == text) << got.size() << " of " << text.size() << " bytes";
    ::close(ends.readFd);
  }
}

}  // namespace
}  // namespace kovran
