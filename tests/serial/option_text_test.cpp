/*
 * Exercises the reader of comma-separated line options and the separate check on which speeds and
 * frames a line supports. Accepted and refused texts go through one parameterised test that
 * compares the reader's whole result with an expected optional. The expected settings start from a
 * default PortSettings and change only what the text should change, so the defaults are part of
 * many cases. A second suite passes its texts through the same reader first and then judges the
 * settings it got, since the reader lets some unsupported combinations through.
 */
#include "serial/option_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "common/port.h"

namespace kovran {
namespace {

// A field that the change leaves alone is expected to hold its PortSettings default, so altering a
// default can break cases that never mention that field.
PortSettings with(const std::function<void(PortSettings&)>& change) {
  PortSettings settings;
  change(settings);
  return settings;
}

// The carrier timeout and stop bits are left at their defaults, so a text with cd0 and 1 matches
// only while those defaults equal what the two fields read as.
const PortSettings kTransfer = with([](PortSettings& s) {
  s.speed = 9600;
  s.parity = Parity::None;
  s.dataBits = 8;
  s.clearToSendTimeoutMs = 0;
  s.dataSetReadyTimeoutMs = 0;
  s.openTimeoutMs = 0;
  s.receiveBufferSize = 2048;
  s.transmitBufferSize = 2048;
});

// The line of the checks below with everything else at its default.
PortSettings line1200(const std::function<void(PortSettings&)>& change = [](PortSettings&) {}) {
  return with([&](PortSettings& s) {
    s.speed = 1200;
    s.parity = Parity::None;
    s.dataBits = 8;
    // Runs last, so a case can override even the three fields set above.
    change(s);
  });
}

struct OptionCase {
  std::string text;
  std::optional<PortSettings> expected;  // nullopt: the text is refused
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OptionCase; without it a failing parameter would be shown as raw bytes.
void PrintTo(const OptionCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class OptionTextTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionTextTest, ReadsSettingsOrRefuses) {
  const OptionCase& c = GetParam();
  // Compares optionals, so an unexpected refusal, an unexpected acceptance and a single wrong
  // field all fail here.
  EXPECT_EQ(readOptionText(c.text), c.expected) << "option text \"" << c.text << "\"";
}

const std::nullopt_t kRefused = std::nullopt;

// Letter case, blanks and the order of RB and TB must not matter: "9 6 00" still reads as 9600.
// Empty fields keep their defaults, and so do RB0 and a bare TB.
INSTANTIATE_TEST_SUITE_P(
    Accepted, OptionTextTest,
    ::testing::Values(
        OptionCase{kTransferOptionText, kTransfer},
        OptionCase{"9600, n, 8, 1, cd0, cs0, ds0, op0, tb2048, rb2048", kTransfer},
        OptionCase{"\t9 6 00 ,N\t,8,1,CD 0,CS0,DS0,OP0,TB2048,RB2048 ", kTransfer},
        OptionCase{"", PortSettings{}},
        OptionCase{",,,", PortSettings{}},
        OptionCase{"75", with([](PortSettings& s) {
                     s.speed = 75;
                     // No stop bits are given, and the low speed selects the long stop. The cases
                     // below put the edge between 110, which still gets it, and 150, which
                     // doesn't; an explicit 1 at 110 wins over this rule.
                     s.stopBits = StopBits::Long;
                   })},
        OptionCase{"110,,5", with([](PortSettings& s) {
                     s.speed = 110;
                     s.dataBits = 5;
                     s.stopBits = StopBits::Long;
                   })},
        OptionCase{"110,,,1", with([](PortSettings& s) { s.speed = 110; })},
        OptionCase{"150", with([](PortSettings& s) { s.speed = 150; })},
        OptionCase{"1200,n,8,1.5", line1200([](PortSettings& s) { s.stopBits = StopBits::Long; })},
        OptionCase{"1200,n,8,2", line1200([](PortSettings& s) { s.stopBits = StopBits::Long; })},
        OptionCase{"1200,o,7", with([](PortSettings& s) {
                     s.speed = 1200;
                     // The text also says 7 data bits, yet the expectation doesn't set them, so 7
                     // has to be the default.
                     s.parity = Parity::Odd;
                   })},
        OptionCase{"1200,M,7", with([](PortSettings& s) {
                     s.speed = 1200;
                     s.parity = Parity::Mark;
                   })},
        OptionCase{"1200,S,7", with([](PortSettings& s) {
                     s.speed = 1200;
                     s.parity = Parity::Space;
                   })},
        OptionCase{"1200,N,8,1,OP", line1200([](PortSettings& s) { s.openTimeoutMs = 10000; })},
        OptionCase{"1200,N,8,1,OP55", line1200([](PortSettings& s) { s.openTimeoutMs = 55; })},
        OptionCase{"1200,N,8,1,CD", line1200()},
        OptionCase{"1200,N,8,1,DS", line1200([](PortSettings& s) {
                     s.dataSetReadyTimeoutMs = 0;
                     // Without OP the open timeout follows the line waits, so a bare DS brings it
                     // down to 0 as well.
                     s.openTimeoutMs = 0;
                   })},
        OptionCase{"1200,N,8,1,CD3000", line1200([](PortSettings& s) {
                     s.carrierTimeoutMs = 3000;
                     // Ten times the carrier wait: 3000 * 10 = 30000.
                     s.openTimeoutMs = 30000;
                   })},
        OptionCase{"1200,N,8,1,DS7000,CD100", line1200([](PortSettings& s) {
                     s.carrierTimeoutMs = 100;
                     s.dataSetReadyTimeoutMs = 7000;
                     // The longer of the two waits counts: 7000 * 10 = 70000, which is held at
                     // 65535.
                     s.openTimeoutMs = 65535;
                   })},
        OptionCase{"1200,N,8,1,RS", line1200([](PortSettings& s) {
                     s.rtsOff = true;
                     // RS alone also drops the clear-to-send wait; the next case shows that an
                     // explicit CS500 survives, even though it stands before RS.
                     s.clearToSendTimeoutMs = 0;
                   })},
        OptionCase{"1200,N,8,1,CS500,RS", line1200([](PortSettings& s) {
                     s.rtsOff = true;
                     s.clearToSendTimeoutMs = 500;
                   })},
        OptionCase{"1200,N,8,1,RB0,TB", line1200()},
        OptionCase{"1200,N,8,1,RB65535,TB1", line1200([](PortSettings& s) {
                     s.receiveBufferSize = 65535;
                     s.transmitBufferSize = 1;
                   })},
        OptionCase{"1200,N,8,1,LF,PE,ASC", line1200([](PortSettings& s) {
                     s.lineFeedAfterReturn = true;
                     s.reportParityErrors = true;
                     s.mode = ByteMode::Text;
                   })},
        OptionCase{"1200,N,8,1,bin", line1200([](PortSettings& s) { s.mode = ByteMode::Raw; })},
        OptionCase{"1200,N,8,1,,OP7,", line1200([](PortSettings& s) { s.openTimeoutMs = 7; })},
        // Found only at set-up, so the reader keeps them.
        OptionCase{"9601,E,8", with([](PortSettings& s) {
                     // Parity is left unset here although the text says E, so even parity has to
                     // be the default.
                     s.speed = 9601;
                     s.dataBits = 8;
                   })},
        OptionCase{"0", with([](PortSettings& s) { s.speed = 0; })}));

// Numbers end at 65535, so 65536 is refused for a speed and for a timeout alike, and the
// twenty-digit TB value must be refused rather than wrap round. RS takes no number, a bare number
// is no option, and ASC and BIN may appear only once between them, whether repeated or mixed.
INSTANTIATE_TEST_SUITE_P(
    Refused, OptionTextTest,
    ::testing::Values(OptionCase{"65536", kRefused}, OptionCase{"96a0", kRefused},
                      OptionCase{"-1", kRefused}, OptionCase{"1200,X", kRefused},
                      OptionCase{"1200,NO", kRefused}, OptionCase{"1200,N,4", kRefused},
                      OptionCase{"1200,N,9", kRefused}, OptionCase{"1200,N,x", kRefused},
                      OptionCase{"1200,N,8,3", kRefused}, OptionCase{"1200,N,8,1.0", kRefused},
                      OptionCase{"1200,N,8,1x", kRefused}, OptionCase{"1200,N,8,0", kRefused},
                      OptionCase{"1200,N,8,1,XY", kRefused},
                      OptionCase{"1200,N,8,1,CD5A", kRefused},
                      OptionCase{"1200,N,8,1,CD-5", kRefused},
                      OptionCase{"1200,N,8,1,CD65536", kRefused},
                      OptionCase{"1200,N,8,1,TB99999999999999999999", kRefused},
                      OptionCase{"1200,N,8,1,7", kRefused},
                      OptionCase{"1200,N,8,1,RS5", kRefused},
                      OptionCase{"1200,N,8,1,RSX", kRefused},
                      OptionCase{"1200,N,8,1,LF;", kRefused},
                      OptionCase{"1200,N,8,1,ASC,ASC", kRefused},
                      OptionCase{"1200,N,8,1,BIN,BIN", kRefused},
                      OptionCase{"1200,N,8,1,ASC,BIN", kRefused}));

struct LineCase {
  std::string text;
  bool supported;
};

void PrintTo(const LineCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class LineSettingsTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineSettingsTest, RefusesSpeedsOffTheListAndParityWithEightBits) {
  std::optional<PortSettings> settings = readOptionText(GetParam().text);
  // Stops the test on a refused text, because dereferencing an empty optional below would be
  // undefined. Each text in this suite must therefore be readable, even where the line is
  // unsupported.
  ASSERT_TRUE(settings);
  EXPECT_EQ(lineSettingsSupported(*settings), GetParam().supported) << GetParam().text;
}

// Neighbouring cases isolate the cause: 19200,N,8 passes and 38400,N,8 fails on speed alone, while
// 9600,S,7 passes and 9600,M,8 fails because parity needs the eighth bit free.
INSTANTIATE_TEST_SUITE_P(Lines, LineSettingsTest,
                         ::testing::Values(LineCase{"75", true}, LineCase{"19200,N,8", true},
                                           LineCase{"1800,E,7", true}, LineCase{"9601,N,8", false},
                                           LineCase{"0,N,8", false}, LineCase{"38400,N,8", false},
                                           LineCase{"9600,E,8", false}, LineCase{"9600,M,8", false},
                                           LineCase{"9600,S,7", true}));

}  // namespace
}  // namespace kovran
