/*
 * Checks the message that tells which part of the asked line settings a driver did not take. Each
 * case pairs the settings asked for with those the driver reports back; withLine() puts the former
 * into default port settings and lineNotTaken() compares the two, giving an empty text when they
 * agree.
 */
#include "serial/local/line_check.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace kovran {
namespace {

struct TakenCase {
  const char* name;
  LineSettings asked;
  LineTaken taken;
  const char* notTaken;  // "" when the driver took it all
};

// GoogleTest finds this by its name and the argument's type, and prints the case's name in a
// failure instead of the struct's raw bytes.
void PrintTo(const TakenCase& c, std::ostream* out) { *out << c.name; }

class LineNotTakenTest : public ::testing::TestWithParam<TakenCase> {};

TEST_P(LineNotTakenTest, SaysWhatTheDriverDidNotTake) {
  const TakenCase& c = GetParam();
  EXPECT_EQ(lineNotTaken(withLine(PortSettings{}, c.asked), c.taken), c.notTaken);
}

constexpr LineSettings k7E1{115200, 7, Parity::Even, StopBits::One};

// A reported input rate of 0 stands for the output rate, so only a different, nonzero one is
// named. Rates may differ by two percent: for 250000 that is 5000, so 254000 passes and 255001
// does not. StopBits::Long reads as 1.5 stop bits with 5 data bits and as 2 with 8.
INSTANTIATE_TEST_SUITE_P(
    Lines, LineNotTakenTest,
    ::testing::Values(
        TakenCase{"AllTaken", k7E1, {115200, 0, 7, Parity::Even, StopBits::One}, ""},
        TakenCase{"InputAtItsOwnSameRate", k7E1, {115200, 115200, 7, Parity::Even}, ""},
        TakenCase{"RateWithinTwoPercent", {250000}, {254000, 0, 8}, ""},
        TakenCase{"RateJustBeyond", {250000}, {255001, 0, 8},
                  "the driver set 255001 baud, not 250000"},
        TakenCase{"FellBackTo9600", {500000}, {9600, 0, 8},
                  "the driver set 9600 baud, not 500000"},
        TakenCase{"InputRateApart", {115200}, {115200, 9600, 8},
                  "the driver set 9600 baud, not 115200"},
        TakenCase{"DataBits", {9600, 5}, {9600, 0, 8},
                  "the driver does not take 5 data bits (it set 8)"},
        TakenCase{"Parity", k7E1, {115200, 0, 7, Parity::None},
                  "the driver does not take even parity"},
        TakenCase{"TwoStopBits", {9600, 8, Parity::None, StopBits::Long}, {9600, 0, 8},
                  "the driver does not take 2 stop bits"},
        TakenCase{"OneAndAHalfStopBits", {9600, 5, Parity::None, StopBits::Long},
                  {9600, 0, 5}, "the driver does not take 1.5 stop bits"},
        TakenCase{"FlowControl",
                  {9600, 8, Parity::None, StopBits::One, FlowControl::RtsCts},
                  {9600, 0, 8}, "the driver does not take RTS/CTS flow control"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kovran
