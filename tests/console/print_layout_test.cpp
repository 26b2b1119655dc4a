/*
 * Lays out texts with layOutPrint and compares the steps, drawn as one string, and the column left
 * afterwards. Text that fits in the rest of the row follows on there; otherwise it starts a new
 * row, unless it is already at column 0. When wrapping is on, text longer than a row is then
 * broken at the width, and a requested line end comes last.
 */
#include "console/print_layout.h"

#include <gtest/gtest.h>

#include <string>

namespace kovran {
namespace {

// The layout as text, with "|" for each line break.
std::string render(const PrintLayout& layout) {
  std::string out;
  // A break step adds only its mark, so the table's texts must not contain "|" themselves.
  for (const PrintStep& step : layout.steps) out += step.lineBreak ? "|" : std::string(step.text);
  return out;
}

struct LayoutCase {
  const char* name;
  int column;
  int width;
  std::string text;
  bool wrap;
  bool endLine;
  std::string rendered;
  // May equal the width: a full row is not broken until something follows it. A "*" at column 79
  // of 80 leaves 80, and the next "*" gives "|*" and leaves 1.
  int columnAfter;
};

class PrintLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(PrintLayoutTest, FollowsTheFitRule) {
  const LayoutCase& c = GetParam();
  PrintLayout layout = layOutPrint(c.text, c.column, c.width, c.wrap, c.endLine);
  EXPECT_EQ(render(layout), c.rendered);
  EXPECT_EQ(layout.columnAfter, c.columnAfter);
}

// At width 10 this makes rows of 10, 10 and 5 characters.
const std::string k25 = "0123456789012345678901234";

// The 16 characters of "An error occured" fit from column 64, as 64 + 16 is exactly 80, but not
// from 70. Redirected rows use the same test, 3 + 8 being more than 10, but never break inside the
// text.
const LayoutCase kLayoutCases[] = {
    {"FitsOnEmptyRow", 0, 80, "abc", true, false, "abc", 3},
    {"TooLongForRestStartsNewRow", 70, 80, "An error occured", true, false,
     "|An error occured", 16},
    {"FitsInRestFollowsOnRow", 64, 80, "An error occured", true, false, "An error occured", 80},
    {"LastCellKeepsRowFull", 79, 80, "*", true, false, "*", 80},
    {"CharacterAfterFullRowStartsNextRow", 80, 80, "*", true, false, "|*", 1},
    {"EndingFullLineGivesOneBreak", 80, 80, "", true, true, "|", 0},
    {"EmptyLineIsJustABreak", 0, 80, "", true, true, "|", 0},
    {"EmptyTextDoesNothing", 33, 80, "", true, false, "", 33},
    {"LongTextWrapsAtWidth", 0, 10, k25, true, false, "0123456789|0123456789|01234", 5},
    {"ExactRowThenLineEnd", 0, 10, "0123456789", true, true, "0123456789|", 0},
    {"NewRowThenWrap", 5, 10, "abcdefghijkl", true, false, "|abcdefghij|kl", 2},
    {"ExactlyFillsRest", 5, 10, "abcde", true, true, "abcde|", 0},
    {"RedirectedTextIsNotWrapped", 0, 10, k25, false, true, k25 + "|", 0},
    {"RedirectedFitRuleUsesOutputColumn", 3, 10, "abcdefgh", false, false, "|abcdefgh", 8},
    {"RedirectedColumnBeyondWidth", 25, 10, "x", false, false, "|x", 1},
    {"RedirectedFits", 2, 10, "abcdefgh", false, false, "abcdefgh", 10},
};

INSTANTIATE_TEST_SUITE_P(Texts, PrintLayoutTest, ::testing::ValuesIn(kLayoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kovran
