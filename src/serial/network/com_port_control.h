#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace kovran {

// Client command codes; the server answers with the code plus kComPortServerOffset.
enum class ComPortCommand : std::uint8_t {
  SetBaudRate = 1,
  SetDataSize = 2,
  SetParity = 3,
  SetStopSize = 4,
  SetControl = 5,
  NotifyLineState = 6,
  NotifyModemState = 7,
  SetLineStateMask = 10,
  SetModemStateMask = 11,
  PurgeData = 12,
};
constexpr std::uint8_t kComPortServerOffset = 100;

enum class ComPortParity : std::uint8_t { None = 1, Odd = 2, Even = 3, Mark = 4, Space = 5 };
enum class ComPortStopSize : std::uint8_t { One = 1, Two = 2, OneAndHalf = 3 };
enum class ComPortControl : std::uint8_t {
  NoFlowControl = 1,
  XonXoffFlowControl = 2,
  HardwareFlowControl = 3,
  DtrOn = 8,
  DtrOff = 9,
  RtsOn = 11,
  RtsOff = 12,
};
enum class ComPortPurge : std::uint8_t { ReceiveBuffer = 1, TransmitBuffer = 2, Both = 3 };

// Line-state bits as the server reports them.
constexpr std::uint8_t kLineStateTransmitterEmpty = 0x40;  // the shift register: all sent
constexpr std::uint8_t kLineStateBreak = 0x10;
constexpr std::uint8_t kLineStateFraming = 0x08;
constexpr std::uint8_t kLineStateParity = 0x04;
constexpr std::uint8_t kLineStateOverrun = 0x02;
// The mask that asks for exactly the faults a local line reports.
constexpr std::uint8_t kLineStateFaults =
    kLineStateBreak | kLineStateFraming | kLineStateParity | kLineStateOverrun;

// Each returns the whole telnet subnegotiation, ready to send.
std::vector<std::uint8_t> comPortSetBaudRate(std::uint32_t baud);
std::vector<std::uint8_t> comPortSetDataSize(std::uint8_t bits);
std::vector<std::uint8_t> comPortSetParity(ComPortParity parity);
std::vector<std::uint8_t> comPortSetStopSize(ComPortStopSize stopSize);
std::vector<std::uint8_t> comPortSetControl(ComPortControl control);
std::vector<std::uint8_t> comPortSetLineStateMask(std::uint8_t mask);
std::vector<std::uint8_t> comPortPurgeData(ComPortPurge purge);

// The server's answer to a command: which command, with the value it took.
struct ComPortAcknowledgement {
  ComPortCommand command = ComPortCommand::SetBaudRate;
  std::uint32_t value = 0;
  bool operator==(const ComPortAcknowledgement&) const = default;
};
// A line-state notification, as the port's fault bits (kOverrun, kParityError, ...).
struct ComPortLineState {
  std::uint8_t faults = 0;
  bool transmitterEmpty = false;
  bool operator==(const ComPortLineState&) const = default;
};
using ComPortMessage = std::variant<ComPortAcknowledgement, ComPortLineState>;

// Reads the payload of a COM-PORT-OPTION subnegotiation from the server; nullopt for a
// message the client does not use or one of the wrong length.
std::optional<ComPortMessage> readComPortMessage(std::span<const std::uint8_t> payload);

// The port's fault bits for a line state.
std::uint8_t lineStateFaults(std::uint8_t lineState);

}  // namespace kovran
