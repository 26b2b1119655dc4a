#include "frontend/progress_line.h"

#include <gtest/gtest.h>

namespace kovran {
namespace {

struct LineCase {
  ProgressSnapshot progress;
  const char* progressText;
  const char* finalText;
};

class ProgressLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(ProgressLines, ShowBytesRateAndTimeLeft) {
  const LineCase& c = GetParam();
  EXPECT_EQ(progressLine(c.progress), c.progressText);
  EXPECT_EQ(finalLine(c.progress), c.finalText);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressLines,
    ::testing::Values(
        LineCase{{"FW.BIN", 0, 65536, 0}, "FW.BIN: 0 of 65536 bytes (0%)",
                 "FW.BIN: 0 of 65536 bytes sent"},
        LineCase{{"FW.BIN", 20480, 65536, 21333}, "FW.BIN: 20480 of 65536 bytes (31%), 960 B/s, 0:47 left",
                 "FW.BIN: 20480 of 65536 bytes sent"},
        LineCase{{"a", 960, 960 * 4000, 1000}, "a: 960 of 3840000 bytes (0%), 960 B/s, 1:06:39 left",
                 "a: 960 of 3840000 bytes sent"},
        LineCase{{"a", 100, 100, 1000}, "a: 100 of 100 bytes (100%), 100 B/s, 0:00 left",
                 "a: 100 bytes sent"},
        LineCase{{"empty", 0, 0, 5}, "empty: 0 of 0 bytes (100%)", "empty: 0 bytes sent"},
        // Too little time to measure a rate: no rate and no estimate.
        LineCase{{"a", 1, 1000, 2000}, "a: 1 of 1000 bytes (0%), 0 B/s",
                 "a: 1 of 1000 bytes sent"}));

TEST(ClockTime, SwitchesToHoursFromAnHourOn) {
  EXPECT_EQ(clockTime(0), "0:00");
  EXPECT_EQ(clockTime(59), "0:59");
  EXPECT_EQ(clockTime(3599), "59:59");
  EXPECT_EQ(clockTime(3600), "1:00:00");
  EXPECT_EQ(clockTime(36000 + 61), "10:01:01");
}

}  // namespace
}  // namespace kovran
