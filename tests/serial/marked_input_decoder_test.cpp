/*
 * Checks the decoding of input in which the terminal driver marks faulty bytes, as termios does
 * with PARMRK. A real 0xFF arrives doubled, a faulty byte arrives behind 0xFF 0x00, and a break
 * arrives as 0xFF 0x00 0x00. One decoder handles all reads of a case, because a mark may be split
 * between them.
 */
#include "serial/marked_input_decoder.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace kovran {
namespace {

struct DecodeCase {
  std::string name;
  std::vector<std::vector<std::uint8_t>> reads;  // as the driver hands them over
  // The mark does not say which fault occurred, so the decoder is told beforehand what to report
  // for a marked byte.
  std::uint8_t markedFault;
  std::vector<std::pair<int, std::uint8_t>> expected;  // value, faults
};

void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.name; }

class MarkedInputDecoderTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(MarkedInputDecoderTest, UndoesTheDriversMarks) {
  const DecodeCase& c = GetParam();
  MarkedInputDecoder decoder;
  decoder.setMarkedFault(c.markedFault);
  std::vector<std::pair<int, std::uint8_t>> decoded;
  for (const auto& read : c.reads) {
    // One place more than the read holds is needed, because a 0xFF held back from the read before
    // may come out too. In loneMark the second read is the single byte 0x41, yet it yields 0xFF
    // and 0x41.
    std::vector<ReceivedByte> into(read.size() + 1);
    std::size_t count = decoder.decode(read, into);
    for (std::size_t i = 0; i < count; ++i) decoded.emplace_back(into[i].value, into[i].faults);
  }
  EXPECT_EQ(decoded, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Marks, MarkedInputDecoderTest,
    ::testing::Values(
        DecodeCase{"plain", {{0x00, 0x41, 0xFE}}, kFramingError, {{0, 0}, {0x41, 0}, {0xFE, 0}}},
        DecodeCase{"doubled", {{0xFF, 0xFF, 0x0D}}, kFramingError, {{0xFF, 0}, {0x0D, 0}}},
        DecodeCase{"doubledSplit", {{0x01, 0xFF}, {0xFF}}, kFramingError, {{1, 0}, {0xFF, 0}}},
        DecodeCase{"framing", {{0xFF, 0x00, 0x41, 0x42}},
                   kFramingError, {{0x41, kFramingError}, {0x42, 0}}},
        DecodeCase{"parity", {{0xFF, 0x00, 0x41}}, kParityError, {{0x41, kParityError}}},
        DecodeCase{"markSplitThrice", {{0xFF}, {0x00}, {0xFF}},
                   kFramingError, {{0xFF, kFramingError}}},
        DecodeCase{"break", {{0xFF, 0x00, 0x00, 0x07}}, kFramingError, {{0, kBreak}, {7, 0}}},
        DecodeCase{"marksAmidPlainRuns", {{0x41, 0xFF, 0xFF, 0x42, 0xFF, 0x00, 0x43, 0x44}},
                   kFramingError, {{0x41, 0}, {0xFF, 0}, {0x42, 0}, {0x43, kFramingError}, {0x44, 0}}},
        DecodeCase{"loneMark", {{0xFF}, {0x41}}, kFramingError, {{0xFF, 0}, {0x41, 0}}}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kovran
