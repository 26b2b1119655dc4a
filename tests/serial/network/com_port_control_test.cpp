/*
 * Checks both directions of the Telnet option that controls a remote serial port. Requests are
 * compared byte for byte and then read back through the Telnet decoder, which must find a single
 * subnegotiation. Answers start from a payload that is already unframed and must become an
 * acknowledgement, a line state or nothing. The last part checks how the line state bits turn into
 * the port's own fault flags.
 */
#include "serial/network/com_port_control.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "serial/network/telnet_codec.h"
#include "serial/serial_port.h"

namespace kovran {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Telnet's own byte values for the escape and for the start and end of a subnegotiation, followed
// by the number of the port control option.
constexpr std::uint8_t IAC = 255, SB = 250, SE = 240, CPO = 44;

// The body goes in as it stands, so a case whose value contains 255 must write that byte twice
// itself.
Bytes framed(Bytes body) {
  Bytes wire{IAC, SB, CPO};
  wire.insert(wire.end(), body.begin(), body.end());
  wire.insert(wire.end(), {IAC, SE});
  return wire;
}

struct RequestCase {
  std::string name;
  // A function rather than finished bytes, so the request is built while the test runs and not
  // when the cases are registered.
  std::function<Bytes()> make;
  Bytes wire;
};

void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }

class ComPortRequestTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(ComPortRequestTest, HasTheExactBytes) { EXPECT_EQ(GetParam().make(), GetParam().wire); }

// A request read back by the decoder is one whole subnegotiation with the value unescaped.
TEST_P(ComPortRequestTest, DecodesAsOneSubnegotiation) {
  TelnetDecoder decoder;
  TelnetDecoded out;
  decoder.feed(GetParam().make(), out);
  // This has to be an ASSERT, since the first event is read right after it.
  ASSERT_EQ(out.events.size(), 1U);
  EXPECT_TRUE(out.data.empty());
  const auto& sub = std::get<TelnetSubnegotiation>(out.events[0].what);
  EXPECT_EQ(sub.option, CPO);
  // Cuts off the three bytes in front (IAC SB CPO) and the two behind (IAC SE).
  Bytes body(GetParam().wire.begin() + 3, GetParam().wire.end() - 2);
  Bytes unescaped;
  // Keeps the first 255 of each pair and skips the second. For the body 1, 0, 1, 255, 255, 255,
  // 255 this leaves 1, 0, 1, 255, 255.
  for (std::size_t i = 0; i < body.size(); ++i) {
    unescaped.push_back(body[i]);
    if (body[i] == IAC) ++i;
  }
  EXPECT_EQ(sub.payload, unescaped);
}

// Speeds travel as four bytes, highest first: 9600 is 0x2580 and goes out as 0, 0, 0x25, 0x80. The
// escape applies to single-byte values as well, as the mask 0xFF shows.
INSTANTIATE_TEST_SUITE_P(
    Requests, ComPortRequestTest,
    ::testing::Values(
        RequestCase{"baud9600", [] { return comPortSetBaudRate(9600); },
                    framed({1, 0, 0, 0x25, 0x80})},
        RequestCase{"baudInNetworkOrder", [] { return comPortSetBaudRate(0x01020304); },
                    framed({1, 1, 2, 3, 4})},
        RequestCase{"baudWithIacBytesEscaped", [] { return comPortSetBaudRate(0x0001FFFF); },
                    framed({1, 0, 1, IAC, IAC, IAC, IAC})},
        RequestCase{"baudZeroAsksForTheCurrent", [] { return comPortSetBaudRate(0); },
                    framed({1, 0, 0, 0, 0})},
        RequestCase{"dataSize8", [] { return comPortSetDataSize(8); }, framed({2, 8})},
        RequestCase{"parityNone", [] { return comPortSetParity(ComPortParity::None); },
                    framed({3, 1})},
        RequestCase{"parityEven", [] { return comPortSetParity(ComPortParity::Even); },
                    framed({3, 3})},
        RequestCase{"stopOne", [] { return comPortSetStopSize(ComPortStopSize::One); },
                    framed({4, 1})},
        RequestCase{"noFlowControl",
                    [] { return comPortSetControl(ComPortControl::NoFlowControl); },
                    framed({5, 1})},
        RequestCase{"dtrOn", [] { return comPortSetControl(ComPortControl::DtrOn); },
                    framed({5, 8})},
        RequestCase{"dtrOff", [] { return comPortSetControl(ComPortControl::DtrOff); },
                    framed({5, 9})},
        RequestCase{"rtsOn", [] { return comPortSetControl(ComPortControl::RtsOn); },
                    framed({5, 11})},
        RequestCase{"rtsOff", [] { return comPortSetControl(ComPortControl::RtsOff); },
                    framed({5, 12})},
        RequestCase{"lineStateMaskFaults", [] { return comPortSetLineStateMask(kLineStateFaults); },
                    framed({10, 0x1E})},
        RequestCase{"lineStateMaskIacEscaped", [] { return comPortSetLineStateMask(0xFF); },
                    framed({10, IAC, IAC})},
        RequestCase{"purgeReceiveBuffer",
                    [] { return comPortPurgeData(ComPortPurge::ReceiveBuffer); }, framed({12, 1})}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return info.param.name; });

struct MessageCase {
  std::string name;
  Bytes payload;
  // No value means the payload is not a message this code uses, or that its length is wrong.
  std::optional<ComPortMessage> expected;
};

void PrintTo(const MessageCase& c, std::ostream* out) { *out << c.name; }

class ComPortMessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ComPortMessageTest, ReadsTheServersMessage) {
  EXPECT_EQ(readComPortMessage(GetParam().payload), GetParam().expected);
}

ComPortAcknowledgement ack(ComPortCommand command, std::uint32_t value) { return {command, value}; }

// The server answers with the request's code plus 100, so 101 acknowledges 1. A speed must have
// exactly four value bytes and the other accepted messages exactly one; anything shorter or longer
// gives nothing. 0xFF000001 shows that a high first byte is kept as an unsigned value. Line state
// 0x60 carries no fault but sets the second field of ComPortLineState, which 0x10 leaves at its
// default.
INSTANTIATE_TEST_SUITE_P(
    Answers, ComPortMessageTest,
    ::testing::Values(
        MessageCase{"baud", {101, 0, 0, 0x25, 0x80}, ack(ComPortCommand::SetBaudRate, 9600)},
        MessageCase{
            "baudHighBytes", {101, 0xFF, 0, 0, 1}, ack(ComPortCommand::SetBaudRate, 0xFF000001)},
        MessageCase{"dataSize", {102, 8}, ack(ComPortCommand::SetDataSize, 8)},
        MessageCase{"parity", {103, 1}, ack(ComPortCommand::SetParity, 1)},
        MessageCase{"stopSize", {104, 1}, ack(ComPortCommand::SetStopSize, 1)},
        MessageCase{"control", {105, 11}, ack(ComPortCommand::SetControl, 11)},
        MessageCase{"lineStateMask", {110, 0x1E}, ack(ComPortCommand::SetLineStateMask, 0x1E)},
        MessageCase{"purge", {112, 1}, ack(ComPortCommand::PurgeData, 1)},
        MessageCase{"lineStateBreak", {106, 0x10}, ComPortLineState{kBreak}},
        MessageCase{"lineStateQuiet", {106, 0x60}, ComPortLineState{kNoFault, true}},
        MessageCase{"empty", {}, std::nullopt},
        MessageCase{"clientCommandFromServer", {1, 0, 0, 0x25, 0x80}, std::nullopt},
        MessageCase{"signature", {100, 'h', 'i'}, std::nullopt},
        MessageCase{"modemStateNotUsed", {107, 0x30}, std::nullopt},
        MessageCase{"flowSuspendNotUsed", {108}, std::nullopt},
        MessageCase{"unknownCode", {150, 1}, std::nullopt},
        MessageCase{"baudTooShort", {101, 0, 0x25, 0x80}, std::nullopt},
        MessageCase{"baudTooLong", {101, 0, 0, 0, 0x25, 0x80}, std::nullopt},
        MessageCase{"controlWithoutValue", {105}, std::nullopt},
        MessageCase{"lineStateTooLong", {106, 0x10, 0}, std::nullopt}),
    [](const ::testing::TestParamInfo<MessageCase>& info) { return info.param.name; });

// The expected faults of a mixed value are those of its single bits put together. 0x6A is 0x40,
// 0x20, 0x08 and 0x02; the first two are no faults, which leaves framing and overrun.
struct LineStateCase {
  std::uint8_t lineState;
  std::uint8_t faults;
};

void PrintTo(const LineStateCase& c, std::ostream* out) {
  *out << "line state " << static_cast<int>(c.lineState);
}

class ComPortLineStateFaultsTest : public ::testing::TestWithParam<LineStateCase> {};

TEST_P(ComPortLineStateFaultsTest, MapsToThePortsFaults) {
  EXPECT_EQ(lineStateFaults(GetParam().lineState), GetParam().faults);
}

// The bits a local line reports map one for one; data ready, the shift and holding
// registers and the time-out are not faults of a received byte.
INSTANTIATE_TEST_SUITE_P(
    Bits, ComPortLineStateFaultsTest,
    ::testing::Values(LineStateCase{0x00, kNoFault}, LineStateCase{0x10, kBreak},
                      LineStateCase{0x08, kFramingError}, LineStateCase{0x04, kParityError},
                      LineStateCase{0x02, kOverrun}, LineStateCase{0x01, kNoFault},
                      LineStateCase{0x20, kNoFault}, LineStateCase{0x40, kNoFault},
                      LineStateCase{0x80, kNoFault},
                      LineStateCase{0x1E, kBreak | kFramingError | kParityError | kOverrun},
                      LineStateCase{0xFF, kBreak | kFramingError | kParityError | kOverrun},
                      LineStateCase{0x6A, kFramingError | kOverrun}));

}  // namespace
}  // namespace kovran
