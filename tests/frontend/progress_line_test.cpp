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
        LineCase{{"FW.BIN", 20480, 65536, 21332}, "FW.BIN: 20480 of 65536 bytes (31%), 960 B/s, 0:47 left",
                 "FW.BIN: 20480 of 65536 bytes sent"},
        LineCase{{"a", 961, 960 * 4000, 1000}, "a: 961 of 3840000 bytes (0%), 960 B/s, 1:06:39 left",
                 "a: 961 of 3840000 bytes sent"},
        LineCase{{"a", 100, 100, 990}, "a: 100 of 100 bytes (100%), 100 B/s, 0:00 left",
                 "a: 100 bytes sent"},
        // A size of 0 is unknown, as for files under /proc: no total, percent or time left.
        LineCase{{"empty", 0, 0, 5}, "empty: 0 bytes sent", "empty: 0 bytes sent"},
        LineCase{{"cpuinfo", 1143, 0, 1000}, "cpuinfo: 1143 bytes sent, 1142 B/s",
                 "cpuinfo: 1143 bytes sent"},
        // One byte alone measures no rate: no estimate.
        LineCase{{"a", 1, 1000, 2000}, "a: 1 of 1000 bytes (0%), 0 B/s",
                 "a: 1 of 1000 bytes sent"}));

struct WidthCase {
  Text file;
  std::size_t columns;
  Text expected;
};

class ProgressLineWidths : public ::testing::TestWithParam<WidthCase> {};

const Text kTail = ": 10 of 100 bytes (10%), 10 B/s, 0:09 left";

TEST_P(ProgressLineWidths, FitOneRowLessAColumnCuttingTheNameFromTheLeft) {
  const WidthCase& c = GetParam();
  EXPECT_EQ(progressLine({c.file, 10, 100, 900}, c.columns), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressLineWidths,
    ::testing::Values(
        WidthCase{"images/firmware-v2.bin", 0, "images/firmware-v2.bin" + kTail},
        WidthCase{"images/firmware-v2.bin", 65, "images/firmware-v2.bin" + kTail},
        WidthCase{"images/firmware-v2.bin", 64, "...es/firmware-v2.bin" + kTail},
        // A long path on an 80-column terminal.
        WidthCase{"/srv/" + Text(100, 'x') + "/fw-image.bin", 80,
                  "..." + Text(21, 'x') + "/fw-image.bin" + kTail},
        // The cut never starts inside a character of a UTF-8 name.
        WidthCase{"\u00e9\u00e9\u00e9\u00e9.bin", 51, "....bin" + kTail},
        // A control counts at the width it is shown with, escaped.
        WidthCase{"\x1b[2Jfirmware.bin", 62, "\\x1b[2Jfirmware.bin" + kTail},
        WidthCase{"\x1b[2Jfirmware.bin", 61, "...[2Jfirmware.bin" + kTail},
        // Too narrow for the figures and a piece of the name: the line is cut at the end.
        WidthCase{"images/firmware-v2.bin", 46, "images/firmware-v2.bin: 10 of 100 bytes (10%)"},
        WidthCase{"a", 2, "a"}));

TEST(ClockTime, SwitchesToHoursFromAnHourOn) {
  EXPECT_EQ(clockTime(0), "0:00");
  EXPECT_EQ(clockTime(59), "0:59");
  EXPECT_EQ(clockTime(3599), "59:59");
  EXPECT_EQ(clockTime(3600), "1:00:00");
  EXPECT_EQ(clockTime(36000 + 61), "10:01:01");
}

}  // namespace
}  // namespace kovran
