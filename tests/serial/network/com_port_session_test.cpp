/*
 * Drives a ComPortSession with no socket: the bytes a server would send go in through take(), and
 * what the session wants to send back is read from outgoing(). A session moves through start(),
 * the server's DO for COM-PORT-OPTION and the purge acknowledgement, and only then is its line
 * open. Several tests stop between those steps to see what is held back, dropped or timed out.
 * Time comes from a fake clock, so waits end exactly when a test says so.
 */
#include "serial/network/com_port_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "serial/network/telnet_printers.h"
#include "serial/network/telnet_bytes.h"
#include "support/serial/fake_clock.h"

namespace kovran {
namespace {

class ComPortSessionTest : public ::testing::Test {
 protected:
  // Each call collects into a fresh vector, so a test sees only the data and faults these bytes
  // produced, while the session keeps its state from one call to the next.
  std::vector<ReceivedByte> feed(const Bytes& bytes) {
    std::vector<ReceivedByte> line;
    session.take(bytes, line);
    return line;
  }

  // Goes through the whole setup in the order the session needs it, then clears what was queued on
  // the way, so that later checks on outgoing() see only what the test itself caused.
  void openLine() {
    session.start();
    feed(negotiation(TelnetVerb::Do, kTelnetComPortOption));
    feed(comPortMessage(ComPortCommand::PurgeData, {1}));
    ASSERT_TRUE(session.lineOpen());
    session.outgoing().clear();
  }

  // Members are constructed in the order they are declared, so the clock has to stay above the
  // session that is built from it.
  FakeClock clock;
  ComPortSession session{clock};
};

TEST_F(ComPortSessionTest, TheAnswerWaitRunsPerStepAndEndsWithTheOpenLine) {
  clock.advance(100);
  session.start();
  EXPECT_EQ(session.answerDueAtMs(), 100 + kServerAnswerWaitMs);
  clock.advance(500);
  // The DO ends the first wait and begins the one for the purge. It comes at 100 + 500 = 600 ms,
  // so the new wait counts from 600 and not from the start at 100.
  feed(negotiation(TelnetVerb::Do, kTelnetComPortOption));
  EXPECT_EQ(session.answerDueAtMs(), 600 + kServerAnswerWaitMs)
      << "the purge gets a wait of its own";
  feed(comPortMessage(ComPortCommand::PurgeData, {1}));
  EXPECT_TRUE(session.lineOpen());
  EXPECT_EQ(session.answerDueAtMs(), std::nullopt);
}

TEST_F(ComPortSessionTest, LineStateFaultsCountOnlyOnceTheLineIsOpen) {
  session.start();
  feed(negotiation(TelnetVerb::Do, kTelnetComPortOption));
  // The same fault report is fed twice, before and after the purge acknowledgement, so the open
  // line is the only difference between the two results.
  Bytes framing = comPortMessage(ComPortCommand::NotifyLineState, {kLineStateFraming});
  EXPECT_TRUE(feed(joined({{'a'}, framing})).empty()) << "the purge drops what came before it";

  // The acknowledgement, the data and the fault arrive in one buffer, so the line must open in the
  // middle of a take() and count what follows at once.
  std::vector<ReceivedByte> line =
      feed(joined({comPortMessage(ComPortCommand::PurgeData, {1}), {'!'}, framing, {'!'}}));
  // The fault takes an entry of its own between the two '!' bytes, which keeps its place in the
  // stream and leaves the next byte without a fault.
  ASSERT_EQ(line.size(), 3u);
  EXPECT_EQ(line[0].value, '!');
  EXPECT_EQ(line[1].faults, kFramingError);
  EXPECT_EQ(line[2].value, '!');
  EXPECT_EQ(line[2].faults, kNoFault);
}

// An offer of option 99 would normally draw a DONT. lastWords() strips the telnet messages around
// the text but queues no reply to them.
TEST_F(ComPortSessionTest, LastWordsAreDataAndAnswerNothing) {
  openLine();
  std::span<const std::uint8_t> said =
      session.lastWords(joined({negotiation(TelnetVerb::Will, 99),
                                {'b', 'y', 'e'},
                                comPortMessage(ComPortCommand::PurgeData, {1})}));
  EXPECT_EQ(Bytes(said.begin(), said.end()), (Bytes{'b', 'y', 'e'}));
  EXPECT_TRUE(session.outgoing().empty());
}

TEST_F(ComPortSessionTest, LineChangesGoOutOnlyAfterTheServerTookComPortOption) {
  session.start();
  // Clears whatever start() queued, so that the empty check below speaks of setDtr() alone.
  session.outgoing().clear();
  session.setDtr(false);
  EXPECT_TRUE(session.outgoing().empty()) << "kept for the line setup";
  feed(negotiation(TelnetVerb::Do, kTelnetComPortOption));
  std::vector<Bytes> setup = comPortCommands(session.outgoing());
  EXPECT_NE(std::find(setup.begin(), setup.end(), Bytes{5, 9}), setup.end()) << "DTR off";

  session.outgoing().clear();
  // The purge is still unacknowledged here: a taken option is enough for a line change to go out
  // at once, as a single command, even though the line is not open yet.
  session.setRts(true);
  EXPECT_EQ(comPortCommands(session.outgoing()), (std::vector<Bytes>{{5, 11}}));
}

TEST_F(ComPortSessionTest, AfterTheServerRefusesComPortOptionNoCommandGoesOut) {
  openLine();
  // The refusal comes after the option was in use. It is answered with one WONT, and from then on
  // DTR, RTS and line changes queue nothing.
  feed(negotiation(TelnetVerb::Dont, kTelnetComPortOption));
  EXPECT_EQ(session.outgoing(), negotiation(TelnetVerb::Wont, kTelnetComPortOption));
  session.outgoing().clear();
  session.setDtr(false);
  session.setRts(false);
  PortSettings settings;
  session.setLine(settings);
  EXPECT_TRUE(session.outgoing().empty());
}

// A server that reads nothing and offers options without end: the replies pile up to a bound.
TEST_F(ComPortSessionTest, RepliesToAnOptionFloodAreBounded) {
  openLine();
  Bytes offers;
  for (int i = 0; i < 1000; ++i) {
    Bytes offer = negotiation(TelnetVerb::Will, 99);
    offers.insert(offers.end(), offer.begin(), offer.end());
  }
  // One round holds 1000 offers of 3 bytes, and a DONT is 3 bytes too, so 100 rounds could queue
  // about 300,000 bytes without a bound. outgoing() is never cleared here, and the round limit
  // ends the loop should flooded() stay false.
  for (int round = 0; round < 100 && !session.flooded(); ++round) feed(offers);
  EXPECT_TRUE(session.flooded());
  EXPECT_LT(session.outgoing().size(), 64u * 1024);
}

// Differs from the plain 9600 8N1 line in speed, data bits, parity and flow control, so a test can
// tell for each of these that the asked value was used and not the plain one.
PortSettings line115200In7E1WithFlowControl() {
  PortSettings settings;
  settings.speed = 115200;
  settings.dataBits = 7;
  settings.parity = Parity::Even;
  settings.stopBits = StopBits::One;
  settings.flow = FlowControl::RtsCts;
  return settings;
}

TEST_F(ComPortSessionTest, TheChosenSettingsGoOutAndParityReportsOnlyWithParity) {
  struct Case {
    const char* what;
    Parity parity;
    std::uint8_t mask;
  };
  const Case cases[] = {
      {"parity on", Parity::Even, kLineStateFaults},
      {"parity off", Parity::None, kLineStateBreak | kLineStateFraming | kLineStateOverrun},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ComPortSession fresh{clock};
    PortSettings settings = line115200In7E1WithFlowControl();
    settings.parity = c.parity;
    // Set before start(), so the settings have to be kept until the server takes the option.
    fresh.setLine(settings);
    fresh.start();
    std::vector<ReceivedByte> line;
    fresh.take(negotiation(TelnetVerb::Do, kTelnetComPortOption), line);
    std::vector<Bytes> commands = comPortCommands(fresh.outgoing());
    ASSERT_GE(commands.size(), 6u);
    // 115200 is 0x0001C200, sent as four bytes with the highest first.
    EXPECT_EQ(commands[0], (Bytes{1, 0, 1, 0xC2, 0x00}));  // 115200 baud
    EXPECT_EQ(commands[1], (Bytes{2, 7}));
    EXPECT_EQ(commands[2], (Bytes{3, static_cast<std::uint8_t>(c.parity == Parity::Even ? 3 : 1)}));
    EXPECT_EQ(commands[3], (Bytes{4, 1}));
    EXPECT_EQ(commands[4], (Bytes{5, 3}));  // RTS/CTS
    // The mask is looked for anywhere after the fixed first five commands. With parity off it
    // leaves out the parity fault, which such a line cannot have.
    EXPECT_NE(std::find(commands.begin(), commands.end(), Bytes{10, c.mask}), commands.end());
  }
}

// A server without COM-PORT-OPTION keeps its own line: good enough for the plain 9600 8N1,
// a refusal for any other line, whether it was asked for before the refusal or after.
TEST_F(ComPortSessionTest, ALineOtherThanThePlainOneNeedsComPortOption) {
  PortSettings plain = line115200In7E1WithFlowControl();
  plain.speed = 9600;
  plain.dataBits = 8;
  plain.parity = Parity::None;
  plain.flow = FlowControl::None;
  struct Case {
    const char* what;
    PortSettings settings;
    bool answered;  // DONT COM-PORT-OPTION, or no answer at all
    // True when the line is asked for only after the server's refusal or silence is already known,
    // so the refusal must also be found at that later moment.
    bool setAfter;
    bool refused;
  };
  const Case cases[] = {
      {"plain, refused", plain, true, false, false},
      {"plain, never answered", plain, false, false, false},
      {"115200 7E1, refused", line115200In7E1WithFlowControl(), true, false, true},
      {"115200 7E1, never answered", line115200In7E1WithFlowControl(), false, false, true},
      {"115200 7E1 asked after the refusal", line115200In7E1WithFlowControl(), true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ComPortSession fresh{clock};
    if (!c.setAfter) fresh.setLine(c.settings);
    fresh.start();
    std::vector<ReceivedByte> line;
    if (c.answered) {
      fresh.take(negotiation(TelnetVerb::Dont, kTelnetComPortOption), line);
    } else {
      // Advancing by exactly the wait is enough: the answer counts as overdue at its due time, not
      // one millisecond later.
      clock.advance(kServerAnswerWaitMs);
      fresh.giveUpWaitingIfDue();
    }
    if (c.setAfter) fresh.setLine(c.settings);
    // The line opens even when the setting was refused. The session only reports the refusal
    // through settingRefused() and leaves it to its caller to act on it.
    EXPECT_TRUE(fresh.lineOpen());
    EXPECT_EQ(fresh.settingRefused(),
              c.refused ? "the server did not take COM-PORT-OPTION, so it cannot set the line to "
                          "115200 baud, 7 data bits, even parity, 1 stop bit, RTS/CTS flow control"
                        : "");
  }
}

TEST_F(ComPortSessionTest, AnAnswerWithAnotherValueIsASettingRefused) {
  struct Case {
    const char* what;
    Bytes answer;
    const char* refused;
  };
  // An answer passes when it repeats the asked value or, for the speed, is 0. Bytes 0, 0, 0x25,
  // 0x80 are 0x2580 = 9600, which differs from 115200 and is reported. SET-CONTROL also carries
  // DTR and RTS, so only its flow control values are compared with the asked flow.
  const Case cases[] = {
      {"the asked speed", comPortMessage(ComPortCommand::SetBaudRate, {0, 1, 0xC2, 0}), ""},
      {"no value told", comPortMessage(ComPortCommand::SetBaudRate, {0, 0, 0, 0}), ""},
      {"another speed", comPortMessage(ComPortCommand::SetBaudRate, {0, 0, 0x25, 0x80}),
       "the server set the line to 9600 baud when 115200 baud was asked for"},
      {"other data bits", comPortMessage(ComPortCommand::SetDataSize, {8}),
       "the server set the line to 8 data bits when 7 data bits was asked for"},
      {"another parity", comPortMessage(ComPortCommand::SetParity, {1}),
       "the server set the line to no parity when even parity was asked for"},
      {"other stop bits", comPortMessage(ComPortCommand::SetStopSize, {2}),
       "the server set the line to 2 stop bits when 1 stop bit was asked for"},
      {"no flow control", comPortMessage(ComPortCommand::SetControl, {1}),
       "the server set the line to no flow control when RTS/CTS flow control was asked for"},
      {"a DTR answer is no flow setting", comPortMessage(ComPortCommand::SetControl, {8}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ComPortSession fresh{clock};
    fresh.setLine(line115200In7E1WithFlowControl());
    fresh.start();
    std::vector<ReceivedByte> line;
    fresh.take(negotiation(TelnetVerb::Do, kTelnetComPortOption), line);
    // No purge acknowledgement is sent, so the answers are judged even before the line opens.
    fresh.take(c.answer, line);
    EXPECT_EQ(fresh.settingRefused(), c.refused);
  }
}

}  // namespace
}  // namespace kovran
