/*
 * Checks how LinePace estimates, from the line settings and the times bytes were taken, how many
 * of them the serial line has not carried yet. Times are passed in as milliseconds, so no clock is
 * needed.
 */
#include "serial/network/line_pace.h"

#include <gtest/gtest.h>

namespace kovran {
namespace {

PortSettings lineAt(std::uint32_t speed, std::uint8_t dataBits, Parity parity) {
  PortSettings settings;
  settings.speed = speed;
  settings.dataBits = dataBits;
  settings.parity = parity;
  return settings;
}

// A byte counts until its last bit is out. At 9600 8N1 it takes 10 bits, about 1.04 ms, so at 1 ms
// all three still count and at 3 ms only the third.
TEST(LinePaceTest, BytesTakenAreCarriedAtTheLinesPace) {
  struct Case {
    const char* what;
    PortSettings line;
    std::int64_t atMs;
    std::size_t notCarried;
  };
  // 3 bytes at 9600 8N1 take 3.125 ms; at 300 7E1, 100 ms.
  const Case cases[] = {
      {"at once", lineAt(9600, 8, Parity::None), 0, 3},
      {"a byte's worth later, still under way", lineAt(9600, 8, Parity::None), 1, 3},
      {"the last one under way", lineAt(9600, 8, Parity::None), 3, 1},
      {"all carried", lineAt(9600, 8, Parity::None), 4, 0},
      {"slow line", lineAt(300, 7, Parity::Even), 50, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LinePace pace;
    pace.setLine(c.line);
    pace.taken(3, 0);
    EXPECT_EQ(pace.notCarried(c.atMs), c.notCarried);
  }
}

// Ten bytes take about 10.42 ms, rounded up to 11. The third batch queues behind the second: 20
// bytes from 1000 end at about 1020.8, so none are left at 1021.
TEST(LinePaceTest, BytesTakenAfterTheLineWentIdleStartThenAndQueueBehindEachOther) {
  LinePace pace;
  pace.setLine(lineAt(9600, 8, Parity::None));
  pace.taken(10, 0);
  pace.taken(10, 1000);  // the line was idle since about 10 ms
  EXPECT_EQ(pace.notCarried(1000), 10u);
  EXPECT_EQ(pace.msUntilCarried(1000), 11);
  pace.taken(10, 1001);
  EXPECT_EQ(pace.notCarried(1001), 20u);
  EXPECT_EQ(pace.notCarried(1021), 0u);
}

}  // namespace
}  // namespace kovran
