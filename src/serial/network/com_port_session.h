#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/text.h"
#include "serial/clock.h"
#include "serial/network/com_port_control.h"
#include "serial/network/telnet_codec.h"
#include "serial/network/telnet_negotiator.h"
#include "serial/port_settings.h"
#include "serial/serial_port.h"

namespace kovran {

// How long the session waits for the server's answer to the telnet negotiation, and then for the
// purge of its receive buffer to be acknowledged, before it goes on without.
constexpr int kServerAnswerWaitMs = 2000;

// The commands sent and not yet acknowledged, by command code.
class Acknowledgements {
 public:
  void sent(ComPortCommand command) { ++outstanding_[index(command)]; }
  void received(ComPortCommand command);
  std::vector<ComPortCommand> awaitedCommands() const;

 private:
  static std::size_t index(ComPortCommand command) { return static_cast<std::size_t>(command); }
  std::array<std::uint8_t, 16> outstanding_{};
};

// The client side of a telnet session with a serial device server, without the socket: what the
// server sent goes in, the line's data and faults come out, and what is due to the server
// collects in outgoing(). The line opens once the server has acknowledged the purge of what it
// received before, or refused COM-PORT-OPTION, or the answer wait ran out.
class ComPortSession {
 public:
  explicit ComPortSession(Clock& clock);

  // The connection is made: the negotiation goes out and the answer wait starts.
  void start();
  // Reads what the server sent. The line's bytes (data once the line is open, a line-state
  // fault in its place among them) are appended to line; returns every data byte of this feed,
  // the ones dropped before the line opened included.
  std::span<const std::uint8_t> take(std::span<const std::uint8_t> bytes,
                                     std::vector<ReceivedByte>& line);
  // The data bytes only, answering nothing: what a server said as it closed.
  std::span<const std::uint8_t> lastWords(std::span<const std::uint8_t> bytes);
  // Opens the line without the server once the answer wait has run out.
  void giveUpWaitingIfDue();

  void setLine(const PortSettings& settings);
  void setDtr(bool on);
  void setRts(bool on);
  // Frames file bytes for the server.
  void sendData(std::span<const std::uint8_t> bytes);
  // The line is about to close: the server is asked to report when its transmitter is empty.
  void askForTransmitterEmpty();
  // The server reported its transmitter empty after the last file byte was framed.
  bool transmitterEmpty() const { return transmitterEmpty_; }

  bool lineOpen() const { return phase_ == Phase::Ready; }
  // The server took COM-PORT-OPTION, has not refused it since, and the line setup has been sent.
  bool comPortAgreed() const {
    return comPortOn_ && phase_ != Phase::Negotiating &&
           negotiator_.enabledLocally(kTelnetComPortOption);
  }
  // More is due to the server than a server that reads would ever let pile up: it floods the
  // negotiation and reads nothing.
  bool flooded() const { return outgoing_.size() > kOutgoingLimit; }
  // When the answer wait ends; none when nothing is awaited.
  std::optional<std::int64_t> answerDueAtMs() const;
  std::vector<std::uint8_t>& outgoing() { return outgoing_; }
  const std::vector<std::uint8_t>& outgoing() const { return outgoing_; }
  // What the line went on without, as a warning; empty when nothing.
  Text notice(const Text& portName) const;
  // The server answered a line setting with another value than the one asked for; empty when
  // it did not.
  const Text& settingRefused() const { return settingRefused_; }

 private:
  enum class Phase : std::uint8_t { Idle, Negotiating, Purging, Ready };
  // Far above the line setup and a transmit buffer of data, doubled.
  static constexpr std::size_t kOutgoingLimit = 32 * 1024;

  // Replaces decoded_ with what these bytes carry.
  void decode(std::span<const std::uint8_t> bytes);
  void handleEvent(const TelnetEvent& event, std::vector<ReceivedByte>& line);
  void handleNegotiation(const TelnetNegotiation& negotiation);
  void handleComPortMessage(const TelnetSubnegotiation& sub, std::vector<ReceivedByte>& line);
  void comPortRefused();
  void checkLineKeptByServer();
  void startLineSetup();
  void acknowledged(const ComPortAcknowledgement& ack);
  void startWait();
  void becomeReady();
  void sendLineSettings();
  void sendControl(ComPortControl control);
  void sendCommand(ComPortCommand command, const std::vector<std::uint8_t>& message);
  void checkSetting(const ComPortAcknowledgement& ack);
  std::uint8_t lineStateMask() const;

  // The values of the line settings as last asked, as the server answers them.
  struct AskedLine {
    std::uint32_t baud = 0;
    std::uint8_t dataSize = 0;
    ComPortParity parity = ComPortParity::None;
    ComPortStopSize stopSize = ComPortStopSize::One;
    ComPortControl flow = ComPortControl::NoFlowControl;
  };
  static AskedLine askedLineOf(const PortSettings& settings);
  static std::uint32_t askedValue(const AskedLine& line, ComPortCommand command);

  Clock& clock_;
  Phase phase_ = Phase::Idle;
  PortSettings settings_;
  bool dtr_ = false;
  bool rts_ = false;
  bool comPortOn_ = false;
  bool comPortRefused_ = false;
  bool lineAsked_ = false;
  bool checkAnswers_ = false;
  std::int64_t waitEndsAtMs_ = 0;
  TelnetNegotiator negotiator_;
  TelnetDecoder decoder_;
  TelnetDecoded decoded_;
  Acknowledgements acks_;
  std::vector<std::uint8_t> outgoing_;
  std::optional<AskedLine> asked_;
  Text settingRefused_;
  bool transmitterEmpty_ = false;
};

}  // namespace kovran
