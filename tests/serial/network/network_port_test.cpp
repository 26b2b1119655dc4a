/*
 * Runs the network port against a scripted far end, both as raw TCP and as RFC 2217 telnet. A test
 * changes the FakeServer's fields, the port sees them through FakeConnection, and receive(),
 * send() or drain() then move the port along. Nothing happens between those calls, so a change on
 * the server shows only at the next one. The tests cover the setup of the line, the framing of
 * data, the bound on outstanding output, and whether an ended connection becomes a thrown failure
 * or a hang-up.
 */
#include "serial/network/network_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/failure.h"
#include "serial/network/com_port_control.h"
#include "serial/network/com_port_session.h"
#include "serial/network/telnet_codec.h"
#include "serial/network/telnet_bytes.h"
#include "serial/network/telnet_printers.h"
#include "support/serial/fake_clock.h"

namespace kovran {
namespace {

// The far end as the port sees it through the connection: what the server sent, what the port
// wrote, and how the connect went.
struct FakeServer {
  StreamConnection::State state = StreamConnection::State::Connecting;
  ConnectFailure failure;
  Bytes incoming;
  std::size_t readLimit = SIZE_MAX;  // bytes one read gives at most, as TCP segments cut them
  // Ends reads only once incoming is used up, but makes writes fail at once.
  bool closed = false;
  int closeError = 0;
  Bytes written;
  std::size_t unacknowledged = 0;  // written bytes the server's end has not taken yet
  // The last wait the port asked for; the tests expect -1 when the port needs no timed wake.
  int wakeMs = -1;
  bool refuseWrites = false;  // a server that reads nothing, its window closed
  bool gone = false;          // silent too long with bytes waiting for it
};

// Stands in for the socket. The port owns this object, but its state lives in the fixture's
// FakeServer, held by reference, so a test can still change it after the port was opened.
// Assigning a new FakeServer value resets the far end without breaking that reference.
class FakeConnection final : public StreamConnection {
 public:
  explicit FakeConnection(FakeServer& server) : server_(server) {}
  State advance() override { return server_.state; }
  ConnectFailure failure() const override { return server_.failure; }
  StreamIo read(std::span<std::uint8_t> into) override {
    // The smallest of the caller's room, the bytes left and the read limit, so a test can cut the
    // stream wherever it likes.
    std::size_t count = std::min({into.size(), server_.incoming.size(), server_.readLimit});
    std::copy_n(server_.incoming.begin(), count, into.begin());
    server_.incoming.erase(server_.incoming.begin(),
                           server_.incoming.begin() + static_cast<std::ptrdiff_t>(count));
    // The close is told only when no bytes are left, as with a real socket, so the server's last
    // words still reach the port. Without a close, a count of 0 just means nothing has come yet.
    if (count == 0 && server_.closed) return {0, true, server_.closeError};
    return {count, false, 0};
  }
  StreamIo write(std::span<const std::uint8_t> bytes) override {
    // Comes before the check for refused writes and does not look at incoming: a write can fail
    // while there is still text to read.
    if (server_.closed) return {0, true, EPIPE};
    if (server_.refuseWrites) return {};
    server_.written.insert(server_.written.end(), bytes.begin(), bytes.end());
    return {bytes.size(), false, 0};
  }
  // write() does not raise this count. A test sets it by hand, often to written.size(), to play a
  // server that has acknowledged nothing.
  std::size_t unsentBytes() override { return server_.unacknowledged; }
  bool peerGone() override { return server_.gone; }
  void wakeAfter(int ms) override { server_.wakeMs = ms; }
  WaitHandle waitHandle(bool) override { return {}; }

 private:
  FakeServer& server_;
};

// What the port wrote, read back as telnet.
TelnetDecoded decodedWrites(const Bytes& written) {
  TelnetDecoded decoded;
  TelnetDecoder().feed(written, decoded);
  return decoded;
}

Bytes purgeAck() { return comPortMessage(ComPortCommand::PurgeData, {1}); }

// The text is what failures and notices quote, while the host alone appears in the words about a
// failed lookup.
PortDescription address(PortKind kind) {
  PortDescription description;
  description.kind = kind;
  description.text = kind == PortKind::Rfc2217 ? "rfc2217://box:7000" : "socket://box:7000";
  description.host = "box";
  description.service = "7000";
  return description;
}

// Holds the far end, the clock and the port, with helpers that bring the port to a chosen point of
// its setup. The port is declared last and so is destroyed first, while the server its connection
// refers to still exists.
class NetworkPortTest : public ::testing::Test {
 protected:
  void open(PortKind kind) {
    port = openNetworkPort(address(kind), std::make_unique<FakeConnection>(server), &clock);
    PortSettings settings;
    settings.speed = 9600;
    settings.parity = Parity::None;
    settings.dataBits = 8;
    // This is the bound that the test of outstanding output runs into.
    settings.transmitBufferSize = 2048;
    // As the channel opens a port.
    port->setDtr(true);
    // RTS goes off and then on before anything is connected. The setup sends only the last state,
    // which is why the expected commands hold one RTS change and not two.
    port->setRts(false);
    port->setLine(settings);
    port->discardInput();
    port->setRts(true);
  }

  // A fresh server and a port on it whose line is open, with the telnet setup all answered.
  void openReady(PortKind kind) {
    // The far end is reset before the new port is opened, so a table of cases can call this again
    // and again without bytes or a close left over from the case before.
    server = {};
    open(kind);
    if (kind == PortKind::Rfc2217) {
      negotiateWith();
    } else {
      server.state = StreamConnection::State::Open;
    }
    // For telnet this reads the answers that negotiateWith() left waiting; without it the line
    // would not be open yet.
    receiveAll();
  }

  // The server's usual answers, up to and with the purge's acknowledgement.
  void negotiateWith(Bytes afterPurge = {}, bool ackControl = false) {
    // The first two rounds are read here, but the last one, with the setting answers and the purge
    // acknowledgement, is only placed in incoming. The caller has to receive once more before the
    // line is open.
    server.state = StreamConnection::State::Open;
    receiveAll();
    Bytes answers = joined({negotiation(TelnetVerb::Do, kTelnetComPortOption),
                            negotiation(TelnetVerb::Will, kTelnetBinary),
                            negotiation(TelnetVerb::Do, kTelnetBinary),
                            negotiation(TelnetVerb::Will, kTelnetSuppressGoAhead),
                            negotiation(TelnetVerb::Do, kTelnetSuppressGoAhead)});
    // Assigned, not appended: the receive before it has already taken whatever a test had placed
    // there earlier.
    server.incoming = answers;
    receiveAll();
    // 0x2580 is 9600, the speed open() asked for; the answers below repeat the other asked values
    // too.
    server.incoming = comPortMessage(ComPortCommand::SetBaudRate, {0, 0, 0x25, 0x80});
    for (auto [command, value] :
         {std::pair{ComPortCommand::SetDataSize, 8}, std::pair{ComPortCommand::SetParity, 1},
          std::pair{ComPortCommand::SetStopSize, 1}}) {
      Bytes ack = comPortMessage(command, {static_cast<std::uint8_t>(value)});
      server.incoming.insert(server.incoming.end(), ack.begin(), ack.end());
    }
    if (ackControl) {
      // One answer for each SET-CONTROL command of the setup: no flow control, DTR on and RTS on.
      // Without them the port reports SET-CONTROL as unanswered.
      for (std::uint8_t control : {1, 8, 11}) {
        Bytes ack = comPortMessage(ComPortCommand::SetControl, {control});
        server.incoming.insert(server.incoming.end(), ack.begin(), ack.end());
      }
    }
    // The purge acknowledgement follows the setting answers because it opens the line: bytes
    // placed after it count as data, bytes before it are dropped.
    Bytes tail =
        joined({comPortMessage(ComPortCommand::SetLineStateMask, {0}), purgeAck(), afterPurge});
    server.incoming.insert(server.incoming.end(), tail.begin(), tail.end());
  }

  // Reads until a call gives no data and says there is no more. A read of pure telnet messages
  // gives no data either, so the count alone would stop too early. At most 100 reads of 64 entries
  // are made, and a Failure thrown by the port passes through to the test.
  std::vector<ReceivedByte> receiveAll() {
    std::vector<ReceivedByte> all;
    std::vector<ReceivedByte> room(64);
    for (int reads = 0; reads < 100; ++reads) {
      ReceiveResult result = port->receive(room);
      all.insert(all.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(result.count));
      if (result.count == 0 && !result.more) break;
    }
    return all;
  }

  // Leaves out the fault flags but not the entries that carry them, so an unexpected fault would
  // still show as an extra value.
  Bytes receivedValues() {
    Bytes values;
    for (ReceivedByte byte : receiveAll()) values.push_back(byte.value);
    return values;
  }

  FakeServer server;
  FakeClock clock;
  std::unique_ptr<SerialPort> port;
};

TEST_F(NetworkPortTest, RawBytesPassAsTheyAreOnceConnected) {
  open(PortKind::RawTcp);
  Bytes answer{0xFF, 0xFF, '!', 0x00};
  // The bytes are there before the connect is done. The port must neither read them nor accept
  // output until the state is Open.
  server.incoming = {'!', 0xFF};
  EXPECT_TRUE(receiveAll().empty());
  EXPECT_EQ(port->send(answer), 0u);

  server.state = StreamConnection::State::Open;
  EXPECT_EQ(receivedValues(), (Bytes{'!', 0xFF}));
  EXPECT_EQ(port->send(answer), answer.size());
  EXPECT_EQ(server.written, answer);
}

TEST_F(NetworkPortTest, ComPortLineIsSetUpAndPurgedBeforeDataCounts) {
  open(PortKind::Rfc2217);
  // Read by the first receive inside negotiateWith(), before the purge is acknowledged, and
  // therefore dropped.
  server.incoming = {'o', 'l', 'd'};
  negotiateWith({'!'});
  EXPECT_EQ(receivedValues(), Bytes{'!'}) << "what came before the purge is dropped";

  TelnetDecoded writes = decodedWrites(server.written);
  for (std::uint8_t option : {kTelnetBinary, kTelnetSuppressGoAhead}) {
    TelnetEvent will{0, TelnetNegotiation{TelnetVerb::Will, option}};
    TelnetEvent doIt{0, TelnetNegotiation{TelnetVerb::Do, option}};
    EXPECT_NE(std::find(writes.events.begin(), writes.events.end(), will), writes.events.end());
    EXPECT_NE(std::find(writes.events.begin(), writes.events.end(), doIt), writes.events.end());
  }
  // Compares the whole list, so the order of the setup counts as well: settings first, then
  // control lines, mask and purge.
  EXPECT_EQ(comPortCommands(server.written),
            (std::vector<Bytes>{{1, 0, 0, 0x25, 0x80},  // 9600 baud
                                {2, 8},
                                {3, 1},   // no parity
                                {4, 1},   // 1 stop bit
                                {5, 1},   // no flow control
                                {5, 8},   // DTR on
                                {5, 11},  // RTS on, as the channel last asked before the setup
                                {10, kLineStateFaults & ~kLineStateParity},  // no parity
                                {12, 1}}));  // purge what the server received
  // The old bytes and the telnet setup must not have caused any file data to go out.
  EXPECT_TRUE(writes.data.empty());
  EXPECT_EQ(port->notice(),
            "warning: the server at rfc2217://box:7000 never acknowledged SET-CONTROL, "
            "and the transfer went on without its answer.");
}

// As ser2net on a pty answers: the purge first, the line settings after it, the line-state mask
// with a line state of 0, and never a DTR or RTS change.
TEST_F(NetworkPortTest, AnswersInAnyOrderAreCountedAndTheLineOpensAtThePurge) {
  open(PortKind::Rfc2217);
  server.state = StreamConnection::State::Open;
  receiveAll();
  server.incoming = negotiation(TelnetVerb::Do, kTelnetComPortOption);
  receiveAll();
  server.incoming =
      joined({comPortMessage(ComPortCommand::NotifyLineState, {0}), purgeAck(), {'!'}});
  EXPECT_EQ(receivedValues(), Bytes{'!'});
  // These answers come after the line is open and must be taken as answers, not data. Only one of
  // the three SET-CONTROL commands is answered, so the notice still names it.
  server.incoming = joined({comPortMessage(ComPortCommand::SetBaudRate, {0, 0, 0x25, 0x80}),
                            comPortMessage(ComPortCommand::SetDataSize, {8}),
                            comPortMessage(ComPortCommand::SetParity, {1}),
                            comPortMessage(ComPortCommand::SetStopSize, {1}),
                            comPortMessage(ComPortCommand::SetControl, {1}),
                            {'!'}});
  EXPECT_EQ(receivedValues(), Bytes{'!'}) << "a line state without faults is no data";
  EXPECT_EQ(port->notice(),
            "warning: the server at rfc2217://box:7000 never acknowledged SET-CONTROL, "
            "SET-LINESTATE-MASK, and the transfer went on without its answer.");
}

TEST_F(NetworkPortTest, AcknowledgedSetupLeavesNoNotice) {
  open(PortKind::Rfc2217);
  negotiateWith({}, /*ackControl=*/true);
  receiveAll();
  // File data goes out before the notice is asked for, so the empty notice covers a line already
  // in use.
  EXPECT_EQ(port->send(Bytes{'x'}), 1u);
  EXPECT_EQ(port->notice(), "");
}

TEST_F(NetworkPortTest, UnansweredPurgeIsGivenUpAfterTheBoundedWait) {
  open(PortKind::Rfc2217);
  server.state = StreamConnection::State::Open;
  receiveAll();
  server.incoming = negotiation(TelnetVerb::Do, kTelnetComPortOption);
  receiveAll();
  // The fake server sends nothing by itself, so without a timed wake a caller waiting for the
  // connection could sleep past the end of the wait.
  EXPECT_EQ(server.wakeMs, kServerAnswerWaitMs) << "the wait must be woken when it ends";
  clock.advance(kServerAnswerWaitMs - 1);
  EXPECT_EQ(port->send(Bytes{'x'}), 0u) << "nothing goes out before the purge is acknowledged";
  clock.advance(1);
  // Placed once the wait has run out: the receive that reads it must first give up the purge and
  // open the line, or the byte would be dropped as old input.
  server.incoming = {'!'};
  EXPECT_EQ(receivedValues(), Bytes{'!'});
  // With the wait over the timed wake is withdrawn, so it does not go on waking the caller.
  EXPECT_EQ(server.wakeMs, -1);
  EXPECT_NE(port->notice().find("PURGE-DATA"), Text::npos) << port->notice();
}

TEST_F(NetworkPortTest, ServerWithoutComPortOptionIsUsedAsItIs) {
  struct Case {
    const char* what;
    Bytes answer;
    int waitMs;
  };
  const Case cases[] = {
      {"refused", negotiation(TelnetVerb::Dont, kTelnetComPortOption), 0},
      {"never answered", {}, kServerAnswerWaitMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server = {};
    open(PortKind::Rfc2217);
    server.state = StreamConnection::State::Open;
    receiveAll();
    server.incoming = c.answer;
    receiveAll();
    if (c.waitMs > 0) {
      EXPECT_EQ(port->send(Bytes{'x'}), 0u);
      // No receive follows, so the next send() must itself notice that the wait is over, open the
      // line and take the byte.
      clock.advance(c.waitMs);
    }
    EXPECT_EQ(port->send(Bytes{'x'}), 1u);
    // The server never agreed to the option, so not one command may be sent. This works without a
    // failure because 9600 8N1 is the line such a server is assumed to have.
    EXPECT_TRUE(comPortCommands(server.written).empty());
    EXPECT_NE(port->notice().find("did not take COM-PORT-OPTION"), Text::npos) << port->notice();
  }
}

TEST_F(NetworkPortTest, TelnetFramingBothWays) {
  // The fields give what the server sends, the data the caller should see, and the exact bytes the
  // port should write back, empty when nothing is to be answered.
  struct Case {
    const char* what;
    Bytes fromServer;
    Bytes data;
    Bytes reply;
  };
  const Case cases[] = {
      {"IAC IAC is one 0xFF", {0xFF, 0xFF, '!', 0xFF, 0xFF}, {0xFF, '!', 0xFF}, {}},
      {"a ! inside a subnegotiation is no data",
       joined({{'a'}, comPortMessage(ComPortCommand::NotifyModemState, {'!'}), {'b'}}),
       {'a', 'b'},
       {}},
      {"an option offered late is no data",
       joined({negotiation(TelnetVerb::Will, 99), {'!'}}),
       {'!'},
       negotiation(TelnetVerb::Dont, 99)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    openReady(PortKind::Rfc2217);
    server.written.clear();
    server.incoming = c.fromServer;
    EXPECT_EQ(receivedValues(), c.data);
    EXPECT_EQ(server.written, c.reply);
    // Cut after every byte, the stream gives the same data.
    Bytes split;
    // One byte per read forces the decoder to remember a half-read IAC pair, negotiation or
    // subnegotiation between calls. Only the data is compared here; the replies were checked in
    // the uncut pass.
    for (std::uint8_t byte : c.fromServer) {
      server.incoming = {byte};
      Bytes got = receivedValues();
      split.insert(split.end(), got.begin(), got.end());
    }
    EXPECT_EQ(split, c.data);
  }
}

TEST_F(NetworkPortTest, EveryByteValueGoesOutFramed) {
  openReady(PortKind::Rfc2217);
  server.written.clear();
  Bytes file;
  for (int value = 0; value < 256; ++value) file.push_back(static_cast<std::uint8_t>(value));
  // A run of 0xFF at the end tests the doubling where bytes could be paired wrongly. Together with
  // the one from the loop it makes six 0xFF in a row.
  file.insert(file.end(), 5, 0xFF);
  // The result counts file bytes, although every 0xFF takes two on the wire.
  EXPECT_EQ(port->send(file), file.size());
  TelnetDecoded sent = decodedWrites(server.written);
  EXPECT_EQ(sent.data, file);
  EXPECT_TRUE(sent.events.empty());
}

TEST_F(NetworkPortTest, LineStateFaultsArriveAsFaultsInPlace) {
  struct Case {
    std::uint8_t lineState;
    std::uint8_t fault;
  };
  // The parity fault is among the cases although the line was opened without parity: a reported
  // fault is passed on even if the mask did not ask for it.
  for (Case c : {Case{kLineStateBreak, kBreak}, Case{kLineStateFraming, kFramingError},
                 Case{kLineStateParity, kParityError}, Case{kLineStateOverrun, kOverrun}}) {
    SCOPED_TRACE(static_cast<int>(c.lineState));
    openReady(PortKind::Rfc2217);
    server.incoming =
        joined({{'!'}, comPortMessage(ComPortCommand::NotifyLineState, {c.lineState}), {'!'}});
    std::vector<ReceivedByte> got = receiveAll();
    // The fault has an entry of its own between the two data bytes, so it is not attached to
    // either of them.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].faults, kNoFault);
    EXPECT_EQ(got[1].faults, c.fault);
    EXPECT_EQ(got[2].faults, kNoFault);
  }
}

TEST_F(NetworkPortTest, CloseBeforeTheFirstAnswerIsAPortThatCouldNotBeOpened) {
  for (PortKind kind : {PortKind::RawTcp, PortKind::Rfc2217}) {
    SCOPED_TRACE(static_cast<int>(kind));
    server = {};
    open(kind);
    server.state = StreamConnection::State::Open;
    receiveAll();
    // The line end is not part of the expected note: the port trims it from the server's words.
    Bytes refusal{'P', 'o', 'r', 't', ' ', 'b', 'u', 's', 'y', '\r', '\n'};
    server.incoming = kind == PortKind::Rfc2217
                          ? joined({negotiation(TelnetVerb::Do, kTelnetComPortOption), refusal})
                          : refusal;
    // The answer to the negotiation meets the closed connection before the text is read.
    if (kind == PortKind::Rfc2217) server.readLimit = 3;
    server.closed = true;
    try {
      receiveAll();
      ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.detail().subject, FailureSubject::Network);
      EXPECT_EQ(failure.detail().name, address(kind).text);
      EXPECT_EQ(failure.detail().note,
                "the server ended the connection before the first request was answered, "
                "saying: Port busy");
    }
    // The failure is kept, so a caller that tries again gets it once more and not a silent empty
    // read.
    EXPECT_THROW(receiveAll(), Failure) << "the failure stays";
    EXPECT_TRUE(port->hungUp());
    EXPECT_EQ(port->notice(), "") << "the failure tells it all";
  }
}

// Three 0xFF are six bytes on a telnet line and three bytes of the file; the telnet replies
// written before them are no file bytes at all.
TEST_F(NetworkPortTest, DrainWaitsForTheServerAndTheLineAndCountsFileBytesAtStake) {
  // The server can have taken the bytes or not, reset the connection, or have gone silent. The
  // last two fields are the file bytes reported as possibly lost and the time drain() may use.
  struct Case {
    const char* what;
    PortKind kind;
    bool taken;
    bool closedAfter;
    bool gone;
    std::size_t atStake;
    std::int64_t waitedMs;
  };
  // Three bytes at 9600 baud, 8N1, take 3.125 ms on the line.
  const Case cases[] = {
      {"raw, never taken", PortKind::RawTcp, false, false, false, 3, 100},
      {"telnet, never taken", PortKind::Rfc2217, false, false, false, 3, 100},
      {"telnet, taken", PortKind::Rfc2217, true, false, false, 0, 4},
      {"raw, taken and reset", PortKind::RawTcp, true, true, false, 0, 0},
      {"raw, the server gone", PortKind::RawTcp, false, false, true, 3, 0},
  };
  const Bytes file{0xFF, 0xFF, 0xFF};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    openReady(c.kind);
    ASSERT_EQ(port->send(file), file.size());
    // On telnet this count also holds the doubled 0xFF bytes and the earlier setup, yet the port
    // must still come to three file bytes below.
    server.unacknowledged = server.written.size();
    EXPECT_EQ(port->queuedOutput(), 3u);
    if (c.taken) server.unacknowledged = 0;
    if (c.closedAfter) {
      server.closed = true;
      server.closeError = ECONNRESET;
    }
    server.gone = c.gone;
    std::int64_t start = clock.nowMs();
    // With nothing taken, drain() uses its full 100 ms. Once the server has taken the bytes it
    // waits only for the line, 3.125 ms rounded up to 4. A reset or a dead server ends the wait at
    // once, with 0 or 3 bytes at stake depending on what was taken before.
    EXPECT_EQ(port->drain(100), c.atStake);
    // The time passes on the fake clock given to the port, so the exact number of milliseconds can
    // be compared.
    EXPECT_EQ(clock.nowMs() - start, c.waitedMs);
  }
}

TEST_F(NetworkPortTest, AServerThatReportsItsTransmitterEmptyEndsTheCloseAtOnce) {
  openReady(PortKind::Rfc2217);
  // A hundred bytes at 9600 8N1 would need about 104 ms on the line, well within the limit of
  // 1000, so ending at the start time shows that the server's report replaced the estimate.
  ASSERT_EQ(port->send(Bytes(100, 'x')), 100u);
  server.written.clear();
  server.incoming = comPortMessage(ComPortCommand::NotifyLineState, {0x60});
  std::int64_t start = clock.nowMs();
  EXPECT_EQ(port->drain(1000), 0u);
  EXPECT_EQ(clock.nowMs(), start) << "no line time is waited for";
  // drain() asks for the report by sending the mask again with the transmitter bit added. The
  // fault bits of the setup have to stay in it, as a new mask replaces the old one.
  std::uint8_t mask = (kLineStateFaults & ~kLineStateParity) | kLineStateTransmitterEmpty;
  EXPECT_EQ(comPortCommands(server.written), (std::vector<Bytes>{{10, mask}}));
}

TEST_F(NetworkPortTest, AtMostTheTransmitBufferIsOutstanding) {
  for (PortKind kind : {PortKind::RawTcp, PortKind::Rfc2217}) {
    SCOPED_TRACE(static_cast<int>(kind));
    openReady(kind);
    // Only 0xFF, so on telnet each file byte is two on the wire and a bound that counted wire
    // bytes would stop at 1024.
    Bytes file(3000, 0xFF);
    EXPECT_EQ(port->send(file), 2048u) << "the bound counts file bytes, not doubled ones";
    server.unacknowledged = server.written.size();
    EXPECT_EQ(port->send(file), 0u);
    EXPECT_GT(server.wakeMs, 0) << "held at the bound, the port wakes to look again";
    EXPECT_LE(server.wakeMs, 250);
    // Both kinds now have 48 file bytes outstanding, which on telnet are 96 on the wire. That
    // leaves room for 2048 - 48 = 2000 more.
    server.unacknowledged = kind == PortKind::Rfc2217 ? 2 * 48 : 48;
    EXPECT_EQ(port->send(file), 2000u);
    server.unacknowledged = 0;
    EXPECT_EQ(port->send(Bytes{'x'}), 1u);
    // No longer held at the bound, the port must not go on waking.
    EXPECT_EQ(server.wakeMs, -1);
  }
}

TEST_F(NetworkPortTest, AServerGoneWhileHeldAtTheBoundIsAHangUp) {
  openReady(PortKind::RawTcp);
  Bytes file(3000, 'x');
  ASSERT_EQ(port->send(file), 2048u);
  server.unacknowledged = server.written.size();
  EXPECT_EQ(port->send(file), 0u);
  // A full window alone is no reason to give up; the hang-up may come only when the connection
  // says the peer is gone.
  receiveAll();
  EXPECT_FALSE(port->hungUp()) << "a slow server is no dead one";
  // Noticed at the next receive, without a close or an error from the connection.
  server.gone = true;
  receiveAll();
  EXPECT_TRUE(port->hungUp());
}

TEST_F(NetworkPortTest, CloseAfterTheFirstAnswerIsAHangUp) {
  open(PortKind::RawTcp);
  server.state = StreamConnection::State::Open;
  server.incoming = {'!'};
  receiveAll();
  // With data received and a byte sent, the port is past its opening. The same reset that would be
  // a failed open before now ends quietly: receive() does not throw, hungUp() turns true and
  // send() takes nothing more.
  ASSERT_EQ(port->send(Bytes{'a'}), 1u);
  server.closed = true;
  server.closeError = ECONNRESET;
  EXPECT_NO_THROW(receiveAll());
  EXPECT_TRUE(port->hungUp());
  EXPECT_EQ(port->send(Bytes{'b'}), 0u);
}

TEST_F(NetworkPortTest, AFloodOfOffersFailsThePortWithItsCause) {
  struct Case {
    const char* what;
    bool answeredFirst;
    // Tells the two moments apart: a flood during the opening is a network failure of the port, a
    // later one has no such subject.
    FailureSubject subject;
  };
  const Case cases[] = {{"before the first answer", false, FailureSubject::Network},
                        {"after it", true, FailureSubject::Unknown}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    openReady(PortKind::Rfc2217);
    if (c.answeredFirst) {
      // One byte of file data sent is what puts the port past its opening in this case.
      ASSERT_EQ(port->send(Bytes{'x'}), 1u);
    }
    // The server reads nothing: the port's writes are refused from now on.
    Bytes offers;
    // 20000 offers are 60,000 bytes, and as many bytes of replies that nobody takes, enough to
    // pass the bound on queued replies.
    for (int i = 0; i < 20000; ++i) {
      Bytes offer = negotiation(TelnetVerb::Will, 99);
      offers.insert(offers.end(), offer.begin(), offer.end());
    }
    // Set only now, because the setup in openReady() needs its writes to go through.
    server.refuseWrites = true;
    server.incoming = offers;
    try {
      while (!server.incoming.empty()) receiveAll();
      ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.detail().subject, c.subject);
      EXPECT_NE(failure.detail().note.find("floods"), Text::npos) << failure.detail().note;
    }
    EXPECT_TRUE(port->hungUp());
  }
}

TEST_F(NetworkPortTest, ASettingAnsweredWithAnotherValueFailsThePort) {
  open(PortKind::Rfc2217);
  negotiateWith({'!'});
  // Replaces the answers negotiateWith() had left in incoming, so the port sees just this wrong
  // data size, the purge acknowledgement and one data byte. The wrong value must fail the port
  // although the line could otherwise open and carry data.
  server.incoming = joined({comPortMessage(ComPortCommand::SetDataSize, {7}), purgeAck(), {'!'}});
  try {
    receiveAll();
    ADD_FAILURE() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.detail().subject, FailureSubject::Network);
    EXPECT_EQ(failure.detail().note,
              "the server set the line to 7 data bits when 8 data bits was asked for");
  }
}

// Whether the server refuses COM-PORT-OPTION or never answers, a line it cannot be asked to set
// is a port that could not be opened, not a transfer at the server's own speed.
TEST_F(NetworkPortTest, ALineTheServerCannotSetFailsThePort) {
  for (bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "refused" : "never answered");
    server = {};
    open(PortKind::Rfc2217);
    PortSettings fast;
    fast.speed = 115200;
    fast.parity = Parity::None;
    fast.dataBits = 8;
    // Replaces the 9600 line that open() set. Nothing is connected yet, so the last settings given
    // are the ones the server would be asked for.
    port->setLine(fast);
    server.state = StreamConnection::State::Open;
    receiveAll();
    if (refused) {
      server.incoming = negotiation(TelnetVerb::Dont, kTelnetComPortOption);
    } else {
      // Reaches the end of the wait with no answer at all; the receive below then has to treat the
      // silence like a refusal.
      clock.advance(kServerAnswerWaitMs);
    }
    try {
      receiveAll();
      ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.detail().subject, FailureSubject::Network);
      EXPECT_NE(failure.detail().note.find("cannot set the line to 115200 baud"), Text::npos)
          << failure.detail().note;
    }
  }
}

TEST_F(NetworkPortTest, AFarewellHasEveryControlByteEscaped) {
  open(PortKind::RawTcp);
  server.state = StreamConnection::State::Open;
  // 0x9B and 0x1B both begin terminal control sequences, so they are written out as \x9b and \x1b,
  // while the printable 2J stays as it is. The CR and LF at the end are dropped, not escaped.
  server.incoming = {'b', 'u', 's', 'y', 0x9B, '2', 'J', 0x1B, '\r', '\n'};
  server.closed = true;
  try {
    receiveAll();
    ADD_FAILURE() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.detail().note,
              "the server ended the connection before the first request was answered, "
              "saying: busy\\x9b2J\\x1b");
  }
}

TEST_F(NetworkPortTest, ConnectFailureCarriesItsCause) {
  // Plain fields: g++ 12 warns falsely about strings nested in a table in optimised builds.
  struct Case {
    int systemError;
    const char* lookupWords;
    const char* note;
  };
  const Case cases[] = {
      {ECONNREFUSED, "", ""},
      {0, "Name or service not known", "cannot look up box: Name or service not known"},
      {0, "no answer within 5 seconds", "cannot look up box: no answer within 5 seconds"},
  };
  for (const Case& c : cases) {
    server = {};
    open(PortKind::Rfc2217);
    // Set after open(), which reports nothing about the connect itself; the failure comes out of
    // the first receive.
    server.state = StreamConnection::State::Failed;
    server.failure.systemError = c.systemError;
    server.failure.words = c.lookupWords;
    try {
      receiveAll();
      ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.number(), static_cast<int>(ErrorNumber::DeviceUnavailable));
      EXPECT_EQ(failure.detail().subject, FailureSubject::Network);
      EXPECT_EQ(failure.detail().systemError, c.systemError);
      EXPECT_EQ(failure.detail().note, c.note);
    }
  }
}

}  // namespace
}  // namespace kovran
