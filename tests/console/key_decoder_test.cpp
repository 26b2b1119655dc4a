/*
 * Runs literal byte bursts through a KeyDecoder and compares the whole list of resulting PC keys
 * with the expected one. A table row supplies the bursts; decode feeds them byte by byte and
 * reports a time-out after each burst, so a row can place a pause in the middle of an escape
 * sequence. The parameterised test then turns the rows into separately named tests.
 */
#include "console/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "key_test_support.h"

namespace kovran {
namespace {

Key chr(int code) { return Key::character(static_cast<std::uint8_t>(code)); }
Key ext(int code) { return Key::extended(static_cast<std::uint8_t>(code)); }
// Namespace-scope objects in one file are initialised from top to bottom, so this must stay above
// the table that copies it.
const Key kUnrecognised = Key::unrecognised();

// Feeds bursts of bytes with a pause (a timeout) after each burst.
std::vector<Key> decode(const std::vector<std::string>& bursts) {
  // One decoder serves all the bursts, so state left over by a time-out would show up in the next
  // burst.
  KeyDecoder decoder;
  std::vector<Key> keys;
  for (const std::string& burst : bursts) {
    for (char c : burst) {
      // A step holds at most one key, but a byte can bring out two: in "\x1b." the dot settles the
      // lone Esc and is a key itself. The same byte is therefore offered again until a step
      // consumes it.
      for (;;) {
        KeyDecoder::Step step = decoder.feed(static_cast<std::uint8_t>(c));
        if (step.key) keys.push_back(*step.key);
        if (step.consumed) break;
      }
    }
    // The pause settles whatever is still open: a lone Esc becomes character 27, and a half
    // sequence such as "\x1b[1" becomes one unrecognised key.
    if (auto key = decoder.timeOut()) keys.push_back(*key);
  }
  return keys;
}

struct DecodeCase {
  const char* name;
  std::vector<std::string> bursts;
  std::vector<Key> keys;
};

class KeyDecoderTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(KeyDecoderTest, GivesThePcKeys) {
  EXPECT_EQ(decode(GetParam().bursts), GetParam().keys);
}

// Literals are split as in "\x1b" "1" because a hex escape swallows the hex digits after it, and
// the NUL row gives a length because a plain literal would end at the zero byte. Where a sequence
// is cut off, the byte that broke it still counts: "\x1b[1;\r" gives the unrecognised key and then
// 13.
const DecodeCase kDecodeCases[] = {
    {"PlainCharacters", {"aZ1 "}, {chr('a'), chr('Z'), chr('1'), chr(' ')}},
    {"ControlAndHighBytesAreCharacters", {"\x01\x1a\x0d\xe9"},
     {chr(1), chr(26), chr(13), chr(0xe9)}},
    {"NulIsACharacter", {std::string(1, '\0')}, {chr(0)}},
    {"DeleteAndCtrlHAreBackspace", {"\x7f\x08"}, {chr(8), chr(8)}},
    {"LoneEscAfterAPause", {"\x1b"}, {chr(27)}},
    {"EscThenPauseThenBracketIsNoSequence", {"\x1b", "[A"}, {chr(27), chr('['), chr('A')}},
    {"EscBeforeOtherByteIsEscThenThatByte", {"\x1b.\x1b\r"}, {chr(27), chr('.'), chr(27), chr(13)}},
    {"AltLettersDigitsMinusEquals", {"\x1bx\x1bQ\x1bm\x1b" "1\x1b" "0\x1b-\x1b="},
     {ext(45), ext(16), ext(50), ext(120), ext(129), ext(130), ext(131)}},
    {"EscEscSequence", {"\x1b\x1b[A"}, {chr(27), ext(72)}},
    {"Arrows", {"\x1b[A\x1b[B\x1b[C\x1b[D"}, {ext(72), ext(80), ext(77), ext(75)}},
    {"ApplicationArrows", {"\x1bOA\x1bOB\x1bOC\x1bOD"}, {ext(72), ext(80), ext(77), ext(75)}},
    {"HomeForms", {"\x1b[H\x1bOH\x1b[1~\x1b[7~"}, {ext(71), ext(71), ext(71), ext(71)}},
    {"EndForms", {"\x1b[F\x1bOF\x1b[4~\x1b[8~"}, {ext(79), ext(79), ext(79), ext(79)}},
    {"InsDelPgUpPgDn", {"\x1b[2~\x1b[3~\x1b[5~\x1b[6~"}, {ext(82), ext(83), ext(73), ext(81)}},
    {"FunctionKeysSs3", {"\x1bOP\x1bOS"}, {ext(59), ext(62)}},
    {"FunctionKeysTilde", {"\x1b[11~\x1b[15~\x1b[17~\x1b[21~\x1b[23~\x1b[24~"},
     {ext(59), ext(63), ext(64), ext(68), ext(133), ext(134)}},
    {"CtrlArrowsHomeEnd", {"\x1b[1;5D\x1b[1;5C\x1b[1;5H\x1b[1;5F"},
     {ext(115), ext(116), ext(119), ext(117)}},
    {"CtrlPageKeys", {"\x1b[5;5~\x1b[6;5~"}, {ext(132), ext(118)}},
    {"ModifiedFunctionKeys", {"\x1b[1;2P\x1b[15;5~\x1b[24;3~\x1b[23;2~"},
     {ext(84), ext(98), ext(140), ext(135)}},
    {"ShiftTab", {"\x1b[Z"}, {ext(15)}},
    {"ModifiersThePcLacksAreUnrecognised", {"\x1b[1;5A\x1b[1;3D\x1b[3;5~\x1b[1;6D"},
     {kUnrecognised, kUnrecognised, kUnrecognised, kUnrecognised}},
    {"UnknownSequencesAreUnrecognised", {"\x1b[16~\x1b[99~\x1b[?1;2c\x1b[<0;1;1M\x1bOx"},
     {kUnrecognised, kUnrecognised, kUnrecognised, kUnrecognised, kUnrecognised}},
    {"LateCursorReportIsDropped", {"\x1b[24;15Rz"}, {kUnrecognised, chr('z')}},
    {"SequenceCutOffByPause", {"\x1b[1", "x"}, {kUnrecognised, chr('x')}},
    {"SequenceCutOffAtEnd", {"\x1b["}, {kUnrecognised}},
    {"SequenceCutOffByControlByte", {"\x1b[1;\r"}, {kUnrecognised, chr(13)}},
    {"SequenceCutOffByHighByte", {"\x1b[\xe9"}, {kUnrecognised, chr(0xe9)}},
    {"SequenceCutOffByEsc", {"\x1b[1\x1b[B"}, {kUnrecognised, ext(80)}},
    {"OverlongSequenceIsOneUnrecognisedKey", {"\x1b[" + std::string(40, '1') + "~a"},
     {kUnrecognised, chr('a')}},
};

INSTANTIATE_TEST_SUITE_P(Sequences, KeyDecoderTest, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kovran
