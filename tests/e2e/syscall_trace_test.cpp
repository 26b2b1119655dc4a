/*
 * Runs countCallsBetween over one fixed strace-style log and checks the counts, the elapsed
 * seconds and which marks were found, then how describe prints those counts. Both tests share the
 * log, so a call added between its marks changes the first test's totals.
 */
#include "syscall_trace.h"

#include <gtest/gtest.h>

namespace kovran::trace {
namespace {

// The first read and the close lie outside the marks, and the SIGWINCH and exit lines are no
// calls. The failed read still counts.
constexpr std::string_view kTrace =
    "41 1700000000.100000 read(0, \"x\", 1) = 1\n"
    "41 1700000000.200000 write(1, \"\\33[?25lSending file, press Esc to stop\\r\\n\", 39) = 39\n"
    "41 1700000000.200100 ppoll([{fd=4, events=POLLIN}], 2, NULL, [], 8) = 1 ([{fd=4, "
    "revents=POLLIN}])\n"
    "41 1700000000.200200 read(4, \"!!\", 2049) = 2\n"
    "41 1700000000.200300 pread64(3, \"ab\", 2, 0) = 2\n"
    "41 1700000000.200400 --- SIGWINCH {si_signo=SIGWINCH} ---\n"
    "41 1700000000.200500 write(4, \"ab\", 2) = 2\n"
    "41 1700000000.200600 read(4, 0x7ffd, 2049) = -1 EAGAIN (Resource temporarily unavailable)\n"
    "41 1700000000.450000 write(1, \"\\r\\nEnd of file reached\\r\\n\", 23) = 23\n"
    "41 1700000000.450100 close(3) = 0\n"
    "41 1700000000.500000 +++ exited with 0 +++\n";

// Neither mark's own write is counted: ppoll, two reads, pread64 and one write make 5, over 0.45 -
// 0.20 = 0.25 s. Divided by 2, read gives 1.00 and the others 0.50.
TEST(SyscallTrace, CountsTheCallsBetweenTheTwoMarksByName) {
  CallCounts calls = countCallsBetween(kTrace, "Sending file", "End of file reached");
  EXPECT_TRUE(calls.fromFound);
  EXPECT_TRUE(calls.toFound);
  EXPECT_EQ(calls.total, 5u);
  EXPECT_EQ(calls.of("read"), 2u);
  EXPECT_EQ(calls.of("ppoll"), 1u);
  EXPECT_EQ(calls.of("write"), 1u);
  EXPECT_EQ(calls.of("pread64"), 1u);
  EXPECT_EQ(calls.of("close"), 0u);
  EXPECT_NEAR(calls.seconds, 0.25, 1e-6);
  EXPECT_EQ(describe(calls, 2), "read 1.00, ppoll 0.50, pread64 0.50, write 0.50");
}

TEST(SyscallTrace, TellsWhichMarkWasNeverWritten) {
  struct Case {
    std::string_view from;
    std::string_view to;
    bool fromFound;
    bool toFound;
  };
  // An end mark counts only after a found start, so the second case expects false twice although
  // its end text is in the log. The third start text is there too, but in a read, not a write.
  for (const Case& c : {Case{"Sending file", "never printed", true, false},
                        Case{"never printed", "End of file reached", false, false},
                        Case{"!!", "End of file reached", false, false}}) {
    SCOPED_TRACE(c.from);
    CallCounts calls = countCallsBetween(kTrace, c.from, c.to);
    EXPECT_EQ(calls.fromFound, c.fromFound);
    EXPECT_EQ(calls.toFound, c.toFound);
  }
}

}  // namespace
}  // namespace kovran::trace
