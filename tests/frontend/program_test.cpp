/*
 * Runs the whole program over fakes and judges it by what a user and a device would see: screen or
 * redirected output, bytes sent on the line, DTR and open file handles. The rig types one answer
 * each time a new prompt shows, and an empty answer ends the program. During a transfer the
 * program sleeps in the scripted waiter, which first plays the queued steps and then lets the
 * device send requests, each '!' asking for one byte. Script and answers must therefore be set
 * before run() is called. A sleep with nothing left to happen throws instead of hanging.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

#include "program_rig.h"
#include "support/fatal_report.h"

namespace kovran {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const Text kBanner = "*** KOVRAN ***\r\nEnter COMx: to change port\r\n";

// The values wrap from 255 to 0, so byte 256 is 0 again and longer contents include NUL, '!' and
// control values.
Bytes countingBytes(std::size_t length) {
  Bytes bytes(length);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
  return bytes;
}

Text asText(const Bytes& bytes) { return Text(bytes.begin(), bytes.end()); }

TEST(PromptLoop, BannerThenPromptWithTypingFromColumn15) {
  ProgramRig rig;
  rig.terminal.typeIn("AB");
  rig.terminal.whenInputRunsDry([](FakeTerminal& t) {
    // Positions count from 0: the prompt takes 14 cells, so after "AB" the cursor stands in cell
    // 16 of the third row.
    EXPECT_EQ(t.cursor(), (FakeTerminal::Position{2, 16}));
    t.typeIn("\x15\r");  // Ctrl-U empties the line; the empty line ends the program
  });
  EXPECT_EQ(rig.run(), 0);
  EXPECT_THAT(rig.terminal.screenRows(),
              ElementsAre("*** KOVRAN ***", "Enter COMx: to change port", "File to send:", ""));
  EXPECT_THAT(rig.terminal.screenBytes(), Not(HasSubstr("Hit any key")));
  EXPECT_TRUE(rig.terminal.givenBack());
}

TEST(PromptLoop, PortNamesSwitchSilentlyAndOtherSpellingsAreFileNames) {
  struct Case {
    Text typed;
    int port;  // where F.BIN goes next; -1: the line was taken as a file name
  };
  for (const Case& c : {Case{"COM1:", 0}, Case{"COM2:", 1}, Case{"COM3:", 2}, Case{"COM4:", 3},
                        Case{"COM2", -1}, Case{" COM2:", -1}, Case{"COM5:", -1},
                        Case{"com3:", -1}}) {
    SCOPED_TRACE(c.typed);
    ProgramRig rig;
    rig.files.addFile("/F.BIN", Text("x"));
    rig.answers = {c.typed + "\r", "F.BIN\r", "\r"};
    // A spelling taken as a file name leaves the port unchanged, so F.BIN must then go out on the
    // first line, index 0.
    int port = c.port < 0 ? 0 : c.port;
    rig.deviceRequests(1, port);
    rig.run();
    EXPECT_EQ(rig.line(port).sent, "x");
    EXPECT_EQ(occurrences(rig.shown(), "File not found"), c.port < 0 ? 1u : 0u);
    // Cut from F.BIN on, because the banner and the echoed choice themselves contain "COM".
    Text afterTheChoice = rig.shown().substr(rig.shown().find("F.BIN"));
    EXPECT_THAT(afterTheChoice, Not(HasSubstr("COM")));
  }
}

TEST(PromptLoop, RedirectedOutputGetsCrLfLinesAndTheTypedLine) {
  ProgramRig rig;
  rig.terminal.redirectOutput();
  rig.answers = {"NOPE\r", "\r"};
  rig.run();
  // Redirected output holds the typed name as well, so the log reads like the screen. The last
  // line is the empty answer that ends the program.
  EXPECT_EQ(rig.terminal.stdoutBytes(), kBanner +
                                            "File to send: NOPE\r\n"
                                            "File not found\r\n"
                                            "File to send: \r\n");
}

TEST(ErrorTrap, InputEndingBeforeAnyNameGivesTheFatalReportAndNoKeyWait) {
  ProgramRig rig;
  rig.terminal.redirectInput();
  rig.terminal.redirectOutput();
  rig.terminal.endInput();
  EXPECT_EQ(rig.run(), 0);
  const Text& out = rig.terminal.stdoutBytes();
  // 14 is the length of "File to send: ".
  EXPECT_EQ(out.substr(0, kBanner.size() + 14), kBanner + "File to send: ");
  EXPECT_TRUE(endsWithFatalReport(out, "Input past end of file")) << out;
  EXPECT_THAT(out, Not(HasSubstr("Hit any key")));
}

TEST(ErrorTrap, InputEndingAfterAStageIsSetEndsByTheFatalPathToo) {
  ProgramRig rig;
  rig.terminal.redirectInput();
  rig.terminal.redirectOutput();
  rig.terminal.typeIn("NOPE\r");
  rig.terminal.endInput();
  rig.run();
  const Text& out = rig.terminal.stdoutBytes();
  EXPECT_EQ(occurrences(out, "File not found"), 1u);
  EXPECT_EQ(occurrences(out, "File to send: "), 2u);
  EXPECT_TRUE(endsWithFatalReport(out, "Input past end of file")) << out;
}

TEST(ErrorTrap, BreakAtThePromptEndsAfterTheKeyWait) {
  ProgramRig rig;
  // Were zz kept, its first letter would answer the key wait; the hook types the real key only
  // once that message shows.
  rig.terminal.typeIn("abc\x03zz");  // what follows the break is type-ahead, discarded
  rig.terminal.whenInputRunsDry([](FakeTerminal& t) {
    if (t.screenBytes().find("Hit any key") != Text::npos) t.typeIn("k");
  });
  EXPECT_EQ(rig.run(), 0);
  EXPECT_THAT(rig.terminal.screenRows(),
              ElementsAre("*** KOVRAN ***", "Enter COMx: to change port",
                          "File to send: abc*Break*", "Hit any key to return to system", ""));
  EXPECT_EQ(rig.terminal.bytesNotTaken(), 0u);
  EXPECT_TRUE(rig.terminal.givenBack());
}

TEST(ErrorTrap, BreakWithRedirectedInputHasNoKeyWait) {
  ProgramRig rig;
  rig.terminal.redirectInput();
  rig.terminal.typeIn("ab\x03");
  rig.terminal.endInput();
  EXPECT_EQ(rig.run(), 0);
  EXPECT_THAT(rig.terminal.screenBytes(), HasSubstr("ab*Break*"));
  EXPECT_THAT(rig.terminal.screenBytes(), Not(HasSubstr("Hit any key")));
}

TEST(ErrorTrap, AMissingPortAfterAGoodCheckClosesTheFile) {
  ProgramRig rig;
  rig.files.addFile("/F.BIN", Text("abc"));
  // The name is accepted first and only then does opening COM1 fail, so the file is already open
  // when the error strikes. COM2 serves the second attempt.
  rig.line(0).present = false;
  rig.line(1).present = true;
  rig.answers = {"F.BIN\r", "COM2:\r", "F.BIN\r", "\r"};
  rig.deviceRequests(3, 1);
  rig.run();
  EXPECT_THAT(rig.terminal.screenRows()[3], "An error occured");
  EXPECT_EQ(rig.line(1).sent, "abc");  // the next transfer starts afresh
  EXPECT_EQ(rig.files.openHandles(), 0);
}

TEST(Transfer, EveryByteOncePerRequestAndNothingAfterTheLast) {
  // The lengths lie on both sides of the 1024-byte step between marks and include the empty file,
  // which must end without sending or marking anything.
  for (std::size_t length : {0u, 1u, 2u, 3u, 1023u, 1024u, 1025u, 3000u}) {
    SCOPED_TRACE(length);
    ProgramRig rig;
    Bytes content = countingBytes(length);
    rig.files.addFile("/DATA.BIN", content);
    rig.answers = {"data.bin\r", "\r"};
    // Bursts the receive buffer can hold, and five requests more than the file has bytes.
    rig.deviceRequests(length + 5, 0, 1000);
    rig.run();
    EXPECT_EQ(rig.line().sent, asText(content));
    // The count starts at the transfer, as the banner has asterisks of its own. One mark stands
    // for each 1024 bytes begun: 1024 bytes give (1024 + 1023) / 1024 = 1, 1025 give 2 and 3000
    // give 3.
    Text transfer = rig.shown().substr(rig.shown().find("Sending file"));
    EXPECT_EQ(occurrences(transfer, "*"), (length + 1023) / 1024);
    EXPECT_THAT(rig.shown(), HasSubstr("Sending file, press Esc to stop\r\n"));
    EXPECT_THAT(rig.shown(), HasSubstr("\r\nEnd of file reached\r\nFile to send: "));
    EXPECT_FALSE(rig.line().dtr);
    EXPECT_EQ(rig.files.openHandles(), 0);
  }
}

TEST(Transfer, BytesOtherThanRequestsAreDropped) {
  ProgramRig rig;
  rig.files.addFile("/F.BIN", Text("abc"));
  rig.answers = {"F.BIN\r", "\r"};
  // The explicit length keeps the text from ending at the NUL. Its three '!' fetch all of "abc";
  // the transfer has to end without another sleep, since the script holds no further step.
  rig.waiter.steps.push_back([&] { rig.line().arrive(Text("x!\x00y!\xff!", 7)); });
  rig.run();
  EXPECT_EQ(rig.line().sent, "abc");
}

TEST(Transfer, EscStopsWhileWaitingAndRightAfterAByte) {
  for (bool afterByte : {false, true}) {
    SCOPED_TRACE(afterByte);
    ProgramRig rig;
    rig.files.addFile("/F.BIN", Text("abcdef"));
    rig.answers = {"F.BIN\r", "\r"};
    rig.waiter.steps.push_back([&] { rig.line().arrive("!!"); });
    // Typed while the line is busy, Esc is seen by the poll after a byte; on a quiet line, by
    // the wait's poll.
    rig.waiter.steps.push_back([&] {
      rig.terminal.typeIn("\x1b");
      rig.terminal.pause();
      if (afterByte) rig.line().arrive("!");
    });
    rig.run();
    // The first step sends "ab". With a further request beside Esc, "c" still goes out before the
    // key is polled; without one, the wait finds Esc first.
    EXPECT_EQ(rig.line().sent, afterByte ? "abc" : "ab");
    EXPECT_THAT(rig.shown(), HasSubstr("*\r\nFile to send: "));
    EXPECT_THAT(rig.shown(), Not(HasSubstr("End of file")));
    EXPECT_EQ(rig.files.openHandles(), 0);
    EXPECT_FALSE(rig.line().dtr);
  }
}

TEST(Transfer, WhileBytesKeepArrivingTheKeyboardWaits) {
  ProgramRig rig;
  rig.files.addFile("/F.BIN", Text("abc"));
  rig.answers = {"F.BIN\r", "\r"};
  rig.waiter.steps.push_back([&] {
    // The four x are dropped without a look at the keyboard. The first '!' sends "a", the poll
    // after it finds Esc, and the second '!' stays unanswered.
    rig.line().arrive("xxxx!!");
    rig.terminal.typeIn("\x1b");
    rig.terminal.pause();
  });
  rig.run();
  EXPECT_EQ(rig.line().sent, "a");  // Esc is noticed only after the first byte went out
}

TEST(Transfer, OtherKeysAreConsumedAndStopNothing) {
  ProgramRig rig;
  rig.files.addFile("/F.BIN", Text("abcd"));
  rig.answers = {"F.BIN\r", "\r"};
  rig.waiter.steps.push_back([&] {
    rig.terminal.typeIn("q\x03");  // Ctrl-C is an ordinary key during a transfer
    rig.line().arrive("!");
  });
  // Takes over once the queued step is used up. Its four requests are more than the three bytes
  // still to go.
  rig.deviceRequests(4);
  rig.run();
  EXPECT_EQ(rig.line().sent, "abcd");
  EXPECT_THAT(rig.terminal.screenRows().back(), "");
  // The q was consumed by the transfer; left in the input, it would show up at this prompt.
  EXPECT_THAT(rig.shown(), HasSubstr("End of file reached\r\nFile to send: \r\n"));
}

TEST(Transfer, AFailureMessageFollowsTheMarksWhenItFitsTheRow) {
  struct Case {
    std::size_t marks;
    bool sameRow;
  };
  // The message has 16 characters, so after 64 marks it just fills an 80-column row, while 65
  // marks would need 81 and push it to the next.
  for (const Case& c : {Case{64, true}, Case{65, false}}) {
    SCOPED_TRACE(c.marks);
    ProgramRig rig;
    // Puts the failure two bytes into the block of the last mark: for 64 marks, 63 * 1024 + 2 =
    // 64514 bytes. The number is even, so it is a whole count of two-byte reads, and read 32258 is
    // the one that fails.
    std::size_t sentBeforeFailure = (c.marks - 1) * 1024 + 2;
    rig.files.addFile("/BIG.BIN", countingBytes(sentBeforeFailure + 100));
    // Each read fetches two bytes; the read after the last whole word sent fails.
    rig.files.failRead("/BIG.BIN", FileError::InputOutput,
                       static_cast<int>(sentBeforeFailure / 2 + 1));
    rig.answers = {"BIG.BIN\r", "\r"};
    // The one extra request makes the program go on to the read that fails.
    rig.deviceRequests(sentBeforeFailure + 1);
    rig.run();
    EXPECT_EQ(rig.line().sent.size(), sentBeforeFailure);
    // Rows 0 and 1 hold the banner, 2 the prompt, 3 the "Sending file" line and 4 the marks.
    std::vector<Text> rows = rig.terminal.screenRows();
    Text marks(c.marks, '*');
    if (c.sameRow) {
      EXPECT_EQ(rows[4], marks + "An error occured");
      EXPECT_EQ(rows[5], "File to send:");
    } else {
      EXPECT_EQ(rows[4], marks);
      EXPECT_EQ(rows[5], "An error occured");
    }
    EXPECT_EQ(rig.files.openHandles(), 0);
  }
}

TEST(Transfer, AHangUpEndsTheTransferAndTheNextOneWorks) {
  ProgramRig rig;
  rig.files.addFile("/F.BIN", Text("abcdef"));
  rig.answers = {"F.BIN\r", "F.BIN\r", "\r"};
  rig.waiter.steps.push_back([&] { rig.line().arrive("!!"); });
  rig.waiter.steps.push_back([&] { rig.line().hungUp = true; });
  // Runs before the second name is typed, so the line is back by the time the program opens it
  // again. The queue is shared by both transfers: the first uses two steps, the second the last
  // one.
  rig.atPrompt = [&](std::size_t prompt) {
    if (prompt == 2) rig.line().hungUp = false;  // the device is back for the next transfer
  };
  rig.waiter.steps.push_back([&] { rig.line().arrive("!!!!!!"); });
  rig.run();
  // The second transfer begins at the file's first byte, not where the hang-up cut the first one
  // off.
  EXPECT_EQ(rig.line().sent, "ab" "abcdef");
  EXPECT_EQ(occurrences(rig.shown(), "An error occured"), 1u);
  EXPECT_EQ(occurrences(rig.shown(), "End of file reached"), 1u);
}

TEST(Transfer, RedirectedInputRunningOutEndsTheProgramQuietly) {
  ProgramRig rig;
  rig.files.addFile("/F.BIN", Text("abc"));
  rig.terminal.redirectInput();
  rig.terminal.redirectOutput();
  rig.terminal.typeIn("F.BIN\r");
  rig.terminal.endInput();
  EXPECT_EQ(rig.run(), 0);
  // No fatal report here, unlike input that ends at a prompt: during a transfer the end of input
  // just stops the program.
  EXPECT_EQ(rig.terminal.stdoutBytes(),
            kBanner + "File to send: F.BIN\r\nSending file, press Esc to stop\r\n");
  EXPECT_EQ(rig.line().sent, "");  // the wait's key poll found the input's end
  EXPECT_EQ(rig.files.openHandles(), 0);
  EXPECT_FALSE(rig.line().dtr);
}

}  // namespace
}  // namespace kovran
