#include "serial/network/network_port.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "common/failure.h"
#include "common/printable.h"
#include "serial/network/com_port_session.h"
#include "serial/network/line_pace.h"
#include "serial/network/wire_ledger.h"

namespace kovran {

namespace {

constexpr std::size_t kReadChunk = 4096;
// Enough for the few words a server sends a user it turns away.
constexpr std::size_t kServerTextLimit = 200;
// How often a port that waits for the server to take bytes looks at the socket's figures: the
// line time of this many bytes, within these bounds. A reset or an arrival wakes it at once.
constexpr std::int64_t kRecheckBytes = 128;
constexpr std::int64_t kRecheckMinMs = 20;
constexpr std::int64_t kRecheckMaxMs = 250;
// Bounds what the close, and a connection that ended early, read: against a device that never
// stops sending.
constexpr int kAbsorbReads = 4;

class NetworkPort final : public SerialPort {
 public:
  NetworkPort(PortDescription address, std::unique_ptr<StreamConnection> connection, Clock* clock)
      : address_(std::move(address)),
        connection_(std::move(connection)),
        clock_(clock != nullptr ? *clock : steadyClock_),
        session_(clock_),
        ledger_(telnet()),
        raw_(kReadChunk) {}

  ~NetworkPort() override {
    // The lines' last state goes out if the socket takes it now; the close never waits.
    if (phase_ == Phase::Open && (session_.lineOpen() || session_.comPortAgreed())) {
      writePending();
    }
  }

  NetworkPort(const NetworkPort&) = delete;
  NetworkPort& operator=(const NetworkPort&) = delete;

  void setLine(const PortSettings& settings) override {
    transmitBound_ = std::max<std::size_t>(1, settings.transmitBufferSize);
    pace_.setLine(settings);
    session_.setLine(settings);
    writePendingIfOpen();
  }

  void setDtr(bool on) override {
    session_.setDtr(on);
    writePendingIfOpen();
  }

  void setRts(bool on) override {
    session_.setRts(on);
    writePendingIfOpen();
  }

  // No modem state is asked of the server: its lines count as ready, as with the options that
  // wait for none.
  ModemStatus modemStatus() override { return {true, true, true}; }

  // The purge at the start of the line drops what came before; nothing is held here after it.
  void discardInput() override {}

  ReceiveResult receive(std::span<ReceivedByte> into) override {
    advance();
    if (lineReady() && carried_.empty() && !into.empty()) {
      readArrivals(std::max<std::size_t>(1, into.size() - 1));
    }
    if (failure_) throw *failure_;
    return handOut(into);
  }

  // At most the transmit buffer's worth is out of the program's hands and not yet taken by the
  // server, so that a server that stops reading is a device that stops reading.
  std::size_t send(std::span<const std::uint8_t> bytes) override {
    advance();
    if (!lineReady() || bytes.empty()) return 0;
    if (!writePending()) return 0;
    std::size_t taken = std::min(bytes.size(), roomToSend());
    holdAtBound(taken < bytes.size());
    if (taken == 0) return 0;
    bytes = bytes.first(taken);
    if (!telnet()) return sendRaw(bytes);
    session_.sendData(bytes);
    answered_ = true;
    writePending();
    return taken;
  }

  // File bytes, not wire bytes: what the device may still be without.
  std::size_t queuedOutput() override {
    if (phase_ != Phase::Open) return 0;
    countAcknowledged();
    return inTheSocket() + onTheLine();
  }

  // Waits until the server has taken every byte and the line has had the time to carry them,
  // sleeping on the socket: a reset ends the wait at once. A server that closes after it took
  // the bytes had them; only what it never took, or the line may not have carried, is at stake.
  std::size_t drain(int timeoutMs) override {
    if (!lineReady()) return 0;
    holdAtBound(false);
    session_.askForTransmitterEmpty();
    std::int64_t deadline = clock_.nowMs() + timeoutMs;
    for (;;) {
      absorbArrivals();
      writePending();
      if (!lineReady()) return 0;
      countAcknowledged();
      std::size_t held = inTheSocket();
      if (held > 0 && connection_->peerGone()) return held;
      // Where the server tells that its line has sent everything, no estimate is needed.
      std::size_t carried = held == 0 && session_.transmitterEmpty() ? 0 : onTheLine();
      if (held + carried == 0) return 0;
      std::int64_t left = deadline - clock_.nowMs();
      if (left <= 0) {
        session_.outgoing().clear();
        return held + carried;
      }
      std::int64_t step = held > 0 ? recheckMs() : pace_.msUntilCarried(clock_.nowMs());
      sleepOnConnection(static_cast<int>(std::min(left, step)));
    }
  }

  bool hungUp() const override { return phase_ == Phase::Ended || phase_ == Phase::Failed; }

  // A line that is gone wakes every wait at once, as a hung-up local line does.
  WaitHandle waitHandle(bool wantSend) const override {
    if (hungUp()) return connection_->waitHandle(false);
    bool wantWrite = (wantSend && lineReady() && !atBound_) || !session_.outgoing().empty();
    return connection_->waitHandle(wantWrite);
  }

  void waitForService(bool wantSend, int timeoutMs) override {
    WaitHandle handle = waitHandle(wantSend);
    waitUntilReady({&handle, 1}, timeoutMs);
  }

  bool lineOpened() const override { return phase_ == Phase::Open || phase_ == Phase::Ended; }

  // A port that could not be opened says so in its failure; nothing went on without anything.
  Text notice() const override {
    if (phase_ == Phase::Failed) return {};
    return session_.notice(address_.text);
  }

 private:
  enum class Phase : std::uint8_t { Connecting, Open, Ended, Failed };

  bool telnet() const { return address_.kind == PortKind::Rfc2217; }
  bool lineReady() const { return phase_ == Phase::Open && (!telnet() || session_.lineOpen()); }
  bool settingUp() const { return phase_ == Phase::Open && telnet() && !session_.lineOpen(); }

  void advance() {
    if (phase_ == Phase::Connecting) connect();
    if (settingUp()) setUpLine();
    if (!atBound_ || !lineReady()) return;
    holdAtBound(roomToSend() == 0);
    if (atBound_ && connection_->peerGone()) end(ETIMEDOUT);
  }

  void connect() {
    StreamConnection::State state = connection_->advance();
    if (state == StreamConnection::State::Failed) {
      failOpen(connection_->failure());
    } else if (state == StreamConnection::State::Open) {
      phase_ = Phase::Open;
      if (!telnet()) return;
      session_.start();
      syncWake();
      writePending();
    }
  }

  // Reads all the server has sent so far: the negotiation and the acknowledgements must not
  // wait for the transfer to ask for data. What follows the purge's acknowledgement is kept.
  void setUpLine() {
    session_.giveUpWaitingIfDue();
    failIfLineRefused();
    syncWake();
    while (settingUp()) {
      StreamIo io = connection_->read(raw_);
      if (io.ended) return end(io.error);
      if (io.count == 0) break;
      takeTelnet({raw_.data(), io.count});
      writePending();
    }
  }

  // At the close, late answers still count; data is dropped there anyway.
  void absorbArrivals() {
    for (int reads = 0; reads < kAbsorbReads && lineReady(); ++reads) {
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
    if (!telnet()) {
      keepServerText(got);
      for (std::uint8_t byte : got) carried_.push_back({byte, kNoFault});
    } else {
      takeTelnet(got);
      writePending();  // refusals of options offered late
    }
  }

  void takeTelnet(std::span<const std::uint8_t> got) {
    keepServerText(session_.take(got, carried_));
    syncWake();
    if (session_.flooded()) failFlooded();
    failIfLineRefused();
  }

  void failIfLineRefused() {
    if (!session_.settingRefused().empty() && phase_ != Phase::Failed) {
      failOpen(0, session_.settingRefused());
    }
  }

  // Before the first answer the port never opened; after it, the line failed.
  void failFlooded() {
    Text why = "the server floods the telnet negotiation and reads none of the replies";
    if (!answered_) return failOpen(0, why);
    phase_ = Phase::Failed;
    FailureDetail detail;
    detail.note = why;
    failure_ = Failure::ordinary(ErrorNumber::DeviceIoError).withDetail(detail);
    session_.outgoing().clear();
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

  // The connection wakes the port's waits when the session's answer wait ends.
  void syncWake() {
    std::optional<std::int64_t> due = session_.answerDueAtMs();
    if (due == wakeDueAtMs_) return;
    wakeDueAtMs_ = due;
    if (!due) return connection_->wakeAfter(-1);
    connection_->wakeAfter(static_cast<int>(std::max<std::int64_t>(0, *due - clock_.nowMs())));
  }

  std::int64_t recheckMs() const {
    return std::clamp(pace_.msFor(kRecheckBytes), kRecheckMinMs, kRecheckMaxMs);
  }

  // Takes the server's acknowledgements from the socket's figures. The bytes it took go onto
  // the line from the moment they were found taken.
  void countAcknowledged() {
    std::size_t taken = ledger_.stillUnacknowledged(connection_->unsentBytes());
    if (taken > 0) pace_.taken(taken, clock_.nowMs());
  }

  // File bytes written or queued that the server has not taken.
  std::size_t inTheSocket() const {
    return ledger_.fileBytes() + ledger_.fileBytesIn(session_.outgoing());
  }

  // File bytes the server took that the line may not have carried yet.
  std::size_t onTheLine() const { return pace_.notCarried(clock_.nowMs()); }

  std::size_t roomToSend() {
    countAcknowledged();
    std::size_t held = inTheSocket();
    return held >= transmitBound_ ? 0 : transmitBound_ - held;
  }

  // The socket takes more long before the server does, so a port held at the bound looks at
  // the socket's figures again at the line's pace instead of sleeping on it.
  void holdAtBound(bool held) {
    if (!held && !atBound_) return;
    atBound_ = held;
    connection_->wakeAfter(held ? static_cast<int>(recheckMs()) : -1);
  }

  // A connection with nothing to sleep on (a fake's) lets time alone pass.
  void sleepOnConnection(int ms) {
    WaitHandle handle = connection_->waitHandle(!session_.outgoing().empty());
    if (handle.fd < 0) return clock_.sleepMs(ms);
    waitUntilReady({&handle, 1}, ms);
  }

  void writePendingIfOpen() {
    if (phase_ == Phase::Open) writePending();
  }

  // True when nothing is left to write.
  bool writePending() {
    std::vector<std::uint8_t>& pending = session_.outgoing();
    while (!pending.empty()) {
      StreamIo io = connection_->write(pending);
      if (io.ended) {
        end(io.error);
        return false;
      }
      if (io.count == 0) return false;
      ledger_.written({pending.data(), io.count});
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(io.count));
    }
    return true;
  }

  std::size_t sendRaw(std::span<const std::uint8_t> bytes) {
    StreamIo io = connection_->write(bytes);
    if (io.ended) end(io.error);
    if (io.count > 0) answered_ = true;
    ledger_.written(bytes.first(io.count));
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
      keepServerText(telnet() ? session_.lastWords(got) : got);
    }
  }

  // A server that turns a user away says why in a line of text and closes; whether the close
  // came as a reset depends only on what this end had sent that the server never read.
  Text closedEarlyNote() const {
    Text said = serverText_;
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
    said = printableBytes(said);
    Text how = "the server ended the connection before the first request was answered";
    return said.empty() ? how : how + ", saying: " + said;
  }

  void failOpen(const ConnectFailure& why) {
    Text words;
    if (!why.words.empty()) words = "cannot look up " + address_.host + ": " + why.words;
    if (!why.triedAddresses.empty()) words = "could not connect; tried " + why.triedAddresses;
    failOpen(why.systemError, words);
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
  bool answered_ = false;
  ComPortSession session_;  // unused on a raw port
  std::size_t transmitBound_ = 512;
  WireLedger ledger_;
  LinePace pace_;
  bool atBound_ = false;
  std::optional<std::int64_t> wakeDueAtMs_;
  std::vector<std::uint8_t> raw_;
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
