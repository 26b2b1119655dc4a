#include "serial/network/telnet_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "serial/network/telnet_printers.h"

namespace kovran {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WILL = 251, SB = 250, GA = 249, NOP = 241,
                       SE = 240, CPO = 44;
constexpr std::uint8_t kBang = '!';

TelnetEvent negotiation(std::size_t at, TelnetVerb verb, std::uint8_t option) {
  return {at, TelnetNegotiation{verb, option}};
}

TelnetEvent sub(std::size_t at, std::uint8_t option, Bytes payload) {
  return {at, TelnetSubnegotiation{option, std::move(payload)}};
}

// Feeds stream cut at the given offsets (ascending) into one decoder.
TelnetDecoded decodeInPieces(const Bytes& stream, const std::vector<std::size_t>& cuts) {
  TelnetDecoder decoder;
  TelnetDecoded out;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    decoder.feed(std::span(stream).subspan(from, cut - from), out);
    from = cut;
  }
  decoder.feed(std::span(stream).subspan(from), out);
  return out;
}

struct DecodeCase {
  std::string name;
  Bytes stream;
  Bytes data;
  std::vector<TelnetEvent> events;
};

void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.name; }

class TelnetDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

void expectDecoded(const DecodeCase& c, const std::vector<std::size_t>& cuts) {
  TelnetDecoded out = decodeInPieces(c.stream, cuts);
  std::string where = "cuts:";
  for (std::size_t cut : cuts) {
    where += ' ';  // appended piece by piece: g++ 12 warns falsely about " " + text when optimising
    where += std::to_string(cut);
  }
  EXPECT_EQ(out.data, c.data) << where;
  EXPECT_EQ(out.events, c.events) << where;
}

// Every way of cutting the stream into one, two or three pieces decodes alike.
TEST_P(TelnetDecodeTest, DecodesAlikeAtEverySplit) {
  const DecodeCase& c = GetParam();
  const std::size_t n = c.stream.size();
  expectDecoded(c, {});
  for (std::size_t i = 0; i <= n; ++i) {
    for (std::size_t j = i; j <= n; ++j) expectDecoded(c, {i, j});
  }
}

TEST_P(TelnetDecodeTest, DecodesAlikeByteByByte) {
  const DecodeCase& c = GetParam();
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < c.stream.size(); ++i) cuts.push_back(i);
  expectDecoded(c, cuts);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, TelnetDecodeTest,
    ::testing::Values(
        DecodeCase{"plainData", {'a', kBang, 0x00, 0xFE}, {'a', kBang, 0x00, 0xFE}, {}},
        DecodeCase{"doubledIacIsOneDataByte", {IAC, IAC, kBang, IAC, IAC}, {0xFF, kBang, 0xFF}, {}},
        DecodeCase{"negotiationsAmongData",
                   {'a', IAC, WILL, 1, 'b', IAC, DONT, kBang},
                   {'a', 'b'},
                   {negotiation(1, TelnetVerb::Will, 1), negotiation(2, TelnetVerb::Dont, kBang)}},
        DecodeCase{
            "optionByteIac", {IAC, DO, IAC, 'a'}, {'a'}, {negotiation(0, TelnetVerb::Do, 255)}},
        DecodeCase{"subnegotiation",
                   {'x', IAC, SB, CPO, 106, 0x10, IAC, SE, 'y'},
                   {'x', 'y'},
                   {sub(1, CPO, {106, 0x10})}},
        DecodeCase{"bangAndIacInsideSubnegotiation",
                   {IAC, SB, CPO, kBang, IAC, IAC, kBang, IAC, SE},
                   {},
                   {sub(0, CPO, {kBang, 0xFF, kBang})}},
        DecodeCase{"emptySubnegotiation", {IAC, SB, CPO, IAC, SE}, {}, {sub(0, CPO, {})}},
        DecodeCase{"twoByteCommandsConsumed",
                   {'a', IAC, NOP, 'b', IAC, GA, IAC, kBang, 'c'},
                   {'a', 'b', 'c'},
                   {}},
        DecodeCase{"straySeConsumed", {IAC, SE, 'a'}, {'a'}, {}},
        DecodeCase{"subnegotiationRestartedBySb",
                   {IAC, SB, CPO, 1, kBang, IAC, SB, CPO, 3, IAC, SE},
                   {},
                   {sub(0, CPO, {3})}},
        DecodeCase{"subnegotiationCutShortByCommand",
                   {IAC, SB, CPO, 1, kBang, IAC, WILL, 3, 'x'},
                   {'x'},
                   {negotiation(0, TelnetVerb::Will, 3)}},
        DecodeCase{
            "subnegotiationWithoutOptionDropped", {IAC, SB, IAC, IAC, IAC, SE, 'x'}, {'x'}, {}},
        DecodeCase{"unterminatedSubnegotiationYieldsNothing",
                   {'a', IAC, SB, CPO, kBang, 'b', kBang},
                   {'a'},
                   {}},
        DecodeCase{"trailingIacWaits", {'a', IAC}, {'a'}, {}}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

// A subnegotiation up to the bound is kept; a longer one is dropped without leaking data.
TEST(TelnetDecoderLimit, DropsAnOverlongSubnegotiation) {
  for (std::size_t length : {TelnetDecoder::kMaxPayload, TelnetDecoder::kMaxPayload + 1}) {
    Bytes stream{IAC, SB, CPO};
    stream.insert(stream.end(), length, kBang);
    stream.insert(stream.end(), {IAC, SE, 'z'});
    TelnetDecoded out = decodeInPieces(stream, {});
    EXPECT_EQ(out.data, Bytes{'z'}) << length;
    EXPECT_EQ(out.events.size(), length <= TelnetDecoder::kMaxPayload ? 1U : 0U) << length;
  }
}

struct EncodeCase {
  std::string name;
  Bytes data;
  Bytes wire;
};

void PrintTo(const EncodeCase& c, std::ostream* out) { *out << c.name; }

class TelnetEncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(TelnetEncodeTest, DoublesEveryIac) {
  Bytes wire;
  appendTelnetData(GetParam().data, wire);
  EXPECT_EQ(wire, GetParam().wire);
}

INSTANTIATE_TEST_SUITE_P(
    Data, TelnetEncodeTest,
    ::testing::Values(
        EncodeCase{"empty", {}, {}},
        EncodeCase{"plainAndCrLeftAlone", {'a', 0x0D, 0x00, 0x0A}, {'a', 0x0D, 0x00, 0x0A}},
        EncodeCase{"single", {0xFF}, {0xFF, 0xFF}},
        EncodeCase{"run", {0xFF, 0xFF, 0x01, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0xFF, 0xFF}}),
    [](const ::testing::TestParamInfo<EncodeCase>& info) { return info.param.name; });

TEST(TelnetEncode, NegotiationAndSubnegotiationBytes) {
  Bytes wire;
  appendTelnetNegotiation({TelnetVerb::Dont, 3}, wire);
  appendTelnetNegotiation({TelnetVerb::Will, CPO}, wire);
  appendTelnetSubnegotiation(CPO, Bytes{1, 0xFF, 2}, wire);
  EXPECT_EQ(wire, (Bytes{IAC, DONT, 3, IAC, WILL, CPO, IAC, SB, CPO, 1, IAC, IAC, 2, IAC, SE}));
}

// Every byte value, and long runs of 0xFF, arrive once however the wire is cut.
TEST(TelnetRoundTrip, EveryByteValueArrivesOnce) {
  Bytes data;
  for (int value = 0; value < 256; ++value) data.push_back(static_cast<std::uint8_t>(value));
  data.insert(data.end(), 300, 0xFF);
  data.push_back(kBang);
  Bytes wire;
  appendTelnetData(data, wire);
  ASSERT_EQ(wire.size(),
            data.size() + static_cast<std::size_t>(std::count(data.begin(), data.end(), 0xFF)));
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    TelnetDecoded out = decodeInPieces(wire, {cut});
    ASSERT_EQ(out.data, data) << "cut " << cut;
    ASSERT_TRUE(out.events.empty()) << "cut " << cut;
  }
}

// Commands between encoded data keep their place and take nothing from it.
TEST(TelnetRoundTrip, CommandsKeepTheirPlaceAmongData) {
  const Bytes first{0xFF, kBang}, second{kBang, 0xFF, 0xFF};
  const Bytes payload{106, 0xFF, kBang};
  Bytes wire;
  appendTelnetData(first, wire);
  appendTelnetSubnegotiation(CPO, payload, wire);
  appendTelnetNegotiation({TelnetVerb::Do, 0}, wire);
  appendTelnetData(second, wire);
  const Bytes data{0xFF, kBang, kBang, 0xFF, 0xFF};
  const std::vector<TelnetEvent> events{sub(2, CPO, payload), negotiation(2, TelnetVerb::Do, 0)};
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    TelnetDecoded out = decodeInPieces(wire, {cut});
    EXPECT_EQ(out.data, data) << "cut " << cut;
    EXPECT_EQ(out.events, events) << "cut " << cut;
  }
}

}  // namespace
}  // namespace kovran
