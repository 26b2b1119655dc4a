/*
 * Drives a Console over a FakeTerminal and checks the rows, the cursor, the bytes on standard
 * output and the keys and lines handed back. Width, cursor column and redirection are set before
 * the console starts. Keys go in through typeIn, either ahead of a call or from the
 * whenInputRunsDry callback, which runs while readLine wants more input. The two ways of ending
 * the program are turned into exceptions, so a test can look at the screen afterwards. Further
 * parts stop and continue a read, compare random editing with a LineEditor, and feed in random
 * bytes.
 */
#include "console/console.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>

#include "common/failure.h"
#include "console/line_editor.h"
#include "support/terminal/fake_terminal.h"

namespace kovran {
namespace {

// Two empty types, so that EXPECT_THROW can tell which of the endings was taken.
struct EndedNormally {};
struct EndedByBreak {};

// Both methods are noreturn, so throwing is how they hand control back to the test without ending
// the process.
class ThrowingEnds final : public ProgramEnds {
 public:
  [[noreturn]] void endProgram() override { throw EndedNormally{}; }
  [[noreturn]] void breakEnd() override { throw EndedByBreak{}; }
};

class ConsoleTest : public ::testing::Test {
 protected:
  // Sets up the fake first, so the width and cursor column are in place when the console starts. A
  // test that redirects input or output does so before calling this.
  void start(int columns = 80, int cursorColumn = 0) {
    fake.setColumns(columns);
    fake.setCursorColumn(cursorColumn);
    console.start();
  }
  // A row below the last one reads as empty, so a missing row and a blank row look the same here.
  Text row(std::size_t index) const {
    auto rows = fake.screenRows();
    return index < rows.size() ? rows[index] : Text();
  }

  // The console is built from the two members above it, so they must be declared first; it is also
  // destroyed before them.
  FakeTerminal fake;
  ThrowingEnds ends;
  Console console{fake, ends};
};

// --- printing on the screen

TEST_F(ConsoleTest, ProgressMarksFillRowsAndTheNextStartsANewRow) {
  start();
  for (int i = 0; i < 80; ++i) console.printText("*");
  // After 80 marks the cursor still stands in the last column, 79, with the wrap pending; the 81st
  // mark is what moves to row 1.
  EXPECT_EQ(fake.cursor(), (FakeTerminal::Position{0, 79}));
  EXPECT_TRUE(fake.cursorWaitsAtRowEnd());
  console.printText("*");
  EXPECT_EQ(row(0), std::string(80, '*'));
  EXPECT_EQ(row(1), "*");
}

TEST_F(ConsoleTest, EndingAFullRowGivesOneBreakAndNoEmptyRow) {
  start();
  for (int i = 0; i < 80; ++i) console.printText("*");
  console.printLine("");
  console.printText("File to send: ");
  EXPECT_EQ(row(1), "File to send:");
  // The prompt is 14 characters long with its trailing blank, which the cursor counts although the
  // row's text leaves it out.
  EXPECT_EQ(fake.cursor(), (FakeTerminal::Position{1, 14}));
}

TEST_F(ConsoleTest, AMessageThatDoesNotFitTheRowStartsOnTheNext) {
  start();
  // 70 marks and the 16 characters of the message make 86, more than 80, so the message moves to
  // row 1 whole.
  console.printText(std::string(70, '*'));
  console.printLine("An error occured");
  // 64 + 16 is exactly 80 and still fits. The full row then ends with a single break, which puts
  // the cursor on row 3 and not on row 4.
  console.printText(std::string(64, '*'));
  console.printLine("An error occured");
  EXPECT_EQ(row(1), "An error occured");
  EXPECT_EQ(row(2), std::string(64, '*') + "An error occured");
  EXPECT_EQ(fake.cursor(), (FakeTerminal::Position{3, 0}));
}

TEST_F(ConsoleTest, OutputStartsWhereTheCursorStoodAndHidesIt) {
  start(80, 30);
  EXPECT_EQ(fake.screenWrites(), 0);
  console.printText(std::string(60, 'x'));  // does not fit in the 50 left
  EXPECT_EQ(row(0), "");
  EXPECT_EQ(row(1), std::string(60, 'x'));
  EXPECT_FALSE(fake.cursorVisible());
}

TEST_F(ConsoleTest, UnknownWidthIsEighty) {
  start(0);
  console.printText(std::string(81, 'x'));
  EXPECT_EQ(row(0), std::string(80, 'x'));
  EXPECT_EQ(row(1), "x");
}

TEST_F(ConsoleTest, FinishGivesTheTerminalBackWithoutDrawing) {
  start();
  console.printLine("*** KOVRAN ***");
  // Counted after the banner, so the comparison measures finish() alone.
  int writesBefore = fake.screenWrites();
  console.finish();
  EXPECT_TRUE(fake.givenBack());
  EXPECT_TRUE(fake.cursorVisible());
  EXPECT_EQ(fake.screenWrites(), writesBefore);
}

// Whatever the first thing drawn is, the text comes out in the default attributes.
TEST_F(ConsoleTest, DefaultAttributesComeBeforeTheFirstText) {
  struct Case {
    const char* name;
    std::function<void(Console&, FakeTerminal&)> firstDrawing;
  };
  // The empty line draws no text of its own, so that case prints an "x" after it to have something
  // to check.
  const Case cases[] = {
      {"printText", [](Console& c, FakeTerminal&) { c.printText("File to send: "); }},
      {"printLine", [](Console& c, FakeTerminal&) { c.printLine("*** KOVRAN ***"); }},
      {"empty line", [](Console& c, FakeTerminal&) { c.printLine(""); c.printText("x"); }},
      {"typing",
       [](Console& c, FakeTerminal& f) {
         f.typeIn("ab\r");
         c.readLine();
       }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    FakeTerminal terminal;
    Console fresh(terminal, ends);
    fresh.start();
    test.firstDrawing(fresh, terminal);
    EXPECT_TRUE(terminal.defaultAttributesBeforeText());
  }
}

// --- reading a line from the keyboard

TEST_F(ConsoleTest, TypedTextFollowsThePromptAndTheNextOutputStartsBelow) {
  start();
  console.printLine("*** KOVRAN ***");
  console.printLine("Enter COMx: to change port");
  console.printText("File to send: ");
  fake.typeIn("DATA.BIN\r");
  EXPECT_EQ(console.readLine(), "DATA.BIN");
  EXPECT_EQ(row(2), "File to send: DATA.BIN");
  console.printLine("File not found");
  EXPECT_EQ(row(3), "File not found");
  EXPECT_FALSE(fake.cursorVisible());
}

TEST_F(ConsoleTest, KeysTypedBeforeTheReadAreTakenInOrder) {
  fake.typeIn("ab");
  start();
  fake.typeIn("c\r");
  EXPECT_EQ(console.readLine(), "abc");
}

TEST_F(ConsoleTest, TerminalSequencesEditTheLine) {
  start();
  // Two Lefts put the position before "c" and Delete removes it, giving "abd". Insert mode then
  // makes "abXd", 0x7f takes the X out again, and End puts the "!" last.
  fake.typeIn("abcd\x1b[D\x1b[D\x1b[3~\x1b[2~X\x7f\x1b[F!\r");
  EXPECT_EQ(console.readLine(), "abd!");
}

TEST_F(ConsoleTest, LoneEscErasesTheLineAndTheReadGoesOn) {
  start();
  fake.typeIn("abc\x1b");
  // Without the pause the ESC and the "C" after it could be taken together as one key.
  fake.pause();
  fake.typeIn("COM2:\r");
  EXPECT_EQ(console.readLine(), "COM2:");
  EXPECT_EQ(row(0), "COM2:");
}

TEST_F(ConsoleTest, CursorShapeFollowsInsertModeWhileReading) {
  start();
  std::vector<std::pair<bool, CursorShape>> seen;
  fake.typeIn("a");
  int step = 0;
  // Runs each time the read has used up its input: after "a", after the first Insert and after the
  // second. The third call supplies Enter, so exactly three states are noted and next[] is not
  // overrun.
  fake.whenInputRunsDry([&](FakeTerminal& f) {
    seen.emplace_back(f.cursorVisible(), f.cursorShape());
    const char* next[] = {"\x1b[2~", "\x1b[2~", "\r"};
    f.typeIn(next[step++]);
  });
  console.readLine();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_pair(true, CursorShape::Underline));
  EXPECT_EQ(seen[1], std::make_pair(true, CursorShape::Block));
  EXPECT_EQ(seen[2], std::make_pair(true, CursorShape::Underline));
  EXPECT_FALSE(fake.cursorVisible());
}

TEST_F(ConsoleTest, BellForTheRefusedCharacterAndForUp) {
  start();
  // The 255 letters fill the line, so "b" is refused with a bell. Up gives the second bell, and F1
  // adds none.
  fake.typeIn(std::string(255, 'a') + "b\x1b[A\x1bOP\r");
  EXPECT_EQ(console.readLine(), std::string(255, 'a'));
  EXPECT_EQ(fake.bells(), 2);
}

TEST_F(ConsoleTest, BreakLeavesTheCursorAfterTheTextThenHandsOver) {
  start(80, 14);
  // The two Lefts leave the cursor inside "abc"; the break has to move it past the "c" first, or
  // "*Break*" would overwrite the text.
  fake.typeIn("abc\x1b[D\x1b[D\x03");
  EXPECT_THROW(console.readLine(), EndedByBreak);
  console.printText("*Break*");
  EXPECT_EQ(row(0), std::string(14, ' ') + "abc*Break*");
}

TEST_F(ConsoleTest, BreakAfterTextFillingTheRowPrintsOnTheNextRowWithoutAnEmptyRow) {
  start(10, 5);
  // 5 + 5 fills the row of 10, so the wrap is still pending when the break comes; an extra line
  // break here would leave an empty row.
  fake.typeIn("abcde\x03");
  EXPECT_THROW(console.readLine(), EndedByBreak);
  console.printText("*Break*");
  EXPECT_EQ(row(0), "     abcde");
  EXPECT_EQ(row(1), "*Break*");
}

TEST_F(ConsoleTest, ReadAfterAFullRowStartsOnTheNextRow) {
  start(10);
  console.printText(std::string(10, '*'));
  fake.typeIn("ab\r");
  console.readLine();
  EXPECT_EQ(row(1), "ab");
  EXPECT_EQ(fake.cursor(), (FakeTerminal::Position{2, 0}));
}

TEST_F(ConsoleTest, EnterOnTextEndingARowBreaksOnce) {
  start(10, 4);
  // 4 + 6 fills the row of 10. Enter must count the pending wrap as its own line break, so that
  // "x" lands on row 1.
  fake.typeIn("abcdef\r");
  console.readLine();
  console.printText("x");
  EXPECT_EQ(row(0), "    abcdef");
  EXPECT_EQ(row(1), "x");
}

TEST_F(ConsoleTest, ControlCharactersShowAsOneCellEach) {
  start();
  fake.typeIn("\x01\x1a\r");
  EXPECT_EQ(console.readLine(), "\x01\x1a");
  EXPECT_EQ(row(0), "\x01\x1a");
}

// --- a stop and continue while a line is read

// What a job-control shell leaves on the screen between the stop and the continue; the
// continue then finds the cursor on an empty row, so the redraw leaves one empty row above.
constexpr char kShellsStopAndFg[] = "\r\n[1]+  Stopped\r\n$ fg\r\nkovran\r\n";

// One read with a stop in the middle: typedBefore is taken before it, typedAfter once the program
// goes on.
struct ContinueCase {
  const char* name;
  int width;
  const char* typedBefore;
  const char* typedAfter;  // up to, not including, Enter
  Text line;
  std::vector<Text> lastRows;  // the screen's last rows once the keys after it are in
  int cursorColumn;
  CursorShape shape;
};

class ConsoleContinueTest : public ::testing::TestWithParam<ContinueCase> {};

TEST_P(ConsoleContinueTest, ThePromptAndTheLineComeBackOnAFreshRow) {
  const ContinueCase& c = GetParam();
  FakeTerminal fake(c.width);
  ThrowingEnds ends;
  Console console(fake, ends);
  console.start();
  console.printLine("banner");
  console.printText("File to send: ");
  fake.typeIn(c.typedBefore);
  bool stopped = false;
  std::vector<Text> rowsSeen;
  FakeTerminal::Position cursorSeen;
  CursorShape shapeSeen{};
  // The first call stops and continues the program and supplies the remaining keys. The second
  // notes the screen before it types Enter, because Enter moves the cursor off the line. With an
  // empty typedAfter the input is dry again at once, which still leads to the second call.
  fake.whenInputRunsDry([&](FakeTerminal& f) {
    if (!stopped) {
      stopped = true;
      f.stopAndContinue(kShellsStopAndFg);
      f.typeIn(c.typedAfter);
      return;
    }
    rowsSeen = f.screenRows();
    cursorSeen = f.cursor();
    shapeSeen = f.cursorShape();
    f.typeIn("\r");
  });
  EXPECT_EQ(console.readLine(), c.line);
  ASSERT_GE(rowsSeen.size(), c.lastRows.size());
  // Just the tail is compared, as the rows above hold the banner, the first prompt and the shell's
  // text.
  std::vector<Text> last(rowsSeen.end() - static_cast<long>(c.lastRows.size()), rowsSeen.end());
  EXPECT_EQ(last, c.lastRows);
  // The shell's output must still be on the screen: the redraw goes below it and does not wipe it.
  EXPECT_NE(std::find(rowsSeen.begin(), rowsSeen.end(), "$ fg"), rowsSeen.end());
  EXPECT_EQ(cursorSeen.row, static_cast<int>(rowsSeen.size()) - 1);
  EXPECT_EQ(cursorSeen.column, c.cursorColumn);
  EXPECT_EQ(shapeSeen, c.shape);

  console.printLine("File not found");
  auto rowsAfter = fake.screenRows();
  // printLine leaves the cursor on a new empty row, so the message is in the last row but one.
  EXPECT_EQ(rowsAfter[rowsAfter.size() - 2], "File not found");
}

// The columns count from the 14 of the prompt. In the editing case "abcd" loses its "d", Home goes
// to the front and X replaces "a", leaving the cursor at 14 + 1 = 15. In the long case six letters
// fill the row of 20 and the other five wrap, so the cursor ends in column 5. The Block shape
// shows that insert mode outlives the stop.
INSTANTIATE_TEST_SUITE_P(
    Lines, ConsoleContinueTest,
    ::testing::Values(
        ContinueCase{"KeysAfterJoinTheLine", 80, "ab", "cd", "abcd",
                     {"kovran", "", "File to send: abcd"}, 18, CursorShape::Underline},
        ContinueCase{"EditingGoesOnAtThePosition", 80, "ab", "cd\x7f\x1b[HX", "Xbc",
                     {"kovran", "", "File to send: Xbc"}, 15, CursorShape::Underline},
        ContinueCase{"NothingTypedYet", 80, "", "", "", {"kovran", "", "File to send:"}, 14,
                     CursorShape::Underline},
        ContinueCase{"CursorInsideTheLineAndInsertModeKept", 80, "abc\x1b[D\x1b[D\x1b[2~", "",
                     "abc", {"kovran", "", "File to send: abc"}, 15, CursorShape::Block},
        ContinueCase{"ALongLineWrapsAtTheWidth", 20, "abcdefghij", "k", "abcdefghijk",
                     {"", "File to send: abcdef", "ghijk"}, 5, CursorShape::Underline}),
    [](const ::testing::TestParamInfo<ContinueCase>& info) { return info.param.name; });

TEST_F(ConsoleTest, AContinueBeforeTheReadBeginsRedrawsThePromptOnceTheReadWaits) {
  start();
  console.printText("File to send: ");
  // The continue comes before any read, so the redraw has to wait for readLine; the prompt then
  // appears once more, below the shell's rows, and "x" joins it.
  fake.stopAndContinue("\r\n$ fg\r\n");
  fake.typeIn("x\r");
  EXPECT_EQ(console.readLine(), "x");
  EXPECT_EQ(fake.screenRows(),
            (std::vector<Text>{"File to send:", "$ fg", "", "File to send: x", ""}));
}

TEST_F(ConsoleTest, AContinueOutsideAReadRedrawsNothingLater) {
  start();
  console.printText("**");
  // Here more output follows the continue. The marks stay together as "***", and the later read
  // must not draw its prompt a second time.
  fake.stopAndContinue("");
  console.printText("*");
  console.printLine("");
  console.printText("File to send: ");
  fake.typeIn("x\r");
  EXPECT_EQ(console.readLine(), "x");
  EXPECT_EQ(fake.screenRows(), (std::vector<Text>{"***", "File to send: x", ""}));
}

// After every key the screen shows the line from the start column, wrapped at the width, with
// no leftovers and the cursor at the editing position; the editor itself is the reference.
class ConsoleEchoTest : public ::testing::TestWithParam<int> {};

TEST_P(ConsoleEchoTest, ScreenAlwaysShowsTheLineAndTheCursorAtThePosition) {
  constexpr int kWidth = 10;
  const int startColumn = GetParam();
  // Enter, Ctrl-C and ESC are left out, as they would end the read early or begin a key sequence.
  const std::string alphabet = "ab d\x08\x09\x0b\x0e\x1d\x1c\x12\x05\x02\x06\x15";
  FakeTerminal fake(kWidth);
  fake.setCursorColumn(startColumn);
  ThrowingEnds ends;
  Console console(fake, ends);
  console.start();

  // The seed depends on the start column alone, so a failure can be repeated.
  std::mt19937 random(static_cast<unsigned>(startColumn) + 1);
  LineEditor reference;
  std::size_t longest = 0;
  int keys = 0;
  fake.whenInputRunsDry([&](FakeTerminal& f) {
    // On the first call no key has been typed, so there is nothing to compare yet.
    if (keys > 0) {
      std::size_t length = reference.line().size();
      // Cells that a longer line once used must be blank after it shrinks, so the check covers the
      // longest length so far and not just the present one.
      longest = std::max(longest, length);
      Text shown;
      // Rows come without their trailing blanks; padding each to the width lets a cell be found by
      // start column plus offset.
      for (const Text& r : f.screenRows()) shown += r + Text(kWidth - r.size(), ' ');
      shown.resize(static_cast<std::size_t>(startColumn) + longest + kWidth, ' ');
      ASSERT_EQ(shown.substr(startColumn, longest), reference.line() + Text(longest - length, ' '))
          << "after key " << keys;
      // With start column 8 and position 5 this is cell 13, which is row 1, column 3.
      std::size_t cell = static_cast<std::size_t>(startColumn) + reference.position();
      ASSERT_EQ(f.cursor(), (FakeTerminal::Position{static_cast<int>(cell / kWidth),
                                                    static_cast<int>(cell % kWidth)}))
          << "after key " << keys;
    }
    if (++keys > 1500) {
      f.typeIn("\r");
      return;
    }
    // Mostly typing, so that the line grows over several rows.
    char byte = random() % 3 == 0 ? alphabet[random() % alphabet.size()]
                                  : static_cast<char>('a' + random() % 26);
    // The reference gets the same byte as the terminal, so the two editors stay in step.
    reference.feed(Key::character(static_cast<std::uint8_t>(byte)));
    f.typeIn(std::string(1, byte));
  });
  EXPECT_EQ(console.readLine(), reference.line());
}

INSTANTIATE_TEST_SUITE_P(StartColumns, ConsoleEchoTest, ::testing::Values(0, 1, 3, 5, 8, 9));

// --- the key poll

TEST_F(ConsoleTest, PollNeverWaitsAndGivesKeysInOrder) {
  start();
  EXPECT_EQ(console.pollKey(), "");
  EXPECT_EQ(console.pollKey(), "");
  fake.typeIn("a\x03\x1b[A\x1bOP\x1b[1;5A\r");
  EXPECT_EQ(console.pollKey(), "a");
  EXPECT_EQ(console.pollKey(), "\x03");
  // Keys without a character come as two bytes, a NUL and a code. The length is given because the
  // literal starts with the NUL.
  EXPECT_EQ(console.pollKey(), std::string("\0H", 2));
  EXPECT_EQ(console.pollKey(), std::string("\0;", 2));
  EXPECT_EQ(console.pollKey(), "");  // Ctrl-Up is unrecognised and dropped
  EXPECT_EQ(console.pollKey(), "\r");
  EXPECT_EQ(console.pollKey(), "");
}

TEST_F(ConsoleTest, PollTellsALoneEscFromASequenceByThePause) {
  start();
  // The pause makes the first ESC a key by itself. With no pause, ESC and "x" become one Alt key,
  // while ESC and "." come out as two separate keys.
  fake.typeIn("\x1b");
  fake.pause();
  fake.typeIn("\x1bx\x1b.");
  EXPECT_EQ(console.pollKey(), "\x1b");
  EXPECT_EQ(console.pollKey(), std::string("\0\x2d", 2));  // Alt-X, which stops no transfer
  EXPECT_EQ(console.pollKey(), "\x1b");
  EXPECT_EQ(console.pollKey(), ".");
}

TEST_F(ConsoleTest, PollGivesBackspaceAndCtrl2AsThePcDoes) {
  start();
  fake.typeIn(std::string("\x7f\0", 2));
  EXPECT_EQ(console.pollKey(), "\x08");
  EXPECT_EQ(console.pollKey(), std::string("\0\x03", 2));
}

TEST_F(ConsoleTest, AKeyTakenByThePollNeverReachesTheRead) {
  start();
  fake.typeIn("\x1b");
  // The poll must give up this ESC completely; if it were kept, the "b" typed next could be joined
  // to it.
  EXPECT_EQ(console.pollKey(), "\x1b");
  fake.typeIn("b\r");
  EXPECT_EQ(console.readLine(), "b");
  EXPECT_EQ(fake.screenWrites() > 0, true);
}

TEST_F(ConsoleTest, WaitForKeyTakesOneWholeKeyWithoutEcho) {
  start();
  // Page Up is four bytes long; a wait that took just the first would leave the rest for the poll
  // to find before "z".
  fake.typeIn("\x1b[5~z");
  console.waitForKey();
  EXPECT_EQ(fake.screenWrites(), 0);
  EXPECT_EQ(console.pollKey(), "z");
}

TEST_F(ConsoleTest, DiscardTypeAheadDropsWaitingKeys) {
  start();
  fake.typeIn("abc");
  console.discardTypeAhead();
  EXPECT_EQ(console.pollKey(), "");
}

// --- redirection

TEST_F(ConsoleTest, RedirectedInputIsTakenByteByByteAndEchoed) {
  fake.redirectInput();
  start();
  // The ESC erases "a", and the bytes after it are not decoded, so 0x7f and "[A" stay in the line.
  // CR LF ends one line, and a lone LF ends the next. The literal is split so that the hex escape
  // does not take in the "b".
  fake.typeIn("a\x1b" "b\x7f[A\r\nc\n");
  fake.endInput();
  EXPECT_EQ(console.readLine(), "b\x7f[A");
  EXPECT_EQ(console.readLine(), "c");
  EXPECT_EQ(row(0), "b\x7f[A");
  EXPECT_FALSE(console.inputAndOutputAreConsole());
}

TEST_F(ConsoleTest, RedirectedInputStoresNulAs254) {
  fake.redirectInput();
  start();
  fake.typeIn(std::string("a\0\r", 3));
  EXPECT_EQ(console.readLine(), "a\xfe");
}

TEST_F(ConsoleTest, RedirectedInputRunningOutFailsWith62AndEndsNoLine) {
  fake.redirectInput();
  start();
  console.printText("File to send: ");
  fake.typeIn("abc\x1d");
  fake.endInput();
  // The failure is caught by hand, because EXPECT_THROW would not let its number be checked.
  try {
    console.readLine();
    FAIL() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.number(), 62);
  }
  // 14 + 3: the cursor stands after the whole of "abc" and no line break was made, so the next
  // output follows on the same row.
  EXPECT_EQ(fake.cursor(), (FakeTerminal::Position{0, 17}));
  console.printText("x");
  EXPECT_EQ(row(0), "File to send: abcx");
  EXPECT_THROW(console.readLine(), Failure);  // and every later read
}

TEST_F(ConsoleTest, RedirectedPollWaitsForAByteAndEndsTheProgramWhenNoneIsLeft) {
  fake.redirectInput();
  start();
  // Redirected, the NUL arrives as one plain byte: not as the two-byte key a typed NUL gives, nor
  // as the 254 a line read stores.
  fake.typeIn(std::string("\x1b\0", 2));
  fake.endInput();
  EXPECT_EQ(console.pollKey(), "\x1b");
  EXPECT_EQ(console.pollKey(), std::string(1, '\0'));
  EXPECT_THROW(console.pollKey(), EndedNormally);
}

TEST_F(ConsoleTest, PolledCrHidesTheLfAfterItFromTheRead) {
  fake.redirectInput();
  start();
  // The LF belongs to the CR that the poll takes. If the read saw it, it would return an empty
  // line in place of "ab".
  fake.typeIn("\r\nab\r");
  EXPECT_EQ(console.pollKey(), "\r");
  EXPECT_EQ(console.readLine(), "ab");
}

TEST_F(ConsoleTest, RedirectedOutputGetsBytesWithCrLfAndTheTypingShowsOnTheScreen) {
  fake.redirectOutput();
  start(80, 7);
  console.printLine("*** KOVRAN ***");
  console.printLine("Enter COMx: to change port");
  console.printText("File to send: ");
  // Left puts the cursor on "b" and "c" replaces it. The screen shows the editing from column 7,
  // while standard output gets just the finished "ac".
  fake.typeIn("ab\x1b[Dc\r");
  EXPECT_EQ(console.readLine(), "ac");
  EXPECT_EQ(fake.stdoutBytes(),
            "*** KOVRAN ***\r\nEnter COMx: to change port\r\nFile to send: ac\r\n");
  EXPECT_EQ(row(0), "       ac");
  EXPECT_EQ(fake.cursor(), (FakeTerminal::Position{1, 0}));
  EXPECT_FALSE(console.inputAndOutputAreConsole());
}

TEST_F(ConsoleTest, RedirectedOutputKeepsTheFitRuleButDoesNotWrap) {
  fake.redirectOutput();
  start(10);
  console.printText("abcdef");
  // 6 + 5 is more than 10, so a break goes out first. The 12 x's also start on a new row but are
  // then written unbroken, since nothing wraps them.
  console.printText("ghijk");
  console.printLine(std::string(12, 'x'));
  EXPECT_EQ(fake.stdoutBytes(), "abcdef\r\nghijk\r\nxxxxxxxxxxxx\r\n");
  EXPECT_EQ(fake.screenWrites(), 0);
}

TEST_F(ConsoleTest, BothRedirectedWritesTheLineAtEnterAndNothingToTheScreen) {
  fake.redirectInput();
  fake.redirectOutput();
  start();
  console.printText("File to send: ");
  // 0x08 takes the "x" back and 0x07 adds nothing to the line, so "y" is all that is written at
  // Enter.
  fake.typeIn("x\x08y" "\x07\r");
  EXPECT_EQ(console.readLine(), "y");
  EXPECT_EQ(fake.stdoutBytes(), "File to send: y\r\n");
  EXPECT_EQ(fake.screenWrites(), 0);
  console.finish();
  EXPECT_TRUE(fake.givenBack());
}

// --- bad input

class ConsoleRandomInputTest : public ::testing::TestWithParam<bool> {};

TEST_P(ConsoleRandomInputTest, AMegabyteOfRandomBytesEndsWithEveryLineWithinTheLimit) {
  FakeTerminal fake(40);
  // The same bytes, from a fixed seed, are taken once as typed keys and once as redirected input.
  fake.redirectInput(GetParam());
  std::mt19937 random(7);
  std::string bytes(1 << 20, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  fake.typeIn(bytes);
  fake.endInput();
  ThrowingEnds ends;
  Console console(fake, ends);
  console.start();
  int lines = 0;
  bool ended = false;
  // A break just starts the next read. The loop ends with failure 62, once the input has run out,
  // and by then no byte may be left over.
  while (!ended) {
    try {
      ASSERT_LE(console.readLine().size(), kLongestLine);
      ++lines;
    } catch (const EndedByBreak&) {
    } catch (const Failure& failure) {
      ASSERT_EQ(failure.number(), 62);
      ended = true;
    }
  }
  EXPECT_GT(lines, 0);
  EXPECT_EQ(fake.bytesNotTaken(), 0u);
}

INSTANTIATE_TEST_SUITE_P(TypedOrRedirected, ConsoleRandomInputTest, ::testing::Bool());

}  // namespace
}  // namespace kovran
