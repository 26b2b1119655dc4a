/*
 * Scripts keys into a LineEditor and bytes into RedirectedLineEnds and checks what comes out. For
 * the editing table, keysOf flattens each row into single keys, a fresh editor takes them one by
 * one, and only the final text, position, insert mode and bell count are compared. Keys that
 * finish a line are tested apart, because the editing test demands the outcome More after each
 * key. The last table checks how raw bytes of redirected input become keys and line ends.
 */
#include "console/line_editor.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "key_test_support.h"

namespace kovran {
namespace {

// A key sequence written as typed text interleaved with keys.
using Piece = std::variant<std::string, Key>;

// Keeps the order of the pieces and makes one key of each text character, so {"ab", kHome} becomes
// three keys. Control codes can be written inside the text as well: "\x1a" is character key 26.
std::vector<Key> keysOf(const std::vector<Piece>& pieces) {
  std::vector<Key> keys;
  for (const Piece& piece : pieces) {
    if (const auto* text = std::get_if<std::string>(&piece)) {
      // The cast keeps bytes above 127 from turning negative where char is signed.
      for (char c : *text) keys.push_back(Key::character(static_cast<std::uint8_t>(c)));
    } else {
      keys.push_back(std::get<Key>(piece));
    }
  }
  return keys;
}

Key ext(int code) { return Key::extended(static_cast<std::uint8_t>(code)); }
Key chr(int code) { return Key::character(static_cast<std::uint8_t>(code)); }
// The tables below copy these keys during start-up, so the definitions have to come first in the
// file.
const Key kHome = ext(71), kEnd = ext(79), kLeft = ext(75), kRight = ext(77), kIns = ext(82),
          kDel = ext(83), kCtrlLeft = ext(115), kCtrlRight = ext(116), kCtrlEnd = ext(117),
          kBackspace = chr(8), kTab = chr(9), kEsc = chr(27);

struct EditCase {
  const char* name;
  std::vector<Piece> keys;
  std::string line;
  // Counts from zero and may equal the length of the line: after typing "abc" it is 3, just past
  // the last character.
  std::size_t position;
  bool insert;
  // Counts keys that rang the bell, not characters refused: a tab that does not fit adds one,
  // however many blanks it stood for.
  int bells;
};

class LineEditorTest : public ::testing::TestWithParam<EditCase> {};

TEST_P(LineEditorTest, EditsTheLine) {
  LineEditor editor;
  int bells = 0;
  for (Key key : keysOf(GetParam().keys)) {
    LineEditor::Effect effect = editor.feed(key);
    // Stops at the first key that ends the line, so the checks below compare only a line that is
    // still being edited.
    ASSERT_EQ(effect.outcome, LineEditor::Outcome::More);
    bells += effect.bell ? 1 : 0;
  }
  EXPECT_EQ(editor.line(), GetParam().line);
  EXPECT_EQ(editor.position(), GetParam().position);
  EXPECT_EQ(editor.insertMode(), GetParam().insert);
  EXPECT_EQ(bells, GetParam().bells);
}

// As long as a line can get: one more character is refused with a bell, while overwriting inside
// the full line still works.
const std::string k255(255, 'a');

// Tab stops lie 8 apart: from position 2 a tab types 6 blanks, from 8 it types 8. At 250 the next
// stop is 256, past the limit of 255, so nothing is typed and the bell rings; at 247 a single
// blank reaches 248. Moving left, right or home and Ctrl-J end insert mode, while Backspace, Tab
// and the extended keys that only ring the bell leave it on. Ctrl-Left in "foo  bar  " goes from
// 10 to 5, the start of the last word.
const EditCase kEditCases[] = {
    {"Typing", {"abc"}, "abc", 3, false, 0},
    {"BlanksQuotesAndCommasStay", {" a,\"b\" "}, " a,\"b\" ", 7, false, 0},
    {"OverwriteIsTheDefault", {"abc", kHome, "X"}, "Xbc", 1, false, 0},
    {"InsertMode", {"abc", kHome, kIns, "X"}, "Xabc", 1, true, 0},
    {"CtrlRTogglesInsert", {"abc", kHome, chr(18), "X", chr(18), "Y"}, "XYbc", 2, false, 0},
    {"BackspaceRemovesBefore", {"abc", kBackspace}, "ab", 2, false, 0},
    {"BackspaceAtStartRemovesFirst", {"abc", kHome, kBackspace}, "bc", 0, false, 0},
    {"BackspaceOnEmptyLine", {kBackspace}, "", 0, false, 0},
    {"BackspaceKeepsInsert", {kIns, "ab", kBackspace}, "a", 1, true, 0},
    {"DelRemovesAtPosition", {"abc", kHome, kDel}, "bc", 0, false, 0},
    {"DelAtEndDoesNothing", {"abc", kDel}, "abc", 3, false, 0},
    {"LeftAndItsCode", {"abc", kLeft, chr(29)}, "abc", 1, false, 0},
    {"LeftAtStartDoesNothing", {kLeft}, "", 0, false, 0},
    {"LeftEndsInsert", {kIns, "ab", kLeft}, "ab", 1, false, 0},
    {"RightMoves", {"ab", kHome, kRight}, "ab", 1, false, 0},
    {"RightAtEndTypesBlank", {"ab", kRight, chr(28)}, "ab  ", 4, false, 0},
    {"RightAtEndInInsertTypesBlankAndEndsInsert", {kIns, "ab", kRight}, "ab ", 3, false, 0},
    {"HomeAndEndCodes", {"abc", chr(11), "X", chr(14), "Y"}, "XbcY", 4, false, 0},
    {"HomeEndsInsert", {kIns, "ab", kHome}, "ab", 0, false, 0},
    {"WordLeftStopsOnWordStart", {"foo  bar  ", kCtrlLeft}, "foo  bar  ", 5, false, 0},
    {"WordLeftTwiceAndCtrlB", {"foo bar", kCtrlLeft, chr(2)}, "foo bar", 0, false, 0},
    {"WordLeftAtStart", {"foo", kHome, kCtrlLeft}, "foo", 0, false, 0},
    {"WordRightStopsOnNextWord", {"foo.-bar", kHome, kCtrlRight}, "foo.-bar", 5, false, 0},
    {"WordRightToEndAndCtrlF", {"foo bar", kHome, chr(6), chr(6)}, "foo bar", 7, false, 0},
    {"DigitsAreWordCharacters", {"a1b2 c", kCtrlLeft, kCtrlLeft}, "a1b2 c", 0, false, 0},
    {"EraseToEnd", {"abcdef", kHome, kRight, kRight, kCtrlEnd}, "ab", 2, false, 0},
    {"EraseToEndCode", {"abcdef", kLeft, chr(5)}, "abcde", 5, false, 0},
    {"EscErasesLine", {kIns, "abc", kEsc}, "", 0, false, 0},
    {"CtrlUErasesLineAndTypingGoesOn", {"abc", chr(21), "d"}, "d", 1, false, 0},
    {"TabToNextStop", {"ab", kTab}, "ab      ", 8, false, 0},
    {"TabAtStopGivesEight", {"abcdefgh", kTab}, "abcdefgh        ", 16, false, 0},
    {"TabKeepsInsert", {"xy", kHome, kIns, kTab}, "        xy", 8, true, 0},
    {"CtrlJDoesNothingButEndsInsert", {kIns, "a", chr(10)}, "a", 1, false, 0},
    {"CtrlTAndFunctionKeysDoNothing", {kIns, "a", chr(20), ext(59), ext(68), ext(134)}, "a", 1,
     true, 0},
    {"BellCodes", {"a", chr(7), chr(12), chr(30), chr(31)}, "a", 1, false, 4},
    {"OtherExtendedKeysRingTheBell", {kIns, "a", ext(72), ext(80), ext(73), ext(15), ext(84)},
     "a", 1, true, 5},
    {"UnrecognisedKeysAreDropped", {"a", Key::unrecognised()}, "a", 1, false, 0},
    {"ControlCharactersAreStored", {"\x01\x04\x1a\x7f\x16"}, "\x01\x04\x1a\x7f\x16", 5, false, 0},
    {"NulIsStoredAs254", {chr(0)}, "\xfe", 1, false, 0},
    {"The256thCharacterIsRefused", {k255, "b"}, k255, 255, false, 1},
    {"RightAtFullLineIsRefused", {k255, kRight}, k255, 255, false, 1},
    {"OverwriteInFullLineFits", {k255, kHome, "b"}, "b" + k255.substr(1), 1, false, 0},
    {"InsertInFullLineIsRefused", {k255, kHome, kIns, "b"}, k255, 0, true, 1},
    {"TabThatDoesNotFitTypesNothing", {std::string(250, 'a'), kTab},
     std::string(250, 'a'), 250, false, 1},
    {"TabThatJustFits", {std::string(247, 'a'), kTab}, std::string(247, 'a') + " ", 248, false,
     0},
    {"OverwritingTabFitsInsideTheLine", {k255, kHome, kTab}, std::string(8, ' ') + k255.substr(8),
     8, false, 0},
};

INSTANTIATE_TEST_SUITE_P(Actions, LineEditorTest, ::testing::ValuesIn(kEditCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LineEditorOutcome, EnterEndsAndCtrlCBreaksWithTheLineAsTyped) {
  LineEditor done;
  // Code 26 is an ordinary character here: it neither ends the line nor gets lost, as the
  // comparison after Enter shows.
  for (Key key : keysOf({"ab\x1a"})) done.feed(key);
  EXPECT_EQ(done.feed(chr(13)).outcome, LineEditor::Outcome::Done);
  // The text stays readable after Done, which a caller needs in order to fetch the finished line.
  EXPECT_EQ(done.line(), "ab\x1a");

  LineEditor broken;
  broken.feed(chr('a'));
  EXPECT_EQ(broken.feed(chr(3)).outcome, LineEditor::Outcome::Break);
}

struct LineEndCase {
  const char* name;
  std::string bytes;
  std::vector<Key> keys;
};

class RedirectedLineEndsTest : public ::testing::TestWithParam<LineEndCase> {};

TEST_P(RedirectedLineEndsTest, CrOrLfEndsALineAndLfAfterCrIsSkipped) {
  // One object has to see the whole stream, since an LF is skipped only when the byte before it
  // was a CR. In "\r\r\n" the LF belongs to the second CR, which gives two ends, and "\n\n" gives
  // two as well.
  RedirectedLineEnds ends;
  std::vector<Key> keys;
  for (char c : GetParam().bytes) {
    // No key means that the byte was swallowed, as happens to the LF of a CR LF pair.
    if (auto key = ends.keyFor(static_cast<std::uint8_t>(c))) keys.push_back(*key);
  }
  EXPECT_EQ(keys, GetParam().keys);
}

const Key kEnter = chr(13);
// The last row shows that no key decoding takes place on this path: 127 stays 127, whereas
// KeyDecoder turns it into Backspace, and Esc does not open a sequence.
const LineEndCase kLineEndCases[] = {
    {"CrLf", "a\r\nb", {chr('a'), kEnter, chr('b')}},
    {"LfAlone", "a\nb\n", {chr('a'), kEnter, chr('b'), kEnter}},
    {"CrAlone", "a\rb", {chr('a'), kEnter, chr('b')}},
    {"CrCrLfGivesTwoEnds", "\r\r\n", {kEnter, kEnter}},
    {"LfLfGivesTwoEnds", "\n\n", {kEnter, kEnter}},
    {"OtherBytesAsTyped", "\x1b\x7f\x03", {chr(27), chr(127), chr(3)}},
};

INSTANTIATE_TEST_SUITE_P(Bytes, RedirectedLineEndsTest, ::testing::ValuesIn(kLineEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kovran
