/*
 * Runs the client side of a telnet serial session as a state machine without a socket: received
 * bytes enter through take, while replies, commands and framed data collect in outgoing_. After
 * start, a server that agrees to COM-PORT-OPTION gets the line setup, and the session waits for
 * its purge answer; one that refuses or stays silent keeps its own line settings. Both ways lead
 * to Ready, the phase in which received data is passed on. Nothing here watches the clock by
 * itself, so giveUpWaitingIfDue has to be called for a wait to run out.
 */
#include "serial/network/com_port_session.h"

namespace kovran {

namespace {

ComPortParity comPortParity(Parity parity) {
  switch (parity) {
    case Parity::None:
      return ComPortParity::None;
    case Parity::Odd:
      return ComPortParity::Odd;
    case Parity::Even:
      return ComPortParity::Even;
    case Parity::Mark:
      return ComPortParity::Mark;
    case Parity::Space:
      return ComPortParity::Space;
  }
  return ComPortParity::None;
}

ComPortStopSize comPortStopSize(const PortSettings& settings) {
  if (settings.stopBits == StopBits::One) return ComPortStopSize::One;
  // Anything but one stop bit becomes 1.5 with five data bits, as a UART sends it, and 2 with
  // more.
  return settings.dataBits == 5 ? ComPortStopSize::OneAndHalf : ComPortStopSize::Two;
}

ComPortControl comPortFlow(FlowControl flow) {
  // Any flow control other than RTS/CTS is asked of the server as none.
  return flow == FlowControl::RtsCts ? ComPortControl::HardwareFlowControl
                                     : ComPortControl::NoFlowControl;
}

const char* parityName(std::uint32_t code) {
  switch (static_cast<ComPortParity>(code)) {
    case ComPortParity::None:
      return "no parity";
    case ComPortParity::Odd:
      return "odd parity";
    case ComPortParity::Even:
      return "even parity";
    case ComPortParity::Mark:
      return "mark parity";
    case ComPortParity::Space:
      return "space parity";
  }
  // The code may come straight from the server, so a value outside the enumerators can get here.
  return "an unknown parity";
}

const char* stopSizeName(std::uint32_t code) {
  switch (static_cast<ComPortStopSize>(code)) {
    case ComPortStopSize::One:
      return "1 stop bit";
    case ComPortStopSize::Two:
      return "2 stop bits";
    case ComPortStopSize::OneAndHalf:
      return "1.5 stop bits";
  }
  return "an unknown stop size";
}

const char* flowName(std::uint32_t code) {
  switch (static_cast<ComPortControl>(code)) {
    case ComPortControl::NoFlowControl:
      return "no flow control";
    case ComPortControl::XonXoffFlowControl:
      return "XON/XOFF flow control";
    case ComPortControl::HardwareFlowControl:
      return "RTS/CTS flow control";
    default:
      return "an unknown flow control";
  }
}

bool isFlowSetting(std::uint32_t control) {
  // SET-CONTROL carries flow control, DTR and RTS under one command. Only the values 1 to 3 are
  // flow settings; an answer such as 8 (DTR on) must not be compared with the flow control asked
  // for.
  return control >= static_cast<std::uint32_t>(ComPortControl::NoFlowControl) &&
         control <= static_cast<std::uint32_t>(ComPortControl::HardwareFlowControl);
}

// A line setting's value in words; none for an answer that is no line setting (DTR, RTS).
std::optional<Text> settingText(ComPortCommand command, std::uint32_t value) {
  switch (command) {
    case ComPortCommand::SetBaudRate:
      return std::to_string(value) + " baud";
    case ComPortCommand::SetDataSize:
      return std::to_string(value) + " data bits";
    case ComPortCommand::SetParity:
      return parityName(value);
    case ComPortCommand::SetStopSize:
      return stopSizeName(value);
    case ComPortCommand::SetControl:
      if (isFlowSetting(value)) return flowName(value);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

Text refusal(const Text& got, const Text& asked) {
  return "the server set the line to " + got + " when " + asked + " was asked for";
}

const char* commandName(ComPortCommand command) {
  switch (command) {
    case ComPortCommand::SetBaudRate:
      return "SET-BAUDRATE";
    case ComPortCommand::SetDataSize:
      return "SET-DATASIZE";
    case ComPortCommand::SetParity:
      return "SET-PARITY";
    case ComPortCommand::SetStopSize:
      return "SET-STOPSIZE";
    case ComPortCommand::SetControl:
      return "SET-CONTROL";
    case ComPortCommand::SetLineStateMask:
      return "SET-LINESTATE-MASK";
    case ComPortCommand::PurgeData:
      return "PURGE-DATA";
    default:
      return "a COM-PORT-OPTION command";
  }
}

}  // namespace

void Acknowledgements::received(ComPortCommand command) {
  std::uint8_t& count = outstanding_[index(command)];
  // Commands sent outside the line setup are not counted but may be answered all the same. Without
  // the test such an answer would wrap a count of 0 to 255, and the command would be reported as
  // awaited.
  if (count > 0) --count;
}

std::vector<ComPortCommand> Acknowledgements::awaitedCommands() const {
  std::vector<ComPortCommand> commands;
  for (std::size_t code = 0; code < outstanding_.size(); ++code) {
    // The index is the command code, so the list comes out in code order, with a command named
    // once however many answers it lacks.
    if (outstanding_[code] > 0) commands.push_back(static_cast<ComPortCommand>(code));
  }
  return commands;
}

ComPortSession::ComPortSession(Clock& clock) : clock_(clock), negotiator_(comPortClientPolicy()) {}

void ComPortSession::start() {
  for (TelnetNegotiation request : negotiator_.start()) {
    appendTelnetNegotiation(request, outgoing_);
  }
  phase_ = Phase::Negotiating;
  startWait();
}

// Data counts once the line is open; before, it is dropped, as the purge drops it. A line-state
// fault takes a place among the data, as a local line marks a faulty byte.
std::span<const std::uint8_t> ComPortSession::take(std::span<const std::uint8_t> bytes,
                                                   std::vector<ReceivedByte>& line) {
  decode(bytes);
  std::size_t taken = 0;
  // Copies the data between the last event and this one under the phase in force at that moment.
  // With five data bytes and the purge's answer at 3, bytes 0 to 2 are dropped, the answer opens
  // the line, and bytes 3 and 4 are passed on.
  auto takeDataUpTo = [&](std::size_t end) {
    if (phase_ == Phase::Ready) {
      for (std::size_t at = taken; at < end; ++at) line.push_back({decoded_.data[at], kNoFault});
    }
    // Moves on for dropped bytes too, or they would be delivered once the line opens.
    taken = end;
  };
  for (const TelnetEvent& event : decoded_.events) {
    takeDataUpTo(event.at);
    handleEvent(event, line);
  }
  takeDataUpTo(decoded_.data.size());
  // The span points into decoded_ and holds only until the next take or lastWords.
  return decoded_.data;
}

std::span<const std::uint8_t> ComPortSession::lastWords(std::span<const std::uint8_t> bytes) {
  decode(bytes);
  return decoded_.data;
}

void ComPortSession::decode(std::span<const std::uint8_t> bytes) {
  decoded_.data.clear();
  decoded_.events.clear();
  decoder_.feed(bytes, decoded_);
}

// An unanswered purge stays among the commands never acknowledged.
void ComPortSession::giveUpWaitingIfDue() {
  if (phase_ != Phase::Negotiating && phase_ != Phase::Purging) return;
  if (clock_.nowMs() < waitEndsAtMs_) return;
  // Silence during the negotiation counts as a refusal. During the purge the option is already
  // agreed, so the line just opens.
  if (phase_ == Phase::Negotiating) comPortRefused();
  becomeReady();
}

// May be called at any time: before the option is agreed the settings are only stored, and
// startLineSetup sends them later; after that they go out at once. After a refusal they can only
// be compared with what the server is assumed to keep.
void ComPortSession::setLine(const PortSettings& settings) {
  settings_ = settings;
  lineAsked_ = true;
  if (comPortAgreed()) sendLineSettings();
  if (comPortRefused_) checkLineKeptByServer();
}

void ComPortSession::comPortRefused() {
  comPortRefused_ = true;
  checkLineKeptByServer();
}

// Without COM-PORT-OPTION the line keeps the server's settings, which is only as good as 9600
// 8N1 without flow control when that is what was asked for; anything else would pass
// unnoticed as a wrong line.
void ComPortSession::checkLineKeptByServer() {
  // The first refusal recorded stays, whether it was found here or in checkSetting.
  if (!lineAsked_ || lineOf(settings_) == LineSettings{} || !settingRefused_.empty()) return;
  AskedLine line = askedLineOf(settings_);
  settingRefused_ = "the server did not take COM-PORT-OPTION, so it cannot set the line to ";
  for (ComPortCommand command :
       {ComPortCommand::SetBaudRate, ComPortCommand::SetDataSize, ComPortCommand::SetParity,
        ComPortCommand::SetStopSize, ComPortCommand::SetControl}) {
    if (command != ComPortCommand::SetBaudRate) settingRefused_ += ", ";
    // settingText has words for all five commands, because askedLineOf gives only flow values it
    // can name. The list reads like "19200 baud, 8 data bits, no parity, 1 stop bit, no flow
    // control".
    settingRefused_ += *settingText(command, askedValue(line, command));
  }
}

void ComPortSession::setDtr(bool on) {
  // Remembered even when nothing can be sent yet, since startLineSetup sends the last state asked
  // for; setRts does the same.
  dtr_ = on;
  if (comPortAgreed()) sendControl(on ? ComPortControl::DtrOn : ComPortControl::DtrOff);
}

void ComPortSession::setRts(bool on) {
  rts_ = on;
  if (comPortAgreed()) sendControl(on ? ComPortControl::RtsOn : ComPortControl::RtsOff);
}

void ComPortSession::sendData(std::span<const std::uint8_t> bytes) {
  appendTelnetData(bytes, outgoing_);
  // A report that came before these bytes says nothing about them.
  transmitterEmpty_ = false;
}

void ComPortSession::askForTransmitterEmpty() {
  if (!comPortAgreed()) return;
  transmitterEmpty_ = false;
  // The new mask replaces the old one, so the fault bits are sent again with it: without parity
  // 0x1A becomes 0x5A, with parity 0x1E becomes 0x5E.
  sendCommand(ComPortCommand::SetLineStateMask,
              comPortSetLineStateMask(lineStateMask() | kLineStateTransmitterEmpty));
}

std::optional<std::int64_t> ComPortSession::answerDueAtMs() const {
  // The same two phases as in giveUpWaitingIfDue, so at the time returned here that method does
  // end the wait.
  if (phase_ != Phase::Negotiating && phase_ != Phase::Purging) return std::nullopt;
  return waitEndsAtMs_;
}

Text ComPortSession::notice(const Text& portName) const {
  // A refusal comes first and alone; the missing answers are listed only when the server did not
  // refuse.
  if (comPortRefused_) {
    return "warning: the server at " + portName +
           " did not take COM-PORT-OPTION, so the line kept the server's own settings.";
  }
  Text names;
  for (ComPortCommand command : acks_.awaitedCommands()) {
    if (!names.empty()) names += ", ";
    names += commandName(command);
  }
  if (names.empty()) return {};
  return "warning: the server at " + portName + " never acknowledged " + names +
         ", and the transfer went on without its answer.";
}

void ComPortSession::handleEvent(const TelnetEvent& event, std::vector<ReceivedByte>& line) {
  if (const auto* negotiation = std::get_if<TelnetNegotiation>(&event.what)) {
    handleNegotiation(*negotiation);
  } else {
    // An event that is no negotiation has to be a subnegotiation, as std::get throws for anything
    // else.
    handleComPortMessage(std::get<TelnetSubnegotiation>(event.what), line);
  }
}

void ComPortSession::handleNegotiation(const TelnetNegotiation& negotiation) {
  // The reply is queued before any line setup below, so that the server reads the agreement ahead
  // of the commands that depend on it.
  if (std::optional<TelnetNegotiation> reply = negotiator_.answer(negotiation)) {
    appendTelnetNegotiation(*reply, outgoing_);
  }
  // Later negotiations are still answered but start no setup. If the server agrees only after the
  // wait ran out, comPortOn_ stays false and no command goes to it.
  if (phase_ != Phase::Negotiating) return;
  if (negotiator_.enabledLocally(kTelnetComPortOption)) {
    startLineSetup();
  } else if (negotiation == TelnetNegotiation{TelnetVerb::Dont, kTelnetComPortOption}) {
    comPortRefused();
    becomeReady();
  }
}

void ComPortSession::handleComPortMessage(const TelnetSubnegotiation& sub,
                                          std::vector<ReceivedByte>& line) {
  if (sub.option != kTelnetComPortOption) return;
  std::optional<ComPortMessage> message = readComPortMessage(sub.payload);
  if (!message) return;
  if (const auto* ack = std::get_if<ComPortAcknowledgement>(&*message)) {
    acknowledged(*ack);
    return;
  }
  const auto& state = std::get<ComPortLineState>(*message);
  // A report without the bit does not clear the flag; only sendData and askForTransmitterEmpty do.
  if (state.transmitterEmpty) transmitterEmpty_ = true;
  // The notification carries no data byte, so the fault gets an entry of its own with 0 as its
  // byte. Before the line opens it is dropped like the data.
  if (state.faults != kNoFault && phase_ == Phase::Ready) line.push_back({0, state.faults});
}

// Only these commands are checked for an answer: the ones at the end come too late to tell.
void ComPortSession::startLineSetup() {
  phase_ = Phase::Purging;
  comPortOn_ = true;
  // sendCommand counts commands only while this is set. SET-CONTROL is counted three times, for
  // flow control, DTR and RTS, and needs as many answers.
  checkAnswers_ = true;
  sendLineSettings();
  sendControl(dtr_ ? ComPortControl::DtrOn : ComPortControl::DtrOff);
  sendControl(rts_ ? ComPortControl::RtsOn : ComPortControl::RtsOff);
  sendCommand(ComPortCommand::SetLineStateMask, comPortSetLineStateMask(lineStateMask()));
  // Sent after the settings, so that a server working in order throws away what it received under
  // the former ones.
  sendCommand(ComPortCommand::PurgeData, comPortPurgeData(ComPortPurge::ReceiveBuffer));
  checkAnswers_ = false;
  // The purge gets a full wait of its own, whatever the negotiation used up.
  startWait();
}

// Answers come in no fixed order (ser2net sets the line after it has purged), so only the
// purge's answer opens the line; the others are counted until the end.
void ComPortSession::acknowledged(const ComPortAcknowledgement& ack) {
  acks_.received(ack.command);
  checkSetting(ack);
  if (phase_ == Phase::Purging && ack.command == ComPortCommand::PurgeData) becomeReady();
}

// Parity reports only where parity is checked: with parity off they mean nothing.
std::uint8_t ComPortSession::lineStateMask() const {
  std::uint8_t mask = kLineStateFaults;
  // Takes 0x1E down to 0x1A.
  if (settings_.parity == Parity::None) mask &= static_cast<std::uint8_t>(~kLineStateParity);
  return mask;
}

void ComPortSession::startWait() { waitEndsAtMs_ = clock_.nowMs() + kServerAnswerWaitMs; }

void ComPortSession::becomeReady() { phase_ = Phase::Ready; }

void ComPortSession::sendLineSettings() {
  // Kept for checkSetting, which compares the server's answers with the values sent last.
  asked_ = askedLineOf(settings_);
  sendCommand(ComPortCommand::SetBaudRate, comPortSetBaudRate(asked_->baud));
  sendCommand(ComPortCommand::SetDataSize, comPortSetDataSize(asked_->dataSize));
  sendCommand(ComPortCommand::SetParity, comPortSetParity(asked_->parity));
  sendCommand(ComPortCommand::SetStopSize, comPortSetStopSize(asked_->stopSize));
  sendControl(asked_->flow);
}

// An answer of 0 tells no value; the first answer that differs is the one reported.
void ComPortSession::checkSetting(const ComPortAcknowledgement& ack) {
  if (!asked_ || ack.value == 0 || !settingRefused_.empty()) return;
  std::optional<Text> got = settingText(ack.command, ack.value);
  // Answers about the purge, the masks, DTR or RTS have no setting to compare.
  if (!got) return;
  std::uint32_t asked = askedValue(*asked_, ack.command);
  // Asked for 115200 and answered with 57600, this gives "the server set the line to 57600 baud
  // when 115200 baud was asked for".
  if (ack.value != asked) settingRefused_ = refusal(*got, *settingText(ack.command, asked));
}

ComPortSession::AskedLine ComPortSession::askedLineOf(const PortSettings& settings) {
  return {settings.speed, settings.dataBits, comPortParity(settings.parity),
          comPortStopSize(settings), comPortFlow(settings.flow)};
}

std::uint32_t ComPortSession::askedValue(const AskedLine& line, ComPortCommand command) {
  switch (command) {
    case ComPortCommand::SetBaudRate:
      return line.baud;
    case ComPortCommand::SetDataSize:
      return line.dataSize;
    case ComPortCommand::SetParity:
      return static_cast<std::uint32_t>(line.parity);
    case ComPortCommand::SetStopSize:
      return static_cast<std::uint32_t>(line.stopSize);
    // Stands for SET-CONTROL: both callers pass only the five line settings, checkSetting because
    // it has returned already for a command without a text.
    default:
      return static_cast<std::uint32_t>(line.flow);
  }
}

void ComPortSession::sendControl(ComPortControl control) {
  sendCommand(ComPortCommand::SetControl, comPortSetControl(control));
}

void ComPortSession::sendCommand(ComPortCommand command, const std::vector<std::uint8_t>& message) {
  // Counted when queued, not when the bytes leave, so a command still in outgoing_ is awaited as
  // well.
  if (checkAnswers_) acks_.sent(command);
  outgoing_.insert(outgoing_.end(), message.begin(), message.end());
}

}  // namespace kovran
