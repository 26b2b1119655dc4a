/*
 * Checks the three parts of the terminal's byte language: the glyph shown for each byte, the
 * escape sequences that screen operations turn into, and the search for a cursor report among
 * typed bytes. The glyph tests decode the UTF-8 themselves, so they can compare code points and
 * not just strings. Report cases come from a table, the others are written out.
 */
#include "console/terminal_codes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kovran {
namespace {

// Decodes one UTF-8 code point that must fill the whole text; -1 if it does not.
long singleCodePoint(std::string_view text) {
  if (text.empty()) return -1;
  auto lead = static_cast<unsigned char>(text[0]);
  // The top bits of the first byte give the length: 110 means two bytes and 1110 three. A stray
  // continuation byte or the start of a four-byte form gives 0 and is rejected.
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : 0;
  if (length == 0 || text.size() != length) return -1;
  // Keeps only the value bits of the first byte. For é, 0xc3 0xa9, that is 3, and the next byte
  // makes it 3 * 64 + 41 = 233.
  long value = length == 1 ? lead : lead & (length == 2 ? 0x1f : 0x0f);
  for (std::size_t i = 1; i < length; ++i) {
    auto next = static_cast<unsigned char>(text[i]);
    if ((next >> 6) != 2) return -1;
    value = (value << 6) | (next & 0x3f);
  }
  return value;
}

TEST(Glyphs, EveryByteIsOneCodePointAndOneCell) {
  std::set<long> seen;
  for (int byte = 0; byte < 256; ++byte) {
    long point = singleCodePoint(glyphFor(static_cast<std::uint8_t>(byte)));
    // The -1 for malformed text fails here too.
    ASSERT_GE(point, 0x20) << "byte " << byte;  // never a control code on the terminal
    // Code points 0x7f to 0x9f are control codes as well, which a terminal might obey instead of
    // showing.
    EXPECT_FALSE(point >= 0x7f && point < 0xa0) << "byte " << byte;
    // Byte 0 is exempt, so its glyph may be the same as another byte's.
    if (byte != 0) {
      EXPECT_TRUE(seen.insert(point).second) << "byte " << byte << " shares a glyph";
    }
  }
}

TEST(Glyphs, PrintableAsciiIsItselfAndTheRestIsCodePage437) {
  for (int byte = 32; byte < 127; ++byte) {
    EXPECT_EQ(glyphFor(static_cast<std::uint8_t>(byte)), std::string(1, static_cast<char>(byte)));
  }
  EXPECT_EQ(glyphFor(1), "☺");
  EXPECT_EQ(glyphFor(26), "→");
  EXPECT_EQ(glyphFor(127), "⌂");
  EXPECT_EQ(glyphFor(130), "é");
  EXPECT_EQ(glyphFor(176), "░");
  EXPECT_EQ(glyphFor(225), "ß");
  EXPECT_EQ(glyphFor(254), "■");
  EXPECT_EQ(glyphFor(255), "\u00a0");
}

TEST(ScreenEncoding, EachOperationBecomesItsSequence) {
  // One update collects all the operations, and the encoding must keep their order.
  ScreenUpdate update;
  update.hideCursor();
  update.text("a\x01");
  update.lineBreak();
  update.cursorUp(2);
  // Columns count from zero here but from one in the sequence, so 14 is sent as 15.
  update.cursorToColumn(14);
  update.bell();
  // The shape is sent before the cursor is made visible, so it does not appear in its old shape
  // first.
  update.showCursor(CursorShape::Block);
  update.showCursor(CursorShape::Underline);
  update.defaultAttributes();
  EXPECT_EQ(encodeScreenUpdate(update),
            "\x1b[?25l"
            "a☺"
            "\r\n"
            "\x1b[2A"
            "\x1b[15G"
            "\a"
            "\x1b[1 q\x1b[?25h"
            "\x1b[3 q\x1b[?25h"
            "\x1b[0m");
}

struct ReportCase {
  const char* name;
  std::string bytes;
  bool found;
  // With the length, this marks the bytes to cut out: in "ab\x1b[5;1Rcd" the report starts at 2
  // and is 6 long, which leaves "abcd".
  std::size_t start;
  std::size_t length;
  int column;
};

class CursorReportTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(CursorReportTest, FindsTheAnswerAmongTypedBytes) {
  const ReportCase& c = GetParam();
  auto report = findCursorReport(c.bytes);
  // Rows that expect no report end here; their zeros are only fillers.
  ASSERT_EQ(report.has_value(), c.found);
  if (report) {
    EXPECT_EQ(report->start, c.start);
    EXPECT_EQ(report->length, c.length);
    EXPECT_EQ(report->column, c.column);
  }
}

// Screen positions count from 1, so a report of 0;0 is refused. In the third row the arrow key's
// sequence looks like a beginning but ends in 'A', and the search has to go on behind it.
const ReportCase kReportCases[] = {
    {"AloneColumnIsZeroBased", "\x1b[5;15R", true, 0, 7, 14},
    {"BetweenTypedBytes", "ab\x1b[5;1Rcd", true, 2, 6, 0},
    {"AfterATypedKeySequence", "\x1b[A\x1b[12;80R", true, 3, 8, 79},
    {"Incomplete", "\x1b[12;8", false, 0, 0, 0},
    {"MissingColumn", "\x1b[5;R", false, 0, 0, 0},
    {"ZeroIsNoPosition", "\x1b[0;0R", false, 0, 0, 0},
    {"OtherSequence", "\x1b[1;5D", false, 0, 0, 0},
    {"Nothing", "", false, 0, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Answers, CursorReportTest, ::testing::ValuesIn(kReportCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kovran
