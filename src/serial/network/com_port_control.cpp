/*
 * Builds the client's COM-PORT-OPTION requests as whole telnet subnegotiations and reads the
 * server's answers. The builders turn their argument into value bytes and hand them to request,
 * which puts the command code in front and has the telnet codec frame the result. The other way,
 * readComPortMessage takes a payload without its framing, maps the server's code back to the
 * client's and yields either an acknowledgement or a line state. No state is kept between calls.
 */
#include "serial/network/com_port_control.h"

#include <array>

#include "serial/network/telnet_codec.h"
#include "serial/serial_port.h"

namespace kovran {

namespace {

std::vector<std::uint8_t> request(ComPortCommand command, std::span<const std::uint8_t> value) {
  std::vector<std::uint8_t> payload{static_cast<std::uint8_t>(command)};
  payload.insert(payload.end(), value.begin(), value.end());
  std::vector<std::uint8_t> out;
  appendTelnetSubnegotiation(kTelnetComPortOption, payload, out);
  return out;
}

std::vector<std::uint8_t> request(ComPortCommand command, std::uint8_t value) {
  // The span points at the parameter itself, which is enough because the other overload copies the
  // bytes before it returns.
  return request(command, std::span<const std::uint8_t>(&value, 1));
}

// The length of the value each answer the client reads carries; 0 for the others.
std::size_t valueLength(std::uint8_t code) {
  switch (static_cast<ComPortCommand>(code)) {
    case ComPortCommand::SetBaudRate:
      return 4;
    case ComPortCommand::SetDataSize:
    case ComPortCommand::SetParity:
    case ComPortCommand::SetStopSize:
    case ComPortCommand::SetControl:
    case ComPortCommand::NotifyLineState:
    case ComPortCommand::SetLineStateMask:
    case ComPortCommand::SetModemStateMask:
    case ComPortCommand::PurgeData:
      return 1;
    default:
      return 0;
  }
}

}  // namespace

std::vector<std::uint8_t> comPortSetBaudRate(std::uint32_t baud) {
  // Most significant byte first, the order readComPortMessage puts together again: 9600 is 0x2580
  // and goes out as 00 00 25 80.
  const std::array<std::uint8_t, 4> value{
      static_cast<std::uint8_t>(baud >> 24), static_cast<std::uint8_t>(baud >> 16),
      static_cast<std::uint8_t>(baud >> 8), static_cast<std::uint8_t>(baud)};
  return request(ComPortCommand::SetBaudRate, value);
}

std::vector<std::uint8_t> comPortSetDataSize(std::uint8_t bits) {
  return request(ComPortCommand::SetDataSize, bits);
}

std::vector<std::uint8_t> comPortSetParity(ComPortParity parity) {
  return request(ComPortCommand::SetParity, static_cast<std::uint8_t>(parity));
}

std::vector<std::uint8_t> comPortSetStopSize(ComPortStopSize stopSize) {
  return request(ComPortCommand::SetStopSize, static_cast<std::uint8_t>(stopSize));
}

std::vector<std::uint8_t> comPortSetControl(ComPortControl control) {
  return request(ComPortCommand::SetControl, static_cast<std::uint8_t>(control));
}

std::vector<std::uint8_t> comPortSetLineStateMask(std::uint8_t mask) {
  return request(ComPortCommand::SetLineStateMask, mask);
}

std::vector<std::uint8_t> comPortPurgeData(ComPortPurge purge) {
  return request(ComPortCommand::PurgeData, static_cast<std::uint8_t>(purge));
}

std::optional<ComPortMessage> readComPortMessage(std::span<const std::uint8_t> payload) {
  // A code of 100 or less is no server answer, and letting one through would make the subtraction
  // below wrap around or give command 0.
  if (payload.empty() || payload[0] <= kComPortServerOffset) return std::nullopt;
  const auto code = static_cast<std::uint8_t>(payload[0] - kComPortServerOffset);
  const std::size_t length = valueLength(code);
  // The code byte comes on top of the value, so a baud rate answer has exactly 5 bytes and the
  // other accepted ones 2. Past this check the code is known to be one of the commands valueLength
  // lists.
  if (length == 0 || payload.size() != length + 1) return std::nullopt;
  std::uint32_t value = 0;
  for (std::uint8_t byte : payload.subspan(1)) value = value << 8 | byte;
  const auto command = static_cast<ComPortCommand>(code);
  if (command == ComPortCommand::NotifyLineState) {
    auto lineState = static_cast<std::uint8_t>(value);
    return ComPortLineState{lineStateFaults(lineState),
                            (lineState & kLineStateTransmitterEmpty) != 0};
  }
  return ComPortAcknowledgement{command, value};
}

// The line-state bits and the port's fault bits are separate sets, so each is mapped by itself:
// 0x18 gives kBreak and kFramingError together. The transmitter-empty bit is no fault and adds
// nothing here.
std::uint8_t lineStateFaults(std::uint8_t lineState) {
  std::uint8_t faults = kNoFault;
  if (lineState & kLineStateBreak) faults |= kBreak;
  if (lineState & kLineStateFraming) faults |= kFramingError;
  if (lineState & kLineStateParity) faults |= kParityError;
  if (lineState & kLineStateOverrun) faults |= kOverrun;
  return faults;
}

}  // namespace kovran
