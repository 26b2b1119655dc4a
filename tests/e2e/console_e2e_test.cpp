// build/kovran at the prompt: the screen it draws, the line editor on a real terminal, and
// every way it ends, each leaving the terminal as it was.
#include <gmock/gmock.h>

#include "kovran_session.h"
#include "support/fatal_report.h"

namespace kovran::e2e {
namespace {

using ::testing::ElementsAre;

class ConsoleAtWidth : public ::testing::TestWithParam<int> {};

TEST_P(ConsoleAtWidth, BannerPromptAndEditing) {
  TerminalSession session(kKovran, kovranOptions(GetParam()));
  ASSERT_TRUE(waitForPrompt(session, 1));
  EXPECT_EQ(session.row(0), "*** KOVRAN ***");
  EXPECT_EQ(session.row(1), "Enter COMx: to change port");
  EXPECT_EQ(session.cursor(), (CursorPosition{2, 14}));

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
  ASSERT_TRUE(session.waitFor([&] { return session.row(2) == "File to send:"; }));
  endWithEmptyLine(session);
}

TEST_P(ConsoleAtWidth, ALongLineWrapsAtTheWidth) {
  int width = GetParam();
  TerminalSession session(kKovran, kovranOptions(width));
  ASSERT_TRUE(waitForPrompt(session, 1));
  std::string typed(static_cast<std::size_t>(width), 'w');
  session.type(typed);
  int onFirstRow = width - 14;
  std::string rest(typed.size() - static_cast<std::size_t>(onFirstRow), 'w');
  ASSERT_TRUE(session.waitFor([&] { return session.row(3) == rest; }));
  EXPECT_EQ(session.row(2), kPrompt + std::string(static_cast<std::size_t>(onFirstRow), 'w'));
  session.type(keys::kEnter);  // no such file
  ASSERT_TRUE(session.waitForText("File not found"));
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
  EXPECT_EQ(session.row(2), "File to send: abc*Break*");
  EXPECT_EQ(session.row(3), "Hit any key to return to system");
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
    ASSERT_TRUE(session.waitForText("half typed"));
    kill(session.pid(), signal);
    auto status = session.waitForExit();
    ASSERT_TRUE(status);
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
  session.type(keys::kCtrlU);
  endWithEmptyLine(session);
}

TEST(RedirectedConsole, OutputIsExactWithCrLfLineEnds) {
  RedirectedOptions options;
  options.input = "NOPE\r\r";
  RedirectedResult result = runRedirected(kKovran, options);
  ASSERT_TRUE(result.status);
  EXPECT_TRUE(result.status->cleanExit());
  EXPECT_EQ(result.output,
            "*** KOVRAN ***\r\nEnter COMx: to change port\r\n"
            "File to send: NOPE\r\nFile not found\r\n"
            "File to send: \r\n");
}

TEST(RedirectedConsole, InputEndingBeforeANameGivesTheFatalReport) {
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
    EXPECT_EQ(result.output.size(), start.size() + fatalReportLength(words)) << result.output;
    EXPECT_TRUE(endsWithFatalReport(result.output, words)) << result.output;
  }
}

TEST(RedirectedConsole, LfEndsALineUnlessItFollowsACr) {
  RedirectedOptions options;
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
  std::uint32_t state = 12345;
  for (int i = 0; i < 200000; ++i) {
    state = state * 1103515245u + 12345u;
    char byte = static_cast<char>(state >> 24);
    noise.push_back(byte == 3 ? 'x' : byte);  // the break key would end the run at once
  }
  RedirectedOptions options;
  options.input = noise;
  RedirectedResult result = runRedirected(kKovran, options);
  ASSERT_TRUE(result.status);
  EXPECT_TRUE(result.status->cleanExit());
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
  EXPECT_EQ(session.capturedOutput(),
            "*** KOVRAN ***\r\nEnter COMx: to change port\r\n"
            "File to send: NOPE\r\nFile not found\r\n"
            "File to send: *Break*");
  EXPECT_TRUE(sameSettings(session.settingsAtStart(), session.settingsNow()));
}

}  // namespace
}  // namespace kovran::e2e
