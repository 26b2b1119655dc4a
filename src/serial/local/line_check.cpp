/*
 * Compares the settings asked for with those the driver holds and words the first difference
 * found. Speed is checked first, then data bits, parity, stop bits and flow control, so later
 * differences stay unmentioned until the earlier ones are gone.
 */
#include "serial/local/line_check.h"

namespace kovran {

namespace {

constexpr std::uint64_t kSpeedTolerancePercent = 2;

bool closeEnough(std::uint32_t asked, std::uint32_t taken) {
  std::uint64_t difference = asked > taken ? asked - taken : taken - asked;
  // For 9600 asked, 9408 to 9792 passes: 192 * 100 equals 9600 * 2. The 64-bit type keeps the
  // products from overflowing at high rates.
  return difference * 100 <= std::uint64_t{asked} * kSpeedTolerancePercent;
}

const char* parityWords(Parity parity) {
  switch (parity) {
    case Parity::None: return "no parity";
    case Parity::Odd: return "odd parity";
    case Parity::Even: return "even parity";
    case Parity::Mark: return "mark parity";
    case Parity::Space: return "space parity";
  }
  return "";
}

std::string stopBitsWords(const PortSettings& asked) {
  if (asked.stopBits == StopBits::One) return "1 stop bit";
  // The same long setting means 1.5 stop bits with 5 data bits and 2 with more.
  return asked.dataBits == 5 ? "1.5 stop bits" : "2 stop bits";
}

std::string speedNotTaken(const PortSettings& asked, const LineTaken& taken) {
  // An input speed of 0 is replaced by the output speed, as comparing the 0 itself would report a
  // false mismatch.
  std::uint32_t input = taken.inputSpeed == 0 ? taken.outputSpeed : taken.inputSpeed;
  for (std::uint32_t speed : {taken.outputSpeed, input}) {
    if (!closeEnough(asked.speed, speed)) {
      return "the driver set " + std::to_string(speed) + " baud, not " +
             std::to_string(asked.speed);
    }
  }
  return {};
}

}  // namespace

std::string lineNotTaken(const PortSettings& asked, const LineTaken& taken) {
  if (std::string speed = speedNotTaken(asked, taken); !speed.empty()) return speed;
  const std::string refuses = "the driver does not take ";
  if (taken.dataBits != asked.dataBits) {
    return refuses + std::to_string(asked.dataBits) + " data bits (it set " +
           std::to_string(taken.dataBits) + ")";
  }
  if (taken.parity != asked.parity) return refuses + parityWords(asked.parity);
  if (taken.stopBits != asked.stopBits) return refuses + stopBitsWords(asked);
  if (taken.flow != asked.flow) {
    // When RTS/CTS was not asked for, a difference means that the driver left it on.
    return asked.flow == FlowControl::RtsCts ? refuses + "RTS/CTS flow control"
                                             : "the driver keeps RTS/CTS flow control on";
  }
  return {};
}

}  // namespace kovran
