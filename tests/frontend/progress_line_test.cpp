#include "frontend/batch/progress_line.h"

#include "frontend/batch/text_width.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace kovran {
namespace {

ProgressSnapshot progressOf(Text file, std::uint64_t sent, std::uint64_t total,
                            std::int64_t elapsedMs) {
  ProgressSnapshot progress;
  progress.file = std::move(file);
  progress.sent = sent;
  progress.total = total;
  progress.elapsedMs = elapsedMs;
  return progress;
}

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

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressLines,
    ::testing::Values(
        LineCase{progressOf("FW.BIN", 0, 65536, 0), "FW.BIN: 0 of 65536 bytes (0%)",
                 "FW.BIN: 0 of 65536 bytes sent"},
        LineCase{progressOf("FW.BIN", 20480, 65536, 21332), "FW.BIN: 20480 of 65536 bytes (31%), 960 B/s, 0:47 left",
                 "FW.BIN: 20480 of 65536 bytes sent in 0:21, 960 B/s"},
        LineCase{progressOf("a", 961, 960 * 4000, 1000), "a: 961 of 3840000 bytes (0%), 960 B/s, 1:06:39 left",
                 "a: 961 of 3840000 bytes sent in 0:01, 960 B/s"},
        LineCase{progressOf("a", 100, 100, 990), "a: 100 of 100 bytes (100%), 100 B/s, 0:00 left",
                 "a: 100 bytes sent in 0:00, 100 B/s"},
        // A size of 0 is unknown, as for files under /proc: no total, percent or time left.
        LineCase{progressOf("empty", 0, 0, 5), "empty: 0 bytes sent", "empty: 0 bytes sent"},
        LineCase{progressOf("cpuinfo", 1143, 0, 1000), "cpuinfo: 1143 bytes sent, 1142 B/s",
                 "cpuinfo: 1143 bytes sent in 0:01, 1142 B/s"},
        // One byte alone measures no rate: no estimate.
        LineCase{progressOf("a", 1, 1000, 2000), "a: 1 of 1000 bytes (0%), 0 B/s",
                 "a: 1 of 1000 bytes sent in 0:02, 0 B/s"}));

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
  EXPECT_EQ(progressLine(progressOf(c.file, 10, 100, 900), c.columns), c.expected);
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
        // A UTF-8 name counts in columns, and the cut never starts inside a character.
        WidthCase{"\u00e9\u00e9\u00e9\u00e9.bin", 51, "\u00e9\u00e9\u00e9\u00e9.bin" + kTail},
        WidthCase{"\u00e9\u00e9\u00e9\u00e9.bin", 50, "....bin" + kTail},
        // Wide characters take two columns each.
        WidthCase{"\u56fa\u4ef6.bin", 51, "\u56fa\u4ef6.bin" + kTail},
        WidthCase{"\u56fa\u4ef6.bin", 50, "....bin" + kTail},
        // A control counts at the width it is shown with, escaped.
        WidthCase{"\x1b[2Jfirmware.bin", 62, "\\x1b[2Jfirmware.bin" + kTail},
        WidthCase{"\x1b[2Jfirmware.bin", 61, "...[2Jfirmware.bin" + kTail},
        // Too narrow for the rate beside a few characters of the name: the rate goes first.
        WidthCase{"images/firmware-v2.bin", 46, "...e-v2.bin: 10 of 100 bytes (10%), 0:09 left"},
        WidthCase{"a", 7, "10%"},
        // Too narrow for the percent: nothing rather than a cut number.
        WidthCase{"a", 3, ""}));

const Text kLongName = "/srv/images/" + Text(180, 'x') + "/board-fw.bin";
// 31% of 20 cells: six full, and a quarter of the seventh.
const Text kBar31 = "\u2595\u2588\u2588\u2588\u2588\u2588\u2588\u258e" + Text(13, ' ') + "\u258f";
const ProgressSnapshot kHalfway = progressOf("", 20480, 65536, 21332);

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

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressLineTerminals,
    ::testing::Values(
        // Wide enough for every figure beside a bar.
        TerminalCase{"FW.BIN", 200, "FW.BIN " + kBar31 + " 31%  20480 of 65536 bytes  960 B/s  0:47 left"},
        TerminalCase{"FW.BIN", 76, "FW.BIN " + kBar31 + " 31%  20480 of 65536 bytes  960 B/s  0:47 left"},
        TerminalCase{"FW.BIN", 75, "FW.BIN: 20480 of 65536 bytes (31%), 960 B/s, 0:47 left"},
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
  ProgressSnapshot progress = progressOf("cpuinfo", 1143, 0, 1000);
  EXPECT_EQ(progressLine(progress, 40), "cpuinfo: 1143 bytes sent, 1142 B/s");
  EXPECT_EQ(progressLine(progress, 30), "cpuinfo: 1143 bytes sent");
  EXPECT_EQ(progressLine(progress, 20), "1143 bytes sent");
  EXPECT_EQ(progressLine(progress, 15), "");
}

// The figures of a plain line, after "name: " and apart by ", ", or of a bar line, after the
// bar and apart by two spaces.
std::vector<Text> figuresOfLine(const Text& line) {
  const Text barEnd = "\u258f ";
  std::size_t bar = line.find(barEnd);
  std::size_t start = bar != Text::npos ? bar + barEnd.size() : line.rfind(": ");
  Text figures = start == Text::npos ? line : line.substr(bar != Text::npos ? start : start + 2);
  Text separator = bar != Text::npos ? "  " : ", ";
  std::vector<Text> pieces;
  for (std::size_t at = 0; at <= figures.size();) {
    std::size_t next = figures.find(separator, at);
    if (next == Text::npos) next = figures.size();
    pieces.push_back(figures.substr(at, next - at));
    at = next + separator.size();
  }
  return pieces;
}

// At every width, each figure shown is whole and the percent is the last to go.
TEST(ProgressLineAtEveryWidth, ShowsOnlyWholeFiguresInOneRowLessAColumn) {
  const std::vector<Text> whole = {"20480 of 65536 bytes (31%)", "20480 of 65536 bytes",
                                   "960 B/s", "0:47 left", "31%"};
  for (const Text& file : {Text("FW.BIN"), kLongName}) {
    ProgressSnapshot progress = kHalfway;
    progress.file = file;
    for (std::size_t columns = 1; columns <= 260; ++columns) {
      Text line = progressLine(progress, columns);
      SCOPED_TRACE(std::to_string(columns) + " columns: " + line);
      EXPECT_LT(columnsOf(line), columns);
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

// A stall shows: the wait for the first request counts, and a pause shows for how long with
// the time left unknown, in the plain line and beside the bar alike.
TEST(ProgressLineOfAStall, SaysWhatItWaitsForAndForHowLong) {
  ProgressSnapshot waiting = progressOf("fw.bin", 0, 5000, 0);
  waiting.phase = ProgressPhase::WaitingForFirstRequest;
  waiting.phaseMs = 12'400;
  ProgressSnapshot paused = progressOf("fw.bin", 2600, 5000, 9000);
  paused.recentRate = 0;
  paused.phase = ProgressPhase::Paused;
  paused.phaseMs = 5'000;
  struct Case {
    const ProgressSnapshot& progress;
    std::size_t columns;
    Text expected;
  };
  for (const Case& c : {
           Case{waiting, 0, "fw.bin: waiting for the first request, 0:12"},
           Case{waiting, 40, "waiting for the first request, 0:12"},
           Case{waiting, 20, "waiting, 0:12"},
           Case{waiting, 10, "0:12"},
           Case{paused, 0, "fw.bin: 2600 of 5000 bytes (52%), 0 B/s, paused 0:05, --:-- left"},
           Case{paused, 60, "fw.bin: 2600 of 5000 bytes (52%), paused 0:05, --:-- left"},
           Case{paused, 30, "fw.bin: 52%, --:-- left"},
           Case{paused, 100,
                "fw.bin \u2595\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u258d" +
                    Text(9, ' ') + "\u258f 52%  2600 of 5000 bytes  0 B/s  paused 0:05  --:-- left"},
       }) {
    EXPECT_EQ(progressLine(c.progress, c.columns), c.expected) << c.columns;
  }
}

TEST(WaitingLine, NamesTheWaitAndFitsLikeTheProgressLine) {
  EXPECT_EQ(waitingLine("COM1", "waiting for /dev/ttyUSB0 to appear", 72'000),
            "COM1: waiting for /dev/ttyUSB0 to appear, 1:12");
  EXPECT_EQ(waitingLine("", "waiting for the server", 3'000), "waiting for the server, 0:03");
  EXPECT_EQ(waitingLine("/dev/serial/by-id/usb-board", "waiting for it to appear", 0, 45),
            "...usb-board: waiting for it to appear, 0:00");
}

TEST(StartLine, GivesTheSizeWhenItIsKnown) {
  EXPECT_EQ(startLine("fw.bin", 5000), "fw.bin: sending 5000 bytes");
  EXPECT_EQ(startLine("/proc/cpuinfo", 0), "/proc/cpuinfo: sending");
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
