#include "serial/network/com_port_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "serial/network/telnet_printers.h"
#include "support/serial/fake_clock.h"

namespace kovran {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes serverMessage(ComPortCommand command, Bytes value) {
  value.insert(value.begin(), static_cast<std::uint8_t>(command) + kComPortServerOffset);
  Bytes out;
  appendTelnetSubnegotiation(kTelnetComPortOption, value, out);
  return out;
}

Bytes negotiation(TelnetVerb verb, std::uint8_t option) {
  Bytes out;
  appendTelnetNegotiation({verb, option}, out);
  return out;
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The COM-PORT-OPTION payloads of what the session queued for the server.
std::vector<Bytes> queuedCommands(const Bytes& outgoing) {
  TelnetDecoded decoded;
  TelnetDecoder().feed(outgoing, decoded);
  std::vector<Bytes> commands;
  for (const TelnetEvent& event : decoded.events) {
    const auto* sub = std::get_if<TelnetSubnegotiation>(&event.what);
    if (sub != nullptr && sub->option == kTelnetComPortOption) commands.push_back(sub->payload);
  }
  return commands;
}

class ComPortSessionTest : public ::testing::Test {
 protected:
  std::vector<ReceivedByte> feed(const Bytes& bytes) {
    std::vector<ReceivedByte> line;
    session.take(bytes, line);
    return line;
  }

  void openLine() {
    session.start();
    feed(negotiation(TelnetVerb::Do, kTelnetComPortOption));
    feed(serverMessage(ComPortCommand::PurgeData, {1}));
    ASSERT_TRUE(session.lineOpen());
    session.outgoing().clear();
  }

  FakeClock clock;
  ComPortSession session{clock};
};

TEST_F(ComPortSessionTest, TheAnswerWaitRunsPerStepAndEndsWithTheOpenLine) {
  clock.advance(100);
  session.start();
  EXPECT_EQ(session.answerDueAtMs(), 100 + kServerAnswerWaitMs);
  clock.advance(500);
  feed(negotiation(TelnetVerb::Do, kTelnetComPortOption));
  EXPECT_EQ(session.answerDueAtMs(), 600 + kServerAnswerWaitMs)
      << "the purge gets a wait of its own";
  feed(serverMessage(ComPortCommand::PurgeData, {1}));
  EXPECT_TRUE(session.lineOpen());
  EXPECT_EQ(session.answerDueAtMs(), std::nullopt);
}

TEST_F(ComPortSessionTest, LineStateFaultsCountOnlyOnceTheLineIsOpen) {
  session.start();
  feed(negotiation(TelnetVerb::Do, kTelnetComPortOption));
  Bytes framing = serverMessage(ComPortCommand::NotifyLineState, {kLineStateFraming});
  EXPECT_TRUE(feed(joined({{'a'}, framing})).empty()) << "the purge drops what came before it";

  std::vector<ReceivedByte> line =
      feed(joined({serverMessage(ComPortCommand::PurgeData, {1}), {'!'}, framing, {'!'}}));
  ASSERT_EQ(line.size(), 3u);
  EXPECT_EQ(line[0].value, '!');
  EXPECT_EQ(line[1].faults, kFramingError);
  EXPECT_EQ(line[2].value, '!');
  EXPECT_EQ(line[2].faults, kNoFault);
}

TEST_F(ComPortSessionTest, LastWordsAreDataAndAnswerNothing) {
  openLine();
  std::span<const std::uint8_t> said =
      session.lastWords(joined({negotiation(TelnetVerb::Will, 99),
                                {'b', 'y', 'e'},
                                serverMessage(ComPortCommand::PurgeData, {1})}));
  EXPECT_EQ(Bytes(said.begin(), said.end()), (Bytes{'b', 'y', 'e'}));
  EXPECT_TRUE(session.outgoing().empty());
}

TEST_F(ComPortSessionTest, LineChangesGoOutOnlyAfterTheServerTookComPortOption) {
  session.start();
  session.outgoing().clear();
  session.setDtr(false);
  EXPECT_TRUE(session.outgoing().empty()) << "kept for the line setup";
  feed(negotiation(TelnetVerb::Do, kTelnetComPortOption));
  std::vector<Bytes> setup = queuedCommands(session.outgoing());
  EXPECT_NE(std::find(setup.begin(), setup.end(), Bytes{5, 9}), setup.end()) << "DTR off";

  session.outgoing().clear();
  session.setRts(true);
  EXPECT_EQ(queuedCommands(session.outgoing()), (std::vector<Bytes>{{5, 11}}));
}

}  // namespace
}  // namespace kovran
