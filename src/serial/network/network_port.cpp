#include "serial/network/network_port.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "common/failure.h"
#include "serial/network/com_port_control.h"
#include "serial/network/telnet_codec.h"
#include "serial/network/telnet_negotiator.h"

namespace kovran {

namespace {

constexpr std::size_t kReadChunk = 4096;
// Enough for the few words a server sends a user it turns away.
constexpr std::size_t kServerTextLimit = 200;
constexpr int kDrainPollMs = 10;
// Bounds what the close, and a connection that ended early, read: against a device that never
// stops sending.
constexpr int kAbsorbReads = 4;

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
  return settings.dataBits == 5 ? ComPortStopSize::OneAndHalf : ComPortStopSize::Two;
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

// The commands sent and not yet acknowledged, by command code.
class Acknowledgements {
 public:
  void sent(ComPortCommand command) { ++outstanding_[index(command)]; }
  void received(ComPortCommand command) {
    std::uint8_t& count = outstanding_[index(command)];
    if (count > 0) --count;
  }
  bool awaited(ComPortCommand command) const { return outstanding_[index(command)] > 0; }
  std::vector<ComPortCommand> awaitedCommands() const {
    std::vector<ComPortCommand> commands;
    for (std::size_t code = 0; code < outstanding_.size(); ++code) {
      if (outstanding_[code] > 0) commands.push_back(static_cast<ComPortCommand>(code));
    }
    return commands;
  }

 private:
  static std::size_t index(ComPortCommand command) { return static_cast<std::size_t>(command); }
  std::array<std::uint8_t, 16> outstanding_{};
};

class NetworkPort final : public SerialPort {
 public:
  NetworkPort(PortDescription address, std::unique_ptr<StreamConnection> connection, Clock* clock)
      : address_(std::move(address)),
        connection_(std::move(connection)),
        clock_(clock != nullptr ? *clock : steadyClock_),
        negotiator_(comPortClientPolicy()),
        raw_(kReadChunk) {}

  ~NetworkPort() override {
    // The lines' last state goes out if the socket takes it now; the close never waits.
    if (phase_ == Phase::Ready || phase_ == Phase::Purging) writePending();
  }

  NetworkPort(const NetworkPort&) = delete;
  NetworkPort& operator=(const NetworkPort&) = delete;

  void setLine(const PortSettings& settings) override {
    settings_ = settings;
    if (comPortAgreed()) sendLineSettings();
  }

  void setDtr(bool on) override {
    dtr_ = on;
    if (comPortAgreed()) sendControl(on ? ComPortControl::DtrOn : ComPortControl::DtrOff);
  }

  void setRts(bool on) override {
    rts_ = on;
    if (comPortAgreed()) sendControl(on ? ComPortControl::RtsOn : ComPortControl::RtsOff);
  }

  // No modem state is asked of the server: its lines count as ready, as with the options that
  // wait for none.
  ModemStatus modemStatus() override { return {true, true, true}; }

  // The purge at the start of the line drops what came before; nothing is held here after it.
  void discardInput() override {}

  ReceiveResult receive(std::span<ReceivedByte> into) override {
    advance();
    if (phase_ == Phase::Ready && carried_.empty() && !into.empty()) {
      readArrivals(std::max<std::size_t>(1, into.size() - 1));
    }
    if (failure_) throw *failure_;
    return handOut(into);
  }

  std::size_t send(std::span<const std::uint8_t> bytes) override {
    advance();
    if (phase_ != Phase::Ready || bytes.empty()) return 0;
    if (!writePending()) return 0;
    if (address_.kind == PortKind::RawTcp) return sendRaw(bytes);
    encoded_.clear();
    appendTelnetData(bytes, encoded_);
    pending_.insert(pending_.end(), encoded_.begin(), encoded_.end());
    answered_ = true;
    writePending();
    return bytes.size();
  }

  std::size_t queuedOutput() override {
    if (phase_ == Phase::Failed || phase_ == Phase::Ended || phase_ == Phase::Connecting) return 0;
    return pending_.size() + connection_->unsentBytes();
  }

  // The socket's send queue cannot be slept on; it is looked at once a tick.
  std::size_t drain(int timeoutMs) override {
    if (phase_ != Phase::Ready) return 0;
    absorbAnswers();
    std::int64_t deadline = clock_.nowMs() + timeoutMs;
    for (;;) {
      writePending();
      if (phase_ != Phase::Ready) return 0;
      std::size_t queued = queuedOutput();
      if (queued == 0) return 0;
      std::int64_t left = deadline - clock_.nowMs();
      if (left <= 0) {
        pending_.clear();
        return queued;
      }
      int tickMs = static_cast<int>(std::min<std::int64_t>(left, kDrainPollMs));
      if (pending_.empty()) {
        clock_.sleepMs(tickMs);
        continue;
      }
      // Ready, so the handle is the socket itself; arrivals are not read here.
      WaitHandle handle = connection_->waitHandle(true);
      handle.events = POLLOUT;
      waitUntilReady({&handle, 1}, tickMs);
    }
  }

  bool hungUp() const override { return phase_ == Phase::Ended || phase_ == Phase::Failed; }

  // A line that is gone wakes every wait at once, as a hung-up local line does.
  WaitHandle waitHandle(bool wantSend) const override {
    if (phase_ == Phase::Ended || phase_ == Phase::Failed) return connection_->waitHandle(false);
    bool wantWrite = (wantSend && phase_ == Phase::Ready) || !pending_.empty();
    return connection_->waitHandle(wantWrite);
  }

  void waitForService(bool wantSend, int timeoutMs) override {
    WaitHandle handle = waitHandle(wantSend);
    waitUntilReady({&handle, 1}, timeoutMs);
  }

  // A port that could not be opened says so in its failure; nothing went on without anything.
  Text notice() const override {
    if (phase_ == Phase::Failed) return {};
    if (comPortRefused_) {
      return address_.text +
             ": the server did not take COM-PORT-OPTION; the line keeps the server's settings";
    }
    return unacknowledgedNotice();
  }

 private:
  enum class Phase : std::uint8_t { Connecting, Negotiating, Purging, Ready, Ended, Failed };

  bool comPortAgreed() const {
    return address_.kind == PortKind::Rfc2217 &&
           (phase_ == Phase::Purging || phase_ == Phase::Ready) && comPortOn_;
  }

  void advance() {
    if (phase_ == Phase::Connecting) connect();
    if (phase_ == Phase::Negotiating || phase_ == Phase::Purging) setUpLine();
  }

  void connect() {
    StreamConnection::State state = connection_->advance();
    if (state == StreamConnection::State::Failed) {
      ConnectFailure why = connection_->failure();
      failOpen(why.systemError,
               why.words.empty() ? Text{} : "cannot look up " + address_.host + ": " + why.words);
    } else if (state == StreamConnection::State::Open) {
      if (address_.kind == PortKind::RawTcp) {
        phase_ = Phase::Ready;
        return;
      }
      for (TelnetNegotiation request : negotiator_.start()) {
        appendTelnetNegotiation(request, pending_);
      }
      phase_ = Phase::Negotiating;
      startWait();
      writePending();
    }
  }

  // Reads all the server has sent so far: the negotiation and the acknowledgements must not
  // wait for the transfer to ask for data. What follows the purge's acknowledgement is kept.
  void setUpLine() {
    giveUpWaitingIfDue();
    while (phase_ == Phase::Negotiating || phase_ == Phase::Purging) {
      StreamIo io = connection_->read(raw_);
      if (io.ended) return end(io.error);
      if (io.count == 0) break;
      takeTelnet({raw_.data(), io.count});
      writePending();
    }
  }

  // At the close, late answers still count; data is dropped there anyway.
  void absorbAnswers() {
    if (address_.kind != PortKind::Rfc2217) return;
    for (int reads = 0; reads < kAbsorbReads && phase_ == Phase::Ready; ++reads) {
      lastReadFull_ = false;
      readArrivals(raw_.size());
      carried_.clear();
      handedOut_ = 0;
      if (!lastReadFull_) return;
    }
  }

  void readArrivals(std::size_t room) {
    std::size_t wanted = std::min(room, raw_.size());
    StreamIo io = connection_->read({raw_.data(), wanted});
    lastReadFull_ = !io.ended && io.count == wanted;
    if (io.ended) return end(io.error);
    std::span<const std::uint8_t> got{raw_.data(), io.count};
    if (address_.kind == PortKind::RawTcp) {
      keepServerText(got);
      for (std::uint8_t byte : got) carried_.push_back({byte, kNoFault});
    } else {
      takeTelnet(got);
      writePending();  // refusals of options offered late
    }
  }

  // Data counts once the line is ready; before, it is dropped, as the purge drops it. A
  // line-state fault takes a place among the data, as a local line marks a faulty byte.
  void takeTelnet(std::span<const std::uint8_t> got) {
    decoded_.data.clear();
    decoded_.events.clear();
    decoder_.feed(got, decoded_);
    std::size_t taken = 0;
    auto takeDataUpTo = [&](std::size_t end) {
      std::span<const std::uint8_t> run{decoded_.data.data() + taken, end - taken};
      keepServerText(run);
      if (phase_ == Phase::Ready) {
        for (std::uint8_t byte : run) carried_.push_back({byte, kNoFault});
      }
      taken = end;
    };
    for (const TelnetEvent& event : decoded_.events) {
      takeDataUpTo(event.at);
      handleEvent(event);
    }
    takeDataUpTo(decoded_.data.size());
  }

  ReceiveResult handOut(std::span<ReceivedByte> into) {
    std::size_t count = std::min(into.size(), carried_.size() - handedOut_);
    std::copy_n(carried_.begin() + static_cast<std::ptrdiff_t>(handedOut_), count, into.begin());
    handedOut_ += count;
    ReceiveResult result{count, handedOut_ < carried_.size() || lastReadFull_, false};
    if (handedOut_ == carried_.size()) {
      carried_.clear();
      handedOut_ = 0;
    }
    return result;
  }

  // An unanswered purge stays among the commands never acknowledged.
  void giveUpWaitingIfDue() {
    if (clock_.nowMs() < waitEndsAtMs_) return;
    if (phase_ == Phase::Negotiating) comPortRefused_ = true;
    becomeReady();
  }

  void startWait() {
    waitEndsAtMs_ = clock_.nowMs() + kServerAnswerWaitMs;
    connection_->wakeAfter(kServerAnswerWaitMs);
  }

  void becomeReady() {
    phase_ = Phase::Ready;
    connection_->wakeAfter(-1);
  }

  void handleEvent(const TelnetEvent& event) {
    if (const auto* negotiation = std::get_if<TelnetNegotiation>(&event.what)) {
      if (std::optional<TelnetNegotiation> reply = negotiator_.answer(*negotiation)) {
        appendTelnetNegotiation(*reply, pending_);
      }
      if (phase_ != Phase::Negotiating) return;
      if (negotiator_.enabledLocally(kTelnetComPortOption)) {
        startLineSetup();
      } else if (*negotiation == TelnetNegotiation{TelnetVerb::Dont, kTelnetComPortOption}) {
        comPortRefused_ = true;
        becomeReady();
      }
      return;
    }
    const auto& sub = std::get<TelnetSubnegotiation>(event.what);
    if (sub.option != kTelnetComPortOption) return;
    std::optional<ComPortMessage> message = readComPortMessage(sub.payload);
    if (!message) return;
    if (const auto* ack = std::get_if<ComPortAcknowledgement>(&*message)) {
      acknowledged(*ack);
    } else if (std::uint8_t faults = std::get<ComPortLineState>(*message).faults;
               faults != kNoFault && phase_ == Phase::Ready) {
      carried_.push_back({0, faults});
    }
  }

  // Only these commands are checked for an answer: the ones at the end come too late to tell.
  void startLineSetup() {
    phase_ = Phase::Purging;
    comPortOn_ = true;
    checkAnswers_ = true;
    sendLineSettings();
    sendControl(dtr_ ? ComPortControl::DtrOn : ComPortControl::DtrOff);
    sendControl(rts_ ? ComPortControl::RtsOn : ComPortControl::RtsOff);
    sendCommand(ComPortCommand::SetLineStateMask, comPortSetLineStateMask(kLineStateFaults));
    sendCommand(ComPortCommand::PurgeData, comPortPurgeData(ComPortPurge::ReceiveBuffer));
    checkAnswers_ = false;
    startWait();
  }

  // Answers come in no fixed order (ser2net sets the line after it has purged), so only the
  // purge's answer opens the line; the others are counted until the end.
  void acknowledged(const ComPortAcknowledgement& ack) {
    acks_.received(ack.command);
    if (phase_ == Phase::Purging && ack.command == ComPortCommand::PurgeData) becomeReady();
  }

  Text unacknowledgedNotice() const {
    Text names;
    for (ComPortCommand command : acks_.awaitedCommands()) {
      if (!names.empty()) names += ", ";
      names += commandName(command);
    }
    if (names.empty()) return {};
    return address_.text + ": the server never acknowledged " + names +
           "; the transfer went on without";
  }

  void sendLineSettings() {
    sendCommand(ComPortCommand::SetBaudRate, comPortSetBaudRate(settings_.speed));
    sendCommand(ComPortCommand::SetDataSize, comPortSetDataSize(settings_.dataBits));
    sendCommand(ComPortCommand::SetParity, comPortSetParity(comPortParity(settings_.parity)));
    sendCommand(ComPortCommand::SetStopSize, comPortSetStopSize(comPortStopSize(settings_)));
    sendControl(ComPortControl::NoFlowControl);
  }

  void sendControl(ComPortControl control) {
    sendCommand(ComPortCommand::SetControl, comPortSetControl(control));
  }

  void sendCommand(ComPortCommand command, const std::vector<std::uint8_t>& message) {
    if (checkAnswers_) acks_.sent(command);
    pending_.insert(pending_.end(), message.begin(), message.end());
    writePending();
  }

  // True when nothing is left to write.
  bool writePending() {
    while (!pending_.empty()) {
      StreamIo io = connection_->write(pending_);
      if (io.ended) {
        end(io.error);
        return false;
      }
      if (io.count == 0) return false;
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(io.count));
    }
    return true;
  }

  std::size_t sendRaw(std::span<const std::uint8_t> bytes) {
    StreamIo io = connection_->write(bytes);
    if (io.ended) end(io.error);
    if (io.count > 0) answered_ = true;
    return io.count;
  }

  // Until the first byte went out, what the server sent may be why it turned this user away.
  void keepServerText(std::span<const std::uint8_t> bytes) {
    if (answered_) return;
    std::size_t room = kServerTextLimit - std::min(kServerTextLimit, serverText_.size());
    std::size_t kept = std::min(room, bytes.size());
    serverText_.append(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(kept));
  }

  void end(int error) {
    if (answered_) {
      phase_ = Phase::Ended;
    } else {
      readLastWords();
      failOpen(error, closedEarlyNote());
    }
  }

  // A write can find the connection gone while what the server said before it closed still
  // waits to be read. Only the data counts here: no command is answered any more.
  void readLastWords() {
    for (int reads = 0; reads < kAbsorbReads; ++reads) {
      StreamIo io = connection_->read(raw_);
      if (io.count == 0) return;
      std::span<const std::uint8_t> got{raw_.data(), io.count};
      if (address_.kind == PortKind::RawTcp) {
        keepServerText(got);
        continue;
      }
      TelnetDecoded said;
      decoder_.feed(got, said);
      keepServerText(said.data);
    }
  }

  // A server that turns a user away says why in a line of text and closes; whether the close
  // came as a reset depends only on what this end had sent that the server never read.
  Text closedEarlyNote() const {
    Text said = serverText_;
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
    Text how = "the server ended the connection before the first request was answered";
    return said.empty() ? how : how + ", saying: " + said;
  }

  void failOpen(int error, const Text& words) {
    phase_ = Phase::Failed;
    FailureDetail detail{FailureSubject::Network, error, address_.text, {}};
    detail.note = words;
    failure_ = Failure::ordinary(ErrorNumber::DeviceUnavailable).withDetail(detail);
  }

  PortDescription address_;
  std::unique_ptr<StreamConnection> connection_;
  SteadyClock steadyClock_;
  Clock& clock_;
  Phase phase_ = Phase::Connecting;
  std::optional<Failure> failure_;
  PortSettings settings_;
  bool dtr_ = false;
  bool rts_ = false;
  bool answered_ = false;
  bool comPortOn_ = false;  // the server took COM-PORT-OPTION
  bool comPortRefused_ = false;
  bool checkAnswers_ = false;
  std::int64_t waitEndsAtMs_ = 0;
  TelnetNegotiator negotiator_;
  TelnetDecoder decoder_;
  TelnetDecoded decoded_;
  Acknowledgements acks_;
  std::vector<std::uint8_t> raw_;
  std::vector<std::uint8_t> encoded_;
  std::vector<std::uint8_t> pending_;  // written to the socket as it takes it
  std::vector<ReceivedByte> carried_;  // taken from the socket, not yet handed out
  std::size_t handedOut_ = 0;
  bool lastReadFull_ = false;
  Text serverText_;
};

}  // namespace

std::unique_ptr<SerialPort> openNetworkPort(const PortDescription& address,
                                            std::unique_ptr<StreamConnection> connection,
                                            Clock* clock) {
  return std::make_unique<NetworkPort>(address, std::move(connection), clock);
}

std::unique_ptr<SerialPort> openNetworkPort(const PortDescription& address) {
  return openNetworkPort(address, connectTcp(address.host, address.service), nullptr);
}

}  // namespace kovran
