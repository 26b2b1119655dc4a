/*
 * Drives SerialChannel against a scripted line and a simulated clock, so buffering, fault reports,
 * modem line order and timeouts can be checked exactly and without real waiting. A test puts bytes
 * or faults on the fake line, calls the channel, then inspects what the line recorded: bytes sent,
 * waits, receives and an ordered event list. Callbacks queued with onNextWait change the line at
 * the moment the channel would sleep. The same fixture also serves the parameterized suites for
 * faults, failed opens and paced closes.
 */
#include "serial/serial_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>

#include "common/failure.h"
#include "common/port.h"
#include "serial/option_text.h"
#include "support/failure_number.h"
#include "support/serial/fake_clock.h"
#include "support/serial/fake_serial_port.h"

namespace kovran {
namespace {

// Values wrap at 256, so a run may start anywhere: bytesFrom(2000, 1000) begins with 2000 & 0xFF =
// 0xD0.
std::string bytesFrom(int first, int count) {
  std::string bytes;
  for (int i = 0; i < count; ++i) bytes += static_cast<char>((first + i) & 0xFF);
  return bytes;
}

class SerialChannelTest : public ::testing::Test {
 protected:
  void openTransfer(const PortName& port = kFirstPort) { channel.open(transferPortSpec(port)); }
  std::string readBytes(std::size_t count) {
    std::string bytes;
    while (bytes.size() < count) bytes += static_cast<char>(channel.readByte());
    return bytes;
  }

  // Order matters: the ports take the clock's address, the channel is built on both, and com1
  // refers into the ports.
  FakeClock clock;
  FakeSerialPorts ports{&clock};
  SerialChannel channel{ports, clock};
  FakeLine& com1 = ports.line(0);
};

TEST_F(SerialChannelTest, OpensWithTheTransferTextWithoutModemLines) {
  openTransfer();
  EXPECT_TRUE(com1.taken);
  EXPECT_TRUE(com1.dtr);
  EXPECT_TRUE(com1.rts);
  ASSERT_TRUE(com1.lineSettings);
  EXPECT_EQ(com1.lineSettings->speed, 9600);
  EXPECT_EQ(com1.lineSettings->parity, Parity::None);
  EXPECT_EQ(com1.lineSettings->dataBits, 8);
  EXPECT_EQ(com1.lineSettings->stopBits, StopBits::One);
  // Input is discarded only once the line is set, and RTS goes on last, so nothing received under
  // earlier settings is kept and RTS isn't raised before the channel is ready for bytes.
  std::vector<std::string> order = {"DTR on", "RTS off", "line set", "input discarded", "RTS on"};
  EXPECT_EQ(com1.events, order);
  // The clock has not moved, so this open did not wait for a modem line.
  EXPECT_EQ(clock.nowMs(), 0);
  EXPECT_FALSE(channel.byteWaiting());
}

TEST_F(SerialChannelTest, EachPortNameTakesItsOwnPortInEitherCase) {
  const char* names[] = {"COM1:", "com2:", "Com3:", "COM4:"};
  for (int index = 0; index < 4; ++index) {
    channel.open(PortSpec(names[index]) + kTransferOptionText);
    for (int other = 0; other < 4; ++other) {
      EXPECT_EQ(ports.line(other).taken, other == index) << names[index];
    }
    channel.close();
  }
}

TEST_F(SerialChannelTest, DtrAndRtsGoOffAtEveryCloseAndRtsStaysOffWithRs) {
  for (int transfer = 0; transfer < 2; ++transfer) {
    openTransfer();
    channel.close();
    EXPECT_FALSE(com1.dtr);
    EXPECT_FALSE(com1.rts);
    EXPECT_FALSE(com1.taken);
  }
  channel.open("COM1:9600,N,8,1,RS,DS0");
  EXPECT_TRUE(com1.dtr);
  EXPECT_FALSE(com1.rts);
}

TEST_F(SerialChannelTest, BytesPassUnchangedBothWays) {
  openTransfer();
  std::string all = bytesFrom(0, 256);
  com1.arrive(all);
  EXPECT_TRUE(channel.byteWaiting());
  EXPECT_EQ(readBytes(256), all);
  EXPECT_FALSE(channel.byteWaiting());
  for (char byte : all) channel.writeByte(static_cast<std::uint8_t>(byte));
  EXPECT_EQ(com1.sent, all);
}

TEST_F(SerialChannelTest, LfOptionAddsALineFeedAfterCarriageReturn) {
  channel.open("COM1:9600,N,8,1,LF,DS0");
  // Only the carriage return gains a line feed; the 65 after it goes out alone.
  channel.writeByte(13);
  channel.writeByte(65);
  EXPECT_EQ(com1.sent, "\r\nA");
}

TEST_F(SerialChannelTest, ReadWaitsUntilAByteArrives) {
  openTransfer();
  // The first wait ends with nothing received, so readByte must go back to waiting instead of
  // returning; that makes two waits.
  com1.onNextWait([](FakeLine&) {});
  com1.onNextWait([](FakeLine& line) { line.arrive("!"); });
  EXPECT_EQ(channel.readByte(), '!');
  EXPECT_EQ(com1.waits, 2);
}

TEST_F(SerialChannelTest, ThePortIsReadOnlyWhenTheReceiveBufferIsEmpty) {
  openTransfer();
  com1.arrive("abc");
  EXPECT_TRUE(channel.byteWaiting());
  com1.arrive("def");  // stays with the port until the buffer has run dry
  EXPECT_EQ(readBytes(3), "abc");
  // The byteWaiting call above made the single receive that fetched "abc". Reading "def" needs a
  // second, and the last byteWaiting makes a third that finds nothing.
  EXPECT_EQ(com1.receives, 1);
  EXPECT_EQ(readBytes(3), "def");
  EXPECT_EQ(com1.receives, 2);
  EXPECT_FALSE(channel.byteWaiting());
  EXPECT_EQ(com1.receives, 3);
}

// Bytes written while received bytes still wait go out with the write after the last of them.
TEST_F(SerialChannelTest, AnswersToRequestsThatArrivedTogetherGoOutInOneWrite) {
  openTransfer();
  com1.arrive("!!!");
  // After the first read two requests still wait, after the second one does, so both answers are
  // held back.
  for (char answer : std::string("ab")) {
    channel.readByte();
    channel.writeByte(static_cast<std::uint8_t>(answer));
    EXPECT_EQ(com1.sent, "");
  }
  channel.readByte();
  channel.writeByte('c');
  EXPECT_EQ(com1.sent, "abc");
  com1.arrive("!!");
  channel.readByte();
  // One request is still unread, so 'd' would stay held; flush sends it regardless.
  channel.writeByte('d');
  channel.flush();
  EXPECT_EQ(com1.sent, "abcd");
  // The first five events belong to the open, from "DTR on" to "RTS on"; what follows is one send
  // for "abc" and one for "d".
  std::vector<std::string> sends(com1.events.begin() + 5, com1.events.end());
  EXPECT_EQ(sends, (std::vector<std::string>{"sent", "sent"}));
}

// A transfer's transmit buffer holds 2048: batches that end anywhere in it must not leave the next
// one cut in two where the storage wraps.
TEST_F(SerialChannelTest, EveryBatchOfAnswersGoesOutInOneWriteWhereverTheLastEnded) {
  openTransfer();
  auto sends = [&] { return std::count(com1.events.begin(), com1.events.end(), "sent"); };
  // Sizes chosen around the 2048 limit: 1500 and then 1000 would pass the end of a ring that went
  // on from where it stopped, and 2048 fills the buffer exactly.
  for (std::size_t batch : {1500u, 1000u, 2047u, 2u, 2048u, 1u, 2048u}) {
    com1.arrive(std::string(batch, '!'));
    auto before = sends();
    for (std::size_t i = 0; i < batch; ++i) {
      channel.readByte();
      channel.writeByte('a');
    }
    EXPECT_EQ(sends() - before, 1) << "a batch of " << batch;
  }
  EXPECT_EQ(com1.sent, std::string(1500 + 1000 + 2047 + 2 + 2048 + 1 + 2048, 'a'));
}

TEST_F(SerialChannelTest, AHeldAnswerIsSentBeforeAReadWaits) {
  openTransfer();
  com1.arrive("!!");
  channel.readByte();
  channel.writeByte('a');
  EXPECT_EQ(com1.sent, "");
  // This read is served from the receive buffer and needs no wait, so 'a' stays held until the
  // next read finds nothing.
  channel.readByte();
  std::string sentWhenWaiting;
  // Copies what had been sent at the moment of the wait, then supplies a byte so that the read can
  // return. Checking after the read would not show whether the send came first.
  com1.onNextWait([&](FakeLine& line) {
    sentWhenWaiting = line.sent;
    line.arrive("!");
  });
  channel.readByte();
  EXPECT_EQ(sentWhenWaiting, "a");
}

TEST_F(SerialChannelTest, FullReceiveBufferDropsTheNewestAndReportsOverflowFirst) {
  openTransfer();
  // One byte more than the buffer holds: the first 2048 are kept and the last is dropped.
  com1.arrive(bytesFrom(0, 2049));
  EXPECT_TRUE(channel.byteWaiting());
  // The overflow is reported once, ahead of the good bytes, which can still be read afterwards.
  EXPECT_EQ(failureNumber([&] { channel.readByte(); }), 69);
  EXPECT_EQ(readBytes(2048), bytesFrom(0, 2048));
  EXPECT_FALSE(channel.byteWaiting());
}

TEST_F(SerialChannelTest, FaultIsReportedBeforeOverflowAndClearsBoth) {
  openTransfer();
  com1.arrive(bytesFrom(0, 2047));
  com1.arriveFaulty('x', kFramingError);
  // The 2047 bytes and the faulty one fill all 2048 places, so "yz" overflows while a fault is
  // also pending. The read after the 57 must return the first byte, not fail with 69.
  com1.arrive("yz");
  EXPECT_EQ(failureNumber([&] { channel.readByte(); }), 57);
  EXPECT_EQ(channel.readByte(), 0);
}

// Bytes that arrive while earlier ones wait fill the buffer's room past its end and then from
// its front; a fault among them still comes at its place, plain bytes after it too.
TEST_F(SerialChannelTest, ArrivalsWrapRoundTheReceiveBufferInOrder) {
  openTransfer();
  com1.arrive(bytesFrom(0, 2000));
  ASSERT_EQ(readBytes(1500), bytesFrom(0, 1500));
  // 500 bytes are still unread and the first 2000 places have been used, so 48 of these fit before
  // the end of a 2048-byte ring and 952 go to its front.
  com1.arrive(bytesFrom(2000, 1000));
  com1.arriveFaulty('x', kFramingError);
  com1.arrive("yz");
  // A read turns to the port only when the buffer is empty, so serviceLine is what brings the new
  // arrivals in behind the 500 unread ones: 500 + 1000 + 1 + 2 = 1503.
  channel.serviceLine();
  EXPECT_EQ(channel.bytesUnread(), 1503u);
  // The failure comes at the next read, although 1500 good bytes stand before the faulty one; the
  // top bit then marks which byte it was.
  EXPECT_EQ(failureNumber([&] { channel.readByte(); }), 57);
  EXPECT_EQ(readBytes(1503), bytesFrom(1500, 1500) + static_cast<char>('x' | 0x80) + "yz");
}

struct FaultCase {
  std::string optionText;
  std::uint8_t faults;
  bool reported;
};

void PrintTo(const FaultCase& c, std::ostream* out) {
  *out << '"' << c.optionText << "\" faults " << int(c.faults);
}

class SerialChannelFaultTest : public SerialChannelTest,
                               public ::testing::WithParamInterface<FaultCase> {};

TEST_P(SerialChannelFaultTest, FaultyByteFailsTheNextReadThenComesWithItsTopBitSet) {
  const FaultCase& c = GetParam();
  channel.open("COM1:" + c.optionText);
  com1.arrive("ab");
  com1.arriveFaulty('c', c.faults);
  com1.arrive("d");
  if (c.reported) {
    EXPECT_EQ(failureNumber([&] { channel.readByte(); }), 57);
    // The failed read consumed nothing: all four bytes still come, with 'c' (0x63) turned into
    // 0xE3.
    EXPECT_EQ(readBytes(4), std::string("ab") + static_cast<char>('c' | 0x80) + "d");
  } else {
    EXPECT_EQ(readBytes(4), "abcd");
  }
}

// A parity error alone is reported only when the text has both a parity and PE; PE with N isn't
// enough, nor is E without PE. A framing error is reported even when a parity error that would be
// ignored comes with it.
INSTANTIATE_TEST_SUITE_P(Faults, SerialChannelFaultTest,
                         ::testing::Values(FaultCase{kTransferOptionText, kFramingError, true},
                                           FaultCase{kTransferOptionText, kOverrun, true},
                                           FaultCase{kTransferOptionText, kBreak, true},
                                           FaultCase{kTransferOptionText, kParityError, false},
                                           FaultCase{"9600,N,8,1,PE,DS0", kParityError, false},
                                           FaultCase{"9600,E,7,1,DS0", kParityError, false},
                                           FaultCase{"9600,E,7,1,PE,DS0", kParityError, true},
                                           FaultCase{"9600,E,7,1,DS0", kParityError | kFramingError,
                                                     true}));

TEST_F(SerialChannelTest, WriteWaitsOnlyWhenTheTransmitBufferIsFull) {
  openTransfer();
  com1.sendRoom = 0;
  for (int i = 0; i < 2048; ++i) channel.writeByte('a');
  EXPECT_EQ(com1.waits, 0);
  // The 2049th write finds the buffer full and waits. Room for one byte lets the oldest 'a' out,
  // and 'b' takes the freed place without being sent yet.
  com1.onNextWait([](FakeLine& line) { line.sendRoom = 1; });
  channel.writeByte('b');
  EXPECT_EQ(com1.waits, 1);
  EXPECT_EQ(com1.sent, "a");
}

TEST_F(SerialChannelTest, CloseSendsTheQueueBeforeDtrAndRtsDrop) {
  openTransfer();
  com1.sendRoom = 0;
  for (char byte : std::string("queued")) channel.writeByte(static_cast<std::uint8_t>(byte));
  // Six bytes with room for three at a time: close has to wait twice before the queue is empty.
  com1.onNextWait([](FakeLine& line) { line.sendRoom = 3; });
  com1.onNextWait([](FakeLine& line) { line.sendRoom = 3; });
  channel.close();
  EXPECT_EQ(com1.sent, "queued");
  EXPECT_EQ(channel.bytesDiscardedAtClose(), 0u);
  // Dropping DTR or RTS before the device has drained could cut off the last bytes, so send, drain
  // and line drop must come in this order, and the port is given back last.
  EXPECT_LT(com1.lastEventIndex("sent"), com1.lastEventIndex("drain"));
  EXPECT_LT(com1.lastEventIndex("drain"), com1.lastEventIndex("DTR off"));
  EXPECT_LT(com1.lastEventIndex("drain"), com1.lastEventIndex("RTS off"));
  EXPECT_EQ(com1.events.back(), "given back");
}

TEST_F(SerialChannelTest, CloseOfAStalledDeviceGivesUpAfterTheLineTimePlusAMargin) {
  openTransfer();
  com1.sendRoom = 0;
  com1.stalled = true;
  com1.queuedOutput = 60;
  for (int i = 0; i < 900; ++i) channel.writeByte('a');
  channel.close();
  // 960 bytes of 10 bits at 9600 baud take a second; the margin adds two.
  EXPECT_EQ(clock.nowMs(), 3000);
  EXPECT_NE(com1.eventIndex("output discarded"), std::string::npos);
  // What never left the buffer and what the device still held: none of it reached the device.
  EXPECT_EQ(channel.bytesDiscardedAtClose(), 960u);
  EXPECT_FALSE(com1.dtr);
  EXPECT_FALSE(com1.taken);
  // The count describes the previous close, so a new open sets it back to zero.
  openTransfer();
  EXPECT_EQ(channel.bytesDiscardedAtClose(), 0u);
}

// A batch run's line: any speed, 8 bits with parity, flow control; the option text still
// gives the buffers and the modem lines.
TEST_F(SerialChannelTest, TheRunsLineTakesThePlaceOfTheOptionTextsAndParityErrorsFail) {
  ports.useLine({115200, 8, Parity::Even, StopBits::Long, FlowControl::RtsCts});
  openTransfer();
  ASSERT_TRUE(com1.lineSettings);
  // Starts from the option text so that the fields not overwritten below, the buffers and modem
  // lines among them, must still come from it.
  PortSettings expected = *readOptionText(kTransferOptionText);
  expected.speed = 115200;
  expected.parity = Parity::Even;
  expected.stopBits = StopBits::Long;
  expected.flow = FlowControl::RtsCts;
  expected.reportParityErrors = true;
  EXPECT_EQ(*com1.lineSettings, expected);
  com1.arriveFaulty('!', kParityError);
  EXPECT_EQ(failureNumber([&] { channel.readByte(); }), 57);
  EXPECT_EQ(channel.readByte(), '!' | 0x80);
}

struct PacedCloseCase {
  std::uint32_t speed;
  std::int64_t closeMs;
};

class PacedCloseTest : public SerialChannelTest,
                       public ::testing::WithParamInterface<PacedCloseCase> {};

// 2048 bytes of 10 bits: 68 s at 300 baud, 0.18 s at 115200, each with the same margin.
TEST_P(PacedCloseTest, TheCloseOfAStalledDeviceWaitsAsLongAsTheLinesPaceNeeds) {
  ports.useLine({GetParam().speed, 8, Parity::None, StopBits::One, FlowControl::None});
  openTransfer();
  com1.sendRoom = 0;
  com1.stalled = true;
  for (int i = 0; i < 2048; ++i) channel.writeByte('a');
  channel.close();
  EXPECT_EQ(clock.nowMs(), GetParam().closeMs);
  EXPECT_EQ(channel.bytesDiscardedAtClose(), 2048u);
}

// 20480 bits take 68266.7 ms at 300 baud and 177.8 ms at 115200; the fraction is cut off and the
// 2000 ms margin added.
INSTANTIATE_TEST_SUITE_P(Speeds, PacedCloseTest,
                         ::testing::Values(PacedCloseCase{300, 68266 + 2000},
                                           PacedCloseCase{115200, 177 + 2000}));

TEST_F(SerialChannelTest, ThePortsNoticeOutlivesTheCloseUntilTheNextOpen) {
  openTransfer();
  com1.notice = "the server never acknowledged SET-CONTROL";
  EXPECT_EQ(channel.portNoticeAtClose(), "");
  channel.close();
  EXPECT_EQ(channel.portNoticeAtClose(), "the server never acknowledged SET-CONTROL");
  // The line has no notice now, so text still returned after the next open could only be left over
  // from the last close.
  com1.notice.clear();
  openTransfer();
  EXPECT_EQ(channel.portNoticeAtClose(), "");
}

TEST_F(SerialChannelTest, MissingPortFailsAndLeavesThePortFree) {
  com1.present = false;
  EXPECT_EQ(failureNumber([&] { openTransfer(); }), 68);
  // The failed open must leave the channel closed, not half open: using it fails 52, and a later
  // open still works.
  EXPECT_EQ(failureNumber([&] { channel.byteWaiting(); }), 52);
  com1.present = true;
  openTransfer();
  EXPECT_TRUE(com1.taken);
}

TEST_F(SerialChannelTest, RefusedPermissionFails70) {
  com1.permissionDenied = true;
  EXPECT_EQ(failureNumber([&] { openTransfer(); }), 70);
}

struct OpenFaultCase {
  std::string portSpec;
  int number;
  bool portTaken;  // whether the port had been taken before the fault
};

void PrintTo(const OpenFaultCase& c, std::ostream* out) { *out << '"' << c.portSpec << '"'; }

class SerialChannelOpenFaultTest : public SerialChannelTest,
                                   public ::testing::WithParamInterface<OpenFaultCase> {};

TEST_P(SerialChannelOpenFaultTest, FailsAndUndoesTheEarlierSteps) {
  const OpenFaultCase& c = GetParam();
  EXPECT_EQ(failureNumber([&] { channel.open(c.portSpec); }), c.number);
  EXPECT_FALSE(com1.taken);
  EXPECT_FALSE(com1.dtr);
  EXPECT_FALSE(com1.rts);
  EXPECT_EQ(com1.eventIndex("given back") != std::string::npos, c.portTaken);
  // No settings reached the line, even in the cases where the port had already been taken.
  EXPECT_FALSE(com1.lineSettings);
  EXPECT_EQ(failureNumber([&] { channel.readByte(); }), 52);
  openTransfer();
}

// The first four fail on the text or port name, before a port is taken. A speed of 9601, or 8 data
// bits with parity, is refused only once the port is held, so it has to be given back.
INSTANTIATE_TEST_SUITE_P(OpenFaults, SerialChannelOpenFaultTest,
                         ::testing::Values(OpenFaultCase{"COM1:9600,X", 64, false},
                                           OpenFaultCase{"COM1:9600,N,8,1,ZZ", 64, false},
                                           OpenFaultCase{"COM5:", 64, false},
                                           OpenFaultCase{"COM", 64, false},
                                           OpenFaultCase{"COM1:9601,N,8,1,DS0", 64, true},
                                           OpenFaultCase{"COM1:9600,E,8,1,DS0", 64, true}));

TEST_F(SerialChannelTest, SecondOpenOfAPortFails55AndTheFirstKeepsWorking) {
  SerialChannel other(ports, clock);
  openTransfer();
  EXPECT_EQ(failureNumber([&] { other.open(transferPortSpec("COM1:")); }), 55);
  // A channel that is already open is refused its own port too, and must keep the connection it
  // has.
  EXPECT_EQ(failureNumber([&] { channel.open(transferPortSpec("COM1:")); }), 55);
  EXPECT_EQ(failureNumber([&] { other.byteWaiting(); }), 52);
  com1.arrive("!");
  EXPECT_EQ(channel.readByte(), '!');
  channel.writeByte('x');
  EXPECT_EQ(com1.sent, "x");
  EXPECT_TRUE(com1.dtr);
  // The earlier refusal leaves the other channel usable, and COM1 becomes free for it once its
  // holder closes.
  other.open(transferPortSpec("COM2:"));
  channel.close();
  other.close();
  other.open(transferPortSpec("COM1:"));
}

TEST_F(SerialChannelTest, EmptyOptionTextWaitsTenSecondsInTicksForDsr) {
  EXPECT_EQ(failureNumber([&] { channel.open("COM1:"); }), 24);
  // 182 ticks of 55 ms are the first count to reach 10000 ms.
  EXPECT_EQ(clock.nowMs(), 182 * 55);
  // The line was set before the wait for DSR began, so these settings remain visible although the
  // open failed and gave the port back.
  ASSERT_TRUE(com1.lineSettings);
  EXPECT_EQ(com1.lineSettings->speed, 300);
  EXPECT_EQ(com1.lineSettings->parity, Parity::Even);
  EXPECT_EQ(com1.lineSettings->dataBits, 7);
  EXPECT_EQ(com1.lineSettings->stopBits, StopBits::One);
  EXPECT_FALSE(com1.taken);
  EXPECT_FALSE(com1.dtr);
  EXPECT_FALSE(com1.rts);
}

TEST_F(SerialChannelTest, OpenReturnsOnceTheAwaitedLinesAreOn) {
  clock.onAdvance = [&](std::int64_t now) { com1.modem.dataSetReady = now >= 500; };
  channel.open("COM1:9600,N,8,1,DS1,OP1000");
  // Time moves in ticks of 55 ms: nine give 495, so the line that comes on at 500 is first seen at
  // 550.
  EXPECT_EQ(clock.nowMs(), 550);
  channel.close();
  clock.onAdvance = nullptr;
  com1.modem = {true, true, false};
  EXPECT_EQ(failureNumber([&] { channel.open("COM1:9600,N,8,1,DS0,CD1,OP1000"); }), 24);
  // The line awaited through CD1 stays off, so the open runs out its 1000 ms: 18 ticks give 990,
  // and the 19th ends it at 1045.
  EXPECT_EQ(clock.nowMs(), 550 + 1045);
}

TEST_F(SerialChannelTest, ClosedChannelFails52AndCloseDoesNothing) {
  channel.close();
  EXPECT_EQ(failureNumber([&] { channel.byteWaiting(); }), 52);
  EXPECT_EQ(failureNumber([&] { channel.readByte(); }), 52);
  EXPECT_EQ(failureNumber([&] { channel.writeByte(0); }), 52);
  EXPECT_EQ(channel.waitHandle().fd, -1);
  // Closing a channel that was never opened must not touch the line.
  EXPECT_TRUE(com1.events.empty());
}

TEST_F(SerialChannelTest, ChannelClosedAfterAnOpenFails52) {
  openTransfer();
  channel.close();
  EXPECT_EQ(failureNumber([&] { channel.writeByte('a'); }), 52);
  EXPECT_EQ(failureNumber([&] { channel.readByte(); }), 52);
}

TEST_F(SerialChannelTest, NothingOfAChannelSurvivesItsClose) {
  openTransfer();
  // Leaves 2048 unread bytes and a pending overflow; after the reopen neither old data nor a 69
  // may come before the new '!'.
  com1.arrive(bytesFrom(0, 2049));
  EXPECT_TRUE(channel.byteWaiting());
  channel.close();
  openTransfer();
  com1.arrive("!");
  EXPECT_EQ(channel.readByte(), '!');
}

TEST_F(SerialChannelTest, HangUpFailsReadsAndWritesWithoutWaiting) {
  openTransfer();
  com1.arrive("ab");
  com1.hungUp = true;
  EXPECT_TRUE(channel.byteWaiting());
  // The hang-up is reported first, then the two bytes that had arrived can still be read, and
  // after them the failure returns for good.
  EXPECT_EQ(failureNumber([&] { channel.readByte(); }), 57);
  EXPECT_EQ(readBytes(2), "ab");
  EXPECT_TRUE(channel.byteWaiting());
  EXPECT_EQ(failureNumber([&] { channel.readByte(); }), 57);
  EXPECT_EQ(failureNumber([&] { channel.writeByte('x'); }), 57);
  // A dead line would never end a wait, so neither the reads nor the write may start one.
  EXPECT_EQ(com1.waits, 0);
  channel.close();
  EXPECT_FALSE(com1.taken);
}

}  // namespace
}  // namespace kovran
