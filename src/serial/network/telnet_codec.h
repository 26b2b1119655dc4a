#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace kovran {

constexpr std::uint8_t kTelnetIac = 255;
constexpr std::uint8_t kTelnetSb = 250;
constexpr std::uint8_t kTelnetSe = 240;

constexpr std::uint8_t kTelnetBinary = 0;
constexpr std::uint8_t kTelnetSuppressGoAhead = 3;
constexpr std::uint8_t kTelnetComPortOption = 44;

// The values are the bytes on the wire.
enum class TelnetVerb : std::uint8_t { Will = 251, Wont = 252, Do = 253, Dont = 254 };

struct TelnetNegotiation {
  TelnetVerb verb = TelnetVerb::Will;
  std::uint8_t option = 0;
  bool operator==(const TelnetNegotiation&) const = default;
};

// The bytes between IAC SB option and IAC SE, with IAC IAC already undone.
struct TelnetSubnegotiation {
  std::uint8_t option = 0;
  std::vector<std::uint8_t> payload;
  bool operator==(const TelnetSubnegotiation&) const = default;
};

struct TelnetEvent {
  std::size_t at = 0;  // data bytes of the same output that came before it
  std::variant<TelnetNegotiation, TelnetSubnegotiation> what;
  bool operator==(const TelnetEvent&) const = default;
};

struct TelnetDecoded {
  std::vector<std::uint8_t> data;
  std::vector<TelnetEvent> events;
};

// Splits a received telnet stream into data bytes and commands. The stream may be cut
// anywhere between feeds; a command is reported once it is whole. Malformed input never
// yields data: IAC with an unknown command byte drops both bytes, a subnegotiation cut
// short by IAC SB starts over, one cut short by any other command is dropped and the
// command is read, one without an option byte (IAC right after SB) or longer than
// kMaxPayload is dropped at its IAC SE, and one never ended keeps every later byte from
// the data, since nothing tells where it should have ended.
class TelnetDecoder {
 public:
  static constexpr std::size_t kMaxPayload = 1024;

  // Appends to out, so that events keep their place among the data of earlier feeds.
  void feed(std::span<const std::uint8_t> bytes, TelnetDecoded& out);

 private:
  enum class State : std::uint8_t { Data, Iac, Option, SbOption, Sb, SbIac };

  void step(std::uint8_t byte, TelnetDecoded& out);
  void afterIac(std::uint8_t byte, TelnetDecoded& out);
  void inSubnegotiation(std::uint8_t byte);
  void afterSbIac(std::uint8_t byte, TelnetDecoded& out);
  void startSubnegotiation();
  void keep(std::uint8_t byte);

  State state_ = State::Data;
  TelnetVerb verb_ = TelnetVerb::Will;
  bool sbHasOption_ = false;
  bool sbOverlong_ = false;
  TelnetSubnegotiation sb_;
};

// Data as telnet sends it: every 0xFF doubled. Nothing is done to CR, since both
// directions run in BINARY mode, where CR carries no meaning.
void appendTelnetData(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out);
void appendTelnetNegotiation(TelnetNegotiation negotiation, std::vector<std::uint8_t>& out);
// IAC SB option payload IAC SE, with every 0xFF of the payload doubled.
void appendTelnetSubnegotiation(std::uint8_t option, std::span<const std::uint8_t> payload,
                                std::vector<std::uint8_t>& out);

}  // namespace kovran
