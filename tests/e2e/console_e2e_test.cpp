// build/kovran at the prompt: the screen it draws, the line editor on a real terminal, and
// every way it ends, each leaving the terminal as it was.
#include <gmock/gmock.h>
#include <termios.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <random>

#include "kovran_session.h"
#include "support/fatal_report.h"
#include "support/temp_directory.h"

namespace kovran::e2e {
namespace {

using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::Eq;

// The parameter is the width of the terminal in columns, and each test below runs once for each
// width listed in the suite.
class ConsoleAtWidth : public ::testing::TestWithParam<int> {};

TEST_P(ConsoleAtWidth, BannerPromptAndEditing) {
  TerminalSession session(kKovran, kovranOptions(GetParam()));
  ASSERT_TRUE(waitForPrompt(session, 1));
  EXPECT_EQ(session.row(0), "*** KOVRAN ***");
  EXPECT_EQ(session.row(1), "Enter COMx: to change port");
  // Rows and columns count from 0. "File to send: " is 14 characters long, so typing starts at
  // column 14.
  EXPECT_EQ(session.cursor(), (CursorPosition{2, 14}));

  // The line grows step by step: abc, two moves left put the cursor on b, X makes it aXc, End and
  // ! give aXc!, and after Home and Insert the Z goes in front, giving ZaXc! with the cursor
  // behind the Z at column 15.
  session.type("abc");
  session.type(keys::kLeft);
  session.type(keys::kLeft);
  session.type("X");  // overwrites: insert mode is off
  session.type(keys::kEnd);
  session.type("!");
  session.type(keys::kHome);  // moving turns insert mode off, so it goes on after
  session.type(keys::kInsert);
  session.type("Z");
  ASSERT_TRUE(session.waitForText("File to send: ZaXc!")) << session.screenText();
  EXPECT_EQ(session.cursor(), (CursorPosition{2, 15}));
  EXPECT_EQ(session.cursorShape(), CursorShape::Block);  // insert mode on

  session.type(keys::kEsc);  // erases the line; the read goes on
  // The row is compared without the blank that ends the prompt, so nothing of the old text may
  // remain behind it.
  ASSERT_TRUE(session.waitFor([&] { return session.row(2) == "File to send:"; }));
  endWithEmptyLine(session);
}

TEST_P(ConsoleAtWidth, ALongLineWrapsAtTheWidth) {
  int width = GetParam();
  TerminalSession session(kKovran, kovranOptions(width));
  ASSERT_TRUE(waitForPrompt(session, 1));
  // As many letters as the terminal has columns, which must overflow by the 14 that the prompt
  // takes: at width 80 there are 66 on the first row and 14 on the next, at width 40 there are 26
  // and again 14.
  std::string typed(static_cast<std::size_t>(width), 'w');
  session.type(typed);
  int onFirstRow = width - 14;
  std::string rest(typed.size() - static_cast<std::size_t>(onFirstRow), 'w');
  // The second row fills last, so once it is complete the first can be checked without waiting.
  ASSERT_TRUE(session.waitFor([&] { return session.row(3) == rest; }));
  EXPECT_EQ(session.row(2), kPrompt + std::string(static_cast<std::size_t>(onFirstRow), 'w'));
  session.type(keys::kEnter);  // no such file
  ASSERT_TRUE(session.waitForText("File not found"));
  // The entry took rows 2 and 3, so the message has to start below both and not overwrite the
  // wrapped part.
  EXPECT_EQ(session.row(4), "File not found");
  ASSERT_TRUE(waitForPrompt(session, 2));
  endWithEmptyLine(session);
}

INSTANTIATE_TEST_SUITE_P(Widths, ConsoleAtWidth, ::testing::Values(80, 40));

TEST(ConsoleEnds, BreakAtThePromptWaitsForOneKey) {
  TerminalSession session(kKovran, kovranOptions());
  ASSERT_TRUE(waitForPrompt(session, 1));
  session.type("abc");
  session.type(keys::kCtrlC);
  ASSERT_TRUE(session.waitForText("Hit any key to return to system"));
  // The break mark follows the unfinished text on the same row, and the request for a key starts a
  // new one.
  EXPECT_EQ(session.row(2), "File to send: abc*Break*");
  EXPECT_EQ(session.row(3), "Hit any key to return to system");
  // The program must still be waiting here; had it ended already, the exit below would say nothing
  // about the key.
  EXPECT_TRUE(session.running());
  auto status = pressKeysUntilExit(session);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->cleanExit());
  EXPECT_TRUE(sameSettings(session.settingsAtStart(), session.settingsNow()));
  EXPECT_TRUE(session.cursorVisible());
}

TEST(ConsoleEnds, TerminationSignalsRestoreTheTerminal) {
  for (int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    TerminalSession session(kKovran, kovranOptions());
    ASSERT_TRUE(waitForPrompt(session, 1));
    session.type("half typed");
    // The signal is sent only when the text is on the screen, so it finds an entry begun but not
    // finished.
    ASSERT_TRUE(session.waitForText("half typed"));
    kill(session.pid(), signal);
    auto status = session.waitForExit();
    ASSERT_TRUE(status);
    // At the prompt these signals count as a clean end, whereas a batch run reports them as 143
    // and 129.
    EXPECT_TRUE(status->cleanExit());
    EXPECT_TRUE(sameSettings(session.settingsAtStart(), session.settingsNow()));
    EXPECT_TRUE(session.cursorVisible());
  }
}

TEST(ConsoleEnds, ATerminalThatNeverAnswersTheCursorQueryStillGetsAPrompt) {
  SessionOptions options = kovranOptions();
  options.answerCursorQuery = false;
  TerminalSession session(kKovran, options);
  ASSERT_TRUE(waitForPrompt(session, 1));
  session.type("xy");
  ASSERT_TRUE(session.waitForText("File to send: xy"));
  // Clears the two letters, so that the Enter that follows is an empty line and ends the program
  // instead of naming a file.
  session.type(keys::kCtrlU);
  endWithEmptyLine(session);
}

TEST(RedirectedConsole, OutputIsExactWithCrLfLineEnds) {
  RedirectedOptions options;
  // The first carriage return ends the name and the second is an empty line, which ends the
  // program.
  options.input = "NOPE\r\r";
  RedirectedResult result = runRedirected(kKovran, options);
  ASSERT_TRUE(result.status);
  EXPECT_TRUE(result.status->cleanExit());
  // The whole output is compared, so an escape sequence for colour or cursor would fail the test.
  // The input is echoed although no terminal is there.
  EXPECT_EQ(result.output,
            "*** KOVRAN ***\r\nEnter COMx: to change port\r\n"
            "File to send: NOPE\r\nFile not found\r\n"
            "File to send: \r\n");
}

TEST(RedirectedConsole, InputEndingBeforeANameGivesTheFatalReport) {
  // One input ends before anything was typed and one in the middle of a name; both must give the
  // same report.
  for (const char* input : {"", "abc"}) {
    SCOPED_TRACE(input);
    RedirectedOptions options;
    options.input = input;
    RedirectedResult result = runRedirected(kKovran, options);
    ASSERT_TRUE(result.status);
    EXPECT_TRUE(result.status->cleanExit());
    const std::string start = "*** KOVRAN ***\r\nEnter COMx: to change port\r\nFile to send: ";
    const std::string words = "Input past end of file";
    EXPECT_EQ(result.output.substr(0, start.size()), start);
    // The size leaves no room between the prompt and the report, so for "abc" the unfinished name
    // must not be echoed either.
    EXPECT_EQ(result.output.size(), start.size() + fatalReportLength(words)) << result.output;
    EXPECT_TRUE(endsWithFatalReport(result.output, words)) << result.output;
  }
}

TEST(RedirectedConsole, LfEndsALineUnlessItFollowsACr) {
  RedirectedOptions options;
  // The first line feed ends A. The carriage return ends B and the line feed right behind it is
  // swallowed as its partner. The last one follows a line feed, so it stands for an empty line and
  // ends the program.
  options.input = "A\nB\r\n\n";
  RedirectedResult result = runRedirected(kKovran, options);
  ASSERT_TRUE(result.status);
  EXPECT_EQ(result.output,
            "*** KOVRAN ***\r\nEnter COMx: to change port\r\n"
            "File to send: A\r\nFile not found\r\n"
            "File to send: B\r\nFile not found\r\n"
            "File to send: \r\n");
}

TEST(RedirectedConsole, ARunOfRandomBytesNeverCrashesOrHangs) {
  std::string noise;
  // A fixed start gives the same 200000 bytes on every run, so a failure can be repeated.
  std::uint32_t state = 12345;
  for (int i = 0; i < 200000; ++i) {
    // Unsigned arithmetic wraps at 32 bits, which the generator relies on. The byte is taken from
    // the top because the low bits of such a sequence repeat after short periods.
    state = state * 1103515245u + 12345u;
    char byte = static_cast<char>(state >> 24);
    noise.push_back(byte == 3 ? 'x' : byte);  // the break key would end the run at once
  }
  RedirectedOptions options;
  options.input = noise;
  RedirectedResult result = runRedirected(kKovran, options);
  ASSERT_TRUE(result.status);
  EXPECT_TRUE(result.status->cleanExit());
  // What the noise produces is left open; only the banner at the very start is certain.
  EXPECT_EQ(result.output.rfind("*** KOVRAN ***\r\n", 0), 0u);
}

}  // namespace
}  // namespace kovran::e2e

namespace kovran::e2e {
namespace {

TEST(RedirectedConsole, TypingAtTheTerminalEchoesThereWhileStdoutGetsTheLines) {
  SessionOptions options = kovranOptions();
  options.stdoutPiped = true;
  TerminalSession session(kKovran, options);
  // The two banner lines are 16 and 28 bytes long with their line ends, 44 in all, so more than 40
  // means that the banner has nearly or fully arrived.
  ASSERT_TRUE(session.waitFor([&] { return session.capturedOutput().size() > 40; }));
  session.type("NOPE");
  ASSERT_TRUE(session.waitForText("NOPE"));
  session.type(keys::kEnter);
  ASSERT_TRUE(session.waitFor([&] {
    return session.capturedOutput().find("File not found") != std::string::npos;
  }));
  session.type("ab");
  session.type(keys::kCtrlC);  // no key wait: standard output is not the screen
  auto status = session.waitForExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->cleanExit());
  // Standard output gets a name only once its line is finished: NOPE is there, while the "ab"
  // given up at the break is missing before the mark.
  EXPECT_EQ(session.capturedOutput(),
            "*** KOVRAN ***\r\nEnter COMx: to change port\r\n"
            "File to send: NOPE\r\nFile not found\r\n"
            "File to send: *Break*");
  EXPECT_TRUE(sameSettings(session.settingsAtStart(), session.settingsNow()));
}

}  // namespace
}  // namespace kovran::e2e

// Every way the program ends, each from the state it is met in, gives the whole terminal back.
namespace kovran::e2e {
namespace {

// What a shell's printf may leave the terminal drawing in before the program starts.
const std::string kOddPen = "\x1b[1;7;33;41m";
const std::string kBigFile = "BIG.BIN";

// A terminal, a serial line and a large file to send, put together for the tests of how the
// program ends and how it is stopped.
class TerminalRig {
 public:
  // Takes over only the fields named here; the width, the port and the working directory are the
  // rig's own. A test that needs another option has to have it copied here, or its setting is
  // silently lost.
  explicit TerminalRig(SessionOptions options = {}) {
    // Written before the program starts, so the file is there when its name is typed. Being 65536
    // times the same letter, it lets a test predict the bytes sent from their number alone.
    std::ofstream(files_.path() / kBigFile, std::ios::binary) << std::string(64 * 1024, 'k');
    SessionOptions all = kovranOptions(80, line.path());
    all.workingDirectory = files_.path().string();
    // An empty value stands for the odd pen, so every rig starts from a terminal with a changed
    // look.
    all.drawnBefore = options.drawnBefore.empty() ? kOddPen : options.drawnBefore;
    all.stdinPiped = options.stdinPiped;
    all.answerCursorQuery = options.answerCursorQuery;
    all.asForegroundJob = options.asForegroundJob;
    all.answerDelay = options.answerDelay;
    session = std::make_unique<TerminalSession>(kKovran, all);
  }

  // Types the big file's name and waits until its port is open.
  bool beginSending() {
    // Needs the program to be at its prompt with an empty line. No byte is requested here, so the
    // transfer waits until the test sends requests on the line.
    session->type(kBigFile);
    session->type(keys::kEnter);
    return session->waitForText("Sending file, press Esc to stop");
  }

  SerialLine line;
  std::unique_ptr<TerminalSession> session;

 private:
  TempDirectory files_;
};

// Both flags must be clear. Before its start and while it has given the terminal back, the program
// leaves at least one of them set, which is how the tests tell the two states apart.
bool isRaw(const termios& settings) { return (settings.c_lflag & (ICANON | ECHO)) == 0; }

struct EndCase {
  const char* name;
  SessionOptions options;
  bool terminalStays;  // false: the terminal went away; only a clean exit can be seen
  // Brings the program into the state under test and then ends it; the loop in the test waits for
  // the exit and checks the terminal.
  std::function<void(TerminalRig&)> reachAndEnd;
};

void atPrompt(TerminalRig& rig) { ASSERT_TRUE(waitForPrompt(*rig.session, 1)); }

void inKeyWait(TerminalRig& rig) {
  atPrompt(rig);
  rig.session->type(keys::kCtrlC);
  ASSERT_TRUE(rig.session->waitForText("Hit any key to return to system"));
}

// Builds a step for the table from a state and a signal. Both are captured by value, because the
// returned function runs long after this call.
std::function<void(TerminalRig&)> signalAfter(void (*reach)(TerminalRig&), int signal) {
  return [reach, signal](TerminalRig& rig) {
    reach(rig);
    rig.session->signalProgram(signal);
  };
}

void sending(TerminalRig& rig) {
  atPrompt(rig);
  ASSERT_TRUE(rig.beginSending());
  // Many more requests than are waited for: the end comes after the first byte, when the program
  // may still have most of the 1500 to answer.
  rig.line.sendRequests(1500);
  ASSERT_TRUE(rig.line.waitForBytes(1));
}

// The port is open and nothing is requested, so the program sits in its wait and the signal has to
// interrupt that.
void waitingForARequest(TerminalRig& rig) {
  atPrompt(rig);
  ASSERT_TRUE(rig.beginSending());
}

// Used with a terminal that gives no answer, so once the query has been seen the program is still
// waiting for the reply when the signal comes.
void inCursorQuery(TerminalRig& rig) {
  ASSERT_TRUE(rig.session->waitFor([&] { return rig.session->cursorQueriesSeen() > 0; }));
}

SessionOptions pipedInput() {
  SessionOptions options;
  options.stdinPiped = true;
  return options;
}

SessionOptions silentTerminal() {
  SessionOptions options;
  options.answerCursorQuery = false;
  return options;
}

TEST(EveryEnd, GivesTheTerminalBackWhole) {
  const EndCase cases[] = {
      {"empty line", {}, true,
       [](TerminalRig& rig) {
         atPrompt(rig);
         rig.session->type(keys::kEnter);
       }},
      {"break and a key", {}, true,
       [](TerminalRig& rig) {
         inKeyWait(rig);
         ASSERT_TRUE(pressKeysUntilExit(*rig.session));
       }},
      {"fatal report", pipedInput(), true,
       [](TerminalRig& rig) {
         atPrompt(rig);
         // Closing the pipe gives the program an end of input at the prompt, with no name typed.
         rig.session->closeInput();
         ASSERT_TRUE(rig.session->waitForText("Input past end of file"));
       }},
      {"SIGTERM at the prompt", {}, true, signalAfter(atPrompt, SIGTERM)},
      {"SIGHUP at the prompt", {}, true, signalAfter(atPrompt, SIGHUP)},
      {"SIGTERM during a transfer", {}, true, signalAfter(sending, SIGTERM)},
      {"SIGHUP during a transfer", {}, true, signalAfter(sending, SIGHUP)},
      {"SIGTERM waiting for a request", {}, true, signalAfter(waitingForARequest, SIGTERM)},
      {"SIGHUP waiting for a request", {}, true, signalAfter(waitingForARequest, SIGHUP)},
      {"SIGTERM in the cursor query", silentTerminal(), true,
       signalAfter(inCursorQuery, SIGTERM)},
      {"SIGHUP in the cursor query", silentTerminal(), true, signalAfter(inCursorQuery, SIGHUP)},
      {"SIGTERM in the key wait", {}, true, signalAfter(inKeyWait, SIGTERM)},
      {"SIGHUP in the key wait", {}, true, signalAfter(inKeyWait, SIGHUP)},
      {"redirected input ends in a transfer", pipedInput(), true,
       [](TerminalRig& rig) {
         atPrompt(rig);
         ASSERT_TRUE(rig.beginSending());
         // The same end of input, but met in the middle of a transfer that has not been asked for
         // a single byte.
         rig.session->closeInput();
       }},
      {"terminal hangs up at the prompt", {}, false,
       [](TerminalRig& rig) {
         atPrompt(rig);
         rig.session->hangUp();
       }},
      {"terminal hangs up in a transfer", {}, false,
       [](TerminalRig& rig) {
         sending(rig);
         rig.session->hangUp();
       }},
  };
  for (const EndCase& test : cases) {
    SCOPED_TRACE(test.name);
    // Each case gets its own terminal, line and program, so what one end leaves behind cannot help
    // the next.
    TerminalRig rig(test.options);
    test.reachAndEnd(rig);
    TerminalSession& session = *rig.session;
    auto status = session.waitForExit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->cleanExit());
    // A terminal that has hung up can no longer show its settings, cursor or pen.
    if (!test.terminalStays) continue;
    EXPECT_TRUE(sameSettings(session.settingsAtStart(), session.settingsNow()));
    EXPECT_TRUE(session.cursorVisible());
    // This sequence asks for the terminal's own default cursor shape, so the last shape the
    // program sets must not be one of its own.
    EXPECT_EQ(session.lastCursorShapeSequence(), "\x1b[0 q");
    // The pen was bold, inverse, yellow on red before the start, so a default pen shows that the
    // program reset it and did not merely leave it alone.
    EXPECT_TRUE(session.pen().isDefault());
  }
}

TEST(TextLook, TheProgramsTextIsInTheDefaultLookWhateverTheTerminalDrewBefore) {
  struct Start {
    const char* name;
    std::string drawnBefore;
  };
  // The added sequence puts the cursor at row 24, column 1, counted from 1. Each new line then
  // scrolls, and the rows that come into view could take on the odd background.
  const Start starts[] = {{"on the first row", kOddPen},
                          {"on the last row, so rows scroll into view", kOddPen + "\x1b[24;1H"}};
  for (const Start& start : starts) {
    SCOPED_TRACE(start.name);
    SessionOptions options;
    options.drawnBefore = start.drawnBefore;
    TerminalRig rig(options);
    TerminalSession& session = *rig.session;
    ASSERT_TRUE(waitForPrompt(session, 1));
    session.type("NOPE");
    session.type(keys::kEnter);
    ASSERT_TRUE(waitForPrompt(session, 2));
    std::vector<std::string> rows = session.rows();
    // With scrolling the banner is not on a known row, so it is looked up and the places below
    // count from it. If it is missing, the index equals the number of rows and the next check
    // fails.
    int banner = static_cast<int>(std::find(rows.begin(), rows.end(), "*** KOVRAN ***") - rows.begin());
    ASSERT_LT(banner, static_cast<int>(rows.size()));
    struct Place {
      const char* what;
      int row;
      int column;
    };
    // Besides the texts, two blank cells at column 60 are checked, since a wrong background would
    // show there even when each letter looks right.
    for (Place place : {Place{"banner", 0, 0}, Place{"second banner line", 1, 5},
                        Place{"prompt", 2, 0}, Place{"typed text", 2, 14}, Place{"message", 3, 0},
                        Place{"blank after the message", 3, 60}, Place{"next prompt's row", 4, 60}}) {
      SCOPED_TRACE(place.what);
      EXPECT_TRUE(session.lookAt(banner + place.row, place.column).isDefault());
    }
    endWithEmptyLine(session);
    EXPECT_TRUE(session.pen().isDefault());
  }
}

// Stops and continues at random moments, as a shell's job control and a kill would make them.
// Every key typed after a continue must be read, every requested byte sent once and in order,
// and the screen and settings must be as before the stop.
class StopAndContinue : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter chooses how the program is started: true makes it a foreground job of another
  // session leader, false leaves it the leader itself.
  SessionOptions options() const {
    SessionOptions options;
    options.asForegroundJob = GetParam();
    return options;
  }

  // Both ends are possible, so a wait of 0 ms, a continue right after the stop, belongs to the
  // range.
  std::chrono::milliseconds randomUpTo(int ms) {
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, ms)(random_));
  }

  // A real terminal keeps drawing and answering while the test waits.
  static void keepDrawingFor(TerminalSession& session, std::chrono::milliseconds time) {
    // The condition never holds, so the wait takes its full time while the session goes on serving
    // the terminal. A plain sleep would leave the program's output unread and its queries
    // unanswered.
    session.waitFor([] { return false; }, time);
  }

  // A stop, a continue up to maxGapMs later, then the program's settings back.
  void stopAndContinue(TerminalSession& session, int maxGapMs) {
    session.signalProgram(SIGTSTP);
    keepDrawingFor(session, randomUpTo(maxGapMs));
    session.signalProgram(SIGCONT);
    // Right after the signals the settings may still be the raw ones from before the stop, and the
    // check below would pass too early. The short wait gives the program time to act on them.
    keepDrawingFor(session, std::chrono::milliseconds(20));
    ASSERT_TRUE(session.waitFor([&] { return isRaw(session.settingsNow()); }));
  }

  static void expectGivenBack(TerminalSession& session) {
    auto status = session.waitForExit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->cleanExit());
    EXPECT_TRUE(sameSettings(session.settingsAtStart(), session.settingsNow()));
    EXPECT_TRUE(session.cursorVisible());
    EXPECT_EQ(session.lastCursorShapeSequence(), "\x1b[0 q");
    EXPECT_TRUE(session.pen().isDefault());
  }

  // Looks at the row the cursor is on, because a redraw after a continue may have moved the prompt
  // down.
  static std::string cursorRow(const TerminalSession& session) {
    return session.row(session.cursor().row);
  }

  // The seed is fixed and each test gets a new fixture, so every test draws the same waits on each
  // run; the exact moment a signal arrives still depends on the machine.
  std::mt19937 random_{20261224};
};

TEST_P(StopAndContinue, DuringStartUpTheEmptyLineStillEndsTheProgram) {
  for (int trial = 0; trial < 24; ++trial) {
    SCOPED_TRACE(trial);
    // Every other terminal answers the cursor query late, so that the stop meets the query.
    bool answersLate = trial % 2 == 1;
    SessionOptions late = options();
    // The reply takes 60 ms and the stop comes at most 40 ms after the query was seen, so the stop
    // is sent while the reply is still under way.
    if (answersLate) late.answerDelay = std::chrono::milliseconds(60);
    TerminalRig rig(late);
    TerminalSession& session = *rig.session;
    if (GetParam()) {
      // Until the program owns the foreground, a stop would test the start of the job and not the
      // program.
      ASSERT_TRUE(session.waitForForegroundJob());
    }
    if (answersLate) {
      ASSERT_TRUE(session.waitFor([&] { return session.cursorQueriesSeen() > 0; }));
    }
    keepDrawingFor(session, randomUpTo(answersLate ? 40 : 100));
    // With a gap of up to 300 ms the late reply can arrive both while the program is stopped and
    // after it goes on.
    stopAndContinue(session, 300);
    ASSERT_TRUE(waitForPrompt(session, 1));
    session.type(keys::kEnter);
    expectGivenBack(session);
    // A continue that meets the read shows the prompt once more on the next row.
    const std::string started = "*** KOVRAN ***\nEnter COMx: to change port\nFile to send:";
    EXPECT_THAT(session.screenText(), AnyOf(Eq(started), Eq(started + "\nFile to send:")));
  }
}

TEST_P(StopAndContinue, AtThePromptInATransferAndInTheKeyWaitNothingIsLost) {
  TerminalRig rig(options());
  TerminalSession& session = *rig.session;
  ASSERT_TRUE(waitForPrompt(session, 1));

  std::string typed;
  for (char key = 'a'; key < 'i'; ++key) {
    // Each of the eight keys, a to h, is typed right after a stop and a continue, and the row must
    // then show everything typed so far.
    stopAndContinue(session, 60);
    session.type(std::string(1, key));
    typed += key;
    ASSERT_TRUE(session.waitFor([&] { return cursorRow(session) == kPrompt + typed; }))
        << session.screenText();
    EXPECT_TRUE(session.cursorVisible());
    // The underline shape means that insert mode is off, as it was before the stop.
    EXPECT_EQ(session.cursorShape(), CursorShape::Underline);
  }
  // 14 columns of prompt and eight letters put the cursor at column 22.
  EXPECT_EQ(session.cursor().column, 14 + static_cast<int>(typed.size()));
  // The letters must go before the transfer starts, or the name of the big file would be added to
  // them.
  session.type(keys::kCtrlU);
  ASSERT_TRUE(session.waitFor([&] { return cursorRow(session) == "File to send:"; }));

  ASSERT_TRUE(rig.beginSending());
  std::size_t asked = 0;
  for (int round = 0; round < 8; ++round) {
    // The requests are sent before the stop, so some can be pending while the program stands
    // still. Eight rounds ask for 1600 bytes, far less than the file holds, so the transfer cannot
    // finish by itself.
    rig.line.sendRequests(200);
    asked += 200;
    stopAndContinue(session, 60);
    ASSERT_TRUE(rig.line.waitForBytes(asked));
  }
  // Gives surplus bytes time to arrive; without it a byte sent twice at the very end could be
  // missed.
  keepDrawingFor(session, std::chrono::milliseconds(50));
  EXPECT_EQ(rig.line.received(), std::string(asked, 'k'));  // once each, in order, none unasked
  EXPECT_FALSE(session.cursorVisible());  // hidden again, as before the stops
  session.type(keys::kEsc);
  ASSERT_TRUE(waitForPrompt(session, 2));

  session.type(keys::kCtrlC);
  ASSERT_TRUE(session.waitForText("Hit any key to return to system"));
  for (int round = 0; round < 5; ++round) {
    stopAndContinue(session, 60);
    // Neither the stop nor the continue may pass for the key the program is waiting for.
    EXPECT_TRUE(session.running());
  }
  ASSERT_TRUE(pressKeysUntilExit(session));
  expectGivenBack(session);
}

// As under a job-control shell: Ctrl-Z, the shell's lines, `fg`, then more keys.
TEST_P(StopAndContinue, AfterAShellsLinesThePromptAndTheLineComeBackBelowThem) {
  TerminalRig rig(options());
  TerminalSession& session = *rig.session;
  ASSERT_TRUE(waitForPrompt(session, 1));
  session.type("ab");
  ASSERT_TRUE(session.waitFor([&] { return session.row(2) == kPrompt + "ab"; }));

  session.signalProgram(SIGTSTP);
  // A foreground job must have given the settings back before the shell's lines are drawn. For a
  // session leader the condition holds at once, so nothing is required of it here.
  ASSERT_TRUE(session.waitFor([&] { return !isRaw(session.settingsNow()) || !GetParam(); }));
  // Starts on a new row and fills rows 3 to 5, so the prompt that comes back belongs on a later
  // one.
  session.writeAsAnotherProgram("\r\n[1]+  Stopped                 kovran\r\n$ fg\r\nkovran\r\n");
  ASSERT_TRUE(session.waitForText("$ fg"));
  session.signalProgram(SIGCONT);
  ASSERT_TRUE(session.waitFor([&] { return isRaw(session.settingsNow()); }));

  session.type("cd");
  // The letters typed before the stop and after it must form one entry, and the whole of it is
  // drawn again.
  ASSERT_TRUE(session.waitFor([&] { return cursorRow(session) == kPrompt + "abcd"; }))
      << session.screenText();
  EXPECT_GT(session.cursor().row, 5);  // below the shell's lines, which stay
  EXPECT_EQ(session.row(4), "$ fg");
  // 14 columns of prompt and the four letters of abcd.
  EXPECT_EQ(session.cursor().column, 18);
  EXPECT_TRUE(session.cursorVisible());
  EXPECT_EQ(session.cursorShape(), CursorShape::Underline);

  // Backspace takes the d, Home goes to the a, and X overwrites it, leaving Xbc with the cursor at
  // column 15. This shows that the editor's own position still agrees with the screen.
  session.type(std::string(keys::kBackspace) + std::string(keys::kHome) + "X");
  ASSERT_TRUE(session.waitFor([&] { return cursorRow(session) == kPrompt + "Xbc"; }))
      << session.screenText();
  EXPECT_EQ(session.cursor().column, 15);

  session.type(keys::kEnter);  // no such file: the whole line was read
  ASSERT_TRUE(session.waitForText("File not found"));
  // The third prompt: one from the start, one drawn again after the continue, and this one after
  // the message.
  ASSERT_TRUE(waitForPrompt(session, 3));
  session.type(keys::kEnter);
  expectGivenBack(session);
}

INSTANTIATE_TEST_SUITE_P(AsSessionLeaderOrForegroundJob, StopAndContinue,
                         ::testing::Values(false, true));


}  // namespace
}  // namespace kovran::e2e
