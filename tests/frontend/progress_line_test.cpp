/*
 * Checks the one-line progress display: its figures, and how it shrinks to fit a terminal. Tables
 * of cases pair a snapshot, and for some a width, with the exact text wanted; a sweep over many
 * widths then checks the general rule that figures are dropped whole and never cut. The line stays
 * at least one column short of the width given, and a width of 0 or none sets no limit.
 */
#include "frontend/batch/progress_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace kovran {
namespace {

struct LineCase {
  // Written in the order file, bytes sent, size and elapsed milliseconds.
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

// The rate leaves out the first byte: 20479 bytes in 21332 ms make 960 B/s. The remaining 45056
// bytes at that rate take 46.9 s, shown as 0:47. The final line names the total only when fewer
// bytes than that were sent.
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

// 42 characters long. The rate is 9 bytes in 900 ms, and the 90 bytes left take 9 seconds.
const Text kTail = ": 10 of 100 bytes (10%), 10 B/s, 0:09 left";

TEST_P(ProgressLineWidths, FitOneRowLessAColumnCuttingTheNameFromTheLeft) {
  const WidthCase& c = GetParam();
  EXPECT_EQ(progressLine({c.file, 10, 100, 900}, c.columns), c.expected);
}

// The 22-character name and the tail make 64, which fits 65 columns. At 64 only 21 remain for the
// name: three dots and its last 18 characters. In the UTF-8 case, 8 bytes of room leave 5 after
// the dots; the fifth from the end lies inside a character, so only ".bin" is kept. An escaped
// control is likewise dropped whole.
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
        // Too narrow for the rate beside a few characters of the name: the rate goes first.
        WidthCase{"images/firmware-v2.bin", 46, "...e-v2.bin: 10 of 100 bytes (10%), 0:09 left"},
        WidthCase{"a", 7, "10%"},
        // Too narrow for the percent: nothing rather than a cut number.
        WidthCase{"a", 3, ""}));

// 205 characters, too long even for the 200-column case.
const Text kLongName = "/srv/images/" + Text(180, 'x') + "/board-fw.bin";
// The file name is left empty for each test to fill in; the other figures give 31%, 960 B/s and
// 0:47 left.
const ProgressSnapshot kHalfway{"", 20480, 65536, 21332};

struct TerminalCase {
  Text file;
  std::size_t columns;
  Text expected;
};

class ProgressLineTerminals : public ::testing::TestWithParam<TerminalCase> {};

TEST_P(ProgressLineTerminals, KeepThePercentAndTimeLeftLongest) {
  const TerminalCase& c = GetParam();
  ProgressSnapshot progress = kHalfway;
  progress.file = c.file;
  EXPECT_EQ(progressLine(progress, c.columns), c.expected);
}

// As the width shrinks the rate goes first, then the byte count, the name and at last the time
// left. "31%, 0:47 left" has 14 characters, so it needs 15 columns and at 14 only the percent
// remains.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressLineTerminals,
    ::testing::Values(
        TerminalCase{"FW.BIN", 200, "FW.BIN: 20480 of 65536 bytes (31%), 960 B/s, 0:47 left"},
        TerminalCase{"FW.BIN", 80, "FW.BIN: 20480 of 65536 bytes (31%), 960 B/s, 0:47 left"},
        TerminalCase{"FW.BIN", 46, "FW.BIN: 20480 of 65536 bytes (31%), 0:47 left"},
        TerminalCase{"FW.BIN", 40, "FW.BIN: 31%, 0:47 left"},
        TerminalCase{"FW.BIN", 20, "31%, 0:47 left"},
        TerminalCase{kLongName, 200,
                     "..." + Text(135, 'x') + "/board-fw.bin: 20480 of 65536 bytes (31%), 960 B/s, "
                     "0:47 left"},
        TerminalCase{kLongName, 80,
                     "..." + Text(15, 'x') + "/board-fw.bin: 20480 of 65536 bytes (31%), 960 B/s, "
                     "0:47 left"},
        TerminalCase{kLongName, 40, "..." + Text(7, 'x') + "/board-fw.bin: 31%, 0:47 left"},
        TerminalCase{kLongName, 20, "31%, 0:47 left"},
        TerminalCase{"FW.BIN", 15, "31%, 0:47 left"},
        TerminalCase{"FW.BIN", 14, "31%"}));

// Of unknown size, the byte count is the one figure and stays longest.
TEST(ProgressLineOfUnknownSize, KeepsTheByteCountLongest) {
  ProgressSnapshot progress{"cpuinfo", 1143, 0, 1000};
  EXPECT_EQ(progressLine(progress, 40), "cpuinfo: 1143 bytes sent, 1142 B/s");
  EXPECT_EQ(progressLine(progress, 30), "cpuinfo: 1143 bytes sent");
  // The count alone has 15 characters and so needs 16 columns; at 15 the line is empty rather than
  // cut.
  EXPECT_EQ(progressLine(progress, 20), "1143 bytes sent");
  EXPECT_EQ(progressLine(progress, 15), "");
}

std::vector<Text> figuresOfLine(const Text& line) {
  // The last colon followed by a space ends the name. The colon in a time such as 0:47 has no
  // space after it and is not mistaken for it. A line without a name is all figures.
  std::size_t start = line.rfind(": ");
  Text figures = start == Text::npos ? line : line.substr(start + 2);
  std::vector<Text> pieces;
  // The last piece sets comma to the end, so at passes the size and the loop stops. An empty line
  // would yield one empty piece.
  for (std::size_t at = 0; at <= figures.size();) {
    std::size_t comma = figures.find(", ", at);
    if (comma == Text::npos) comma = figures.size();
    pieces.push_back(figures.substr(at, comma - at));
    at = comma + 2;
  }
  return pieces;
}

// At every width, each figure shown is whole and the percent is the last to go.
TEST(ProgressLineAtEveryWidth, ShowsOnlyWholeFiguresInOneRowLessAColumn) {
  // "31%" is listed by itself too, because it stands alone once the byte count has been dropped.
  const std::vector<Text> whole = {"20480 of 65536 bytes (31%)", "960 B/s", "0:47 left", "31%"};
  for (const Text& file : {Text("FW.BIN"), kLongName}) {
    ProgressSnapshot progress = kHalfway;
    progress.file = file;
    // The long name with every figure takes 205 + 48 = 253 characters, so the sweep runs past the
    // width where nothing is cut.
    for (std::size_t columns = 1; columns <= 260; ++columns) {
      Text line = progressLine(progress, columns);
      SCOPED_TRACE(std::to_string(columns) + " columns: " + line);
      EXPECT_LT(line.size(), columns);
      // "31%" plus the spare column needs four.
      if (columns >= 4) {
        EXPECT_NE(line.find("31%"), Text::npos);
      }
      if (line.empty()) continue;
      for (const Text& piece : figuresOfLine(line)) {
        EXPECT_NE(std::find(whole.begin(), whole.end(), piece), whole.end()) << piece;
      }
    }
  }
}

TEST(ClockTime, SwitchesToHoursFromAnHourOn) {
  EXPECT_EQ(clockTime(0), "0:00");
  EXPECT_EQ(clockTime(59), "0:59");
  // The last second without an hours field. Minutes are unpadded below an hour but take two digits
  // after it, as in 10:01:01.
  EXPECT_EQ(clockTime(3599), "59:59");
  EXPECT_EQ(clockTime(3600), "1:00:00");
  EXPECT_EQ(clockTime(36000 + 61), "10:01:01");
}

}  // namespace
}  // namespace kovran
