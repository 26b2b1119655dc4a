#include "serial/network/socket_connection.h"

#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "common/error_text.h"
#include "common/text.h"
#include "serial/clock.h"

namespace kovran {

namespace {

// Short keepalive times, so that a server that vanished without a reset is noticed within
// half a minute, not the system's two hours. No user timeout: it also fires on a live server
// that only stopped reading, whose window stays closed.
constexpr int kKeepIdleS = 10;
constexpr int kKeepIntervalS = 5;
constexpr int kKeepCount = 3;
// A peer that acknowledged nothing for this long while bytes waited for it, with a probe or a
// retransmission unanswered on two looks this far apart, is gone. A live server that only stopped
// reading answers every probe of its closed window.
constexpr std::uint32_t kPeerSilenceMs = 30000;
constexpr std::int64_t kPeerSilenceConfirmMs = 1000;
// Bounds the reads at the close, against a peer that never stops sending.
constexpr int kCloseReads = 16;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Shared by the connection and its lookup thread, so that a connection given up while the
// lookup still runs leaves the thread something valid to finish into.
struct LookupState {
  std::mutex mutex;
  bool done = false;
  int error = 0;        // an EAI_ code; 0 on success
  int systemError = 0;  // errno with EAI_SYSTEM
  addrinfo* addresses = nullptr;
  Fd signal{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};

  ~LookupState() {
    if (addresses != nullptr) ::freeaddrinfo(addresses);
  }
};

void lookUp(const std::shared_ptr<LookupState>& state, const std::string& host,
            const std::string& service) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int error = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  int systemError = errno;
  std::lock_guard lock(state->mutex);
  state->done = true;
  state->error = error;
  state->systemError = error == EAI_SYSTEM ? systemError : 0;
  state->addresses = error == 0 ? found : nullptr;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(state->signal.get(), &one, sizeof one);
}

void setOption(int fd, int level, int name, int value) {
  ::setsockopt(fd, level, name, &value, sizeof value);
}

// Every answer is one byte: Nagle's algorithm with delayed acknowledgements would hold each
// back for tens of milliseconds.
void tuneStream(int fd) {
  setOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  setOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  setOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepIdleS);
  setOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepIntervalS);
  setOption(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepCount);
}

Text numericHost(const addrinfo& address) {
  std::array<char, NI_MAXHOST> host{};
  if (::getnameinfo(address.ai_addr, address.ai_addrlen, host.data(), host.size(), nullptr, 0,
                    NI_NUMERICHOST) != 0) {
    return "?";
  }
  return host.data();
}

void armTimer(int fd, int ms) {
  itimerspec when{};
  if (ms >= 0) {
    when.it_value.tv_sec = ms / 1000;
    when.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L + (ms == 0 ? 1 : 0);
  }
  ::timerfd_settime(fd, 0, &when, nullptr);
}

bool timerFired(int fd) {
  std::uint64_t expirations = 0;
  ssize_t got;
  do {
    got = ::read(fd, &expirations, sizeof expirations);
  } while (got < 0 && errno == EINTR);
  return got == sizeof expirations && expirations > 0;
}

bool writable(int fd) {
  pollfd entry{fd, POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

class PosixTcpConnection final : public StreamConnection {
 public:
  PosixTcpConnection(const std::string& host, const std::string& service, int timeLimitMs)
      : lookup_(std::make_shared<LookupState>()),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)),
        timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)),
        timeLimitMs_(timeLimitMs) {
    if (epoll_.get() < 0 || timer_.get() < 0 || lookup_->signal.get() < 0) {
      fail(errno);
      return;
    }
    watch(timer_.get(), EPOLLIN);
    watch(lookup_->signal.get(), EPOLLIN);
    armTimer(timer_.get(), timeLimitMs_);
    try {
      std::thread(lookUp, lookup_, host, service).detach();
    } catch (const std::system_error&) {
      fail(EAGAIN);
    }
  }

  // Unread input would turn the close into a reset, which drops what is still queued to go out:
  // the last commands to the line.
  ~PosixTcpConnection() override {
    if (state_ != State::Open) return;
    std::array<std::uint8_t, 4096> unread;
    for (int reads = 0; reads < kCloseReads; ++reads) {
      if (read(unread).count == 0) break;
    }
    ::shutdown(socket_.get(), SHUT_WR);
  }

  PosixTcpConnection(const PosixTcpConnection&) = delete;
  PosixTcpConnection& operator=(const PosixTcpConnection&) = delete;

  // What has happened is taken before the time limit is looked at: a caller that comes late
  // must not find a connect that succeeded meanwhile timed out.
  State advance() override {
    if (state_ != State::Connecting) return state_;
    if (!addressesTaken_) {
      takeAddresses();
    } else if (socket_.get() >= 0 && writable(socket_.get())) {
      finishConnect();
    }
    if (state_ == State::Connecting && timerFired(timer_.get())) timeRanOut();
    return state_;
  }

  ConnectFailure failure() const override { return failure_; }

  StreamIo read(std::span<std::uint8_t> into) override {
    ssize_t got;
    do {
      got = ::recv(socket_.get(), into.data(), into.size(), 0);
    } while (got < 0 && errno == EINTR);
    return outcome(got);
  }

  StreamIo write(std::span<const std::uint8_t> bytes) override {
    ssize_t put;
    do {
      put = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    } while (put < 0 && errno == EINTR);
    if (put >= 0) return {static_cast<std::size_t>(put), false, 0};
    return outcome(put);
  }

  std::size_t unsentBytes() override {
    int queued = 0;
    if (::ioctl(socket_.get(), SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
    return static_cast<std::size_t>(queued);
  }

  bool peerGone() override {
    if (state_ != State::Open) return false;
    tcp_info info{};
    socklen_t length = sizeof info;
    bool silent = ::getsockopt(socket_.get(), IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
                  info.tcpi_last_ack_recv >= kPeerSilenceMs &&
                  (info.tcpi_probes > 0 || info.tcpi_retransmits > 0) && unsentBytes() > 0;
    if (!silent) {
      silentSinceMs_ = -1;
      return false;
    }
    std::int64_t now = clock_.nowMs();
    if (silentSinceMs_ < 0) silentSinceMs_ = now;
    return now - silentSinceMs_ >= kPeerSilenceConfirmMs;
  }

  void wakeAfter(int ms) override {
    wakeArmed_ = ms >= 0;
    armTimer(timer_.get(), ms);
  }

  // Once connected and with no wake due, the socket itself is the cheapest thing to sleep on.
  WaitHandle waitHandle(bool wantWrite) override {
    if (state_ == State::Open && !wakeArmed_) {
      return {socket_.get(), static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0))};
    }
    if (state_ == State::Open) watchSocket(EPOLLIN | (wantWrite ? EPOLLOUT : 0u));
    return {epoll_.get(), POLLIN};
  }

 private:
  static StreamIo outcome(ssize_t result) {
    if (result > 0) return {static_cast<std::size_t>(result), false, 0};
    if (result == 0) return {0, true, 0};
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return {0, true, errno};
  }

  void watch(int fd, std::uint32_t events) {
    epoll_event entry{};
    entry.events = events;
    entry.data.fd = fd;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &entry);
  }

  void watchSocket(std::uint32_t events) {
    if (events == socketEvents_) return;
    epoll_event entry{};
    entry.events = events;
    entry.data.fd = socket_.get();
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, socket_.get(), &entry);
    socketEvents_ = events;
  }

  void takeAddresses() {
    std::lock_guard lock(lookup_->mutex);
    if (!lookup_->done) return;
    addressesTaken_ = true;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, lookup_->signal.get(), nullptr);
    if (lookup_->error != 0) {
      fail(lookup_->systemError,
           lookup_->error == EAI_SYSTEM ? Text{} : ::gai_strerror(lookup_->error));
      return;
    }
    next_ = lookup_->addresses;
    // The lookup and the connect have a time limit each.
    connectDeadlineMs_ = clock_.nowMs() + timeLimitMs_;
    connectNext();
  }

  // The lookup never answered, or the address being tried did not within its share of the time.
  void timeRanOut() {
    if (!addressesTaken_) {
      fail(0, "no answer within " + std::to_string(timeLimitMs_ / 1000) + " seconds");
      return;
    }
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, socket_.get(), nullptr);
    socket_.reset();
    tried(ETIMEDOUT);
    connectNext();
  }

  // Tries the addresses in the lookup's order, each within an equal share of the time left, so
  // that a silent first address leaves time for the next.
  void connectNext() {
    for (; next_ != nullptr; next_ = next_->ai_next) {
      current_ = next_;
      Fd candidate(::socket(next_->ai_family, next_->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            next_->ai_protocol));
      if (candidate.get() < 0) {
        tried(errno);
        continue;
      }
      tuneStream(candidate.get());
      if (::connect(candidate.get(), next_->ai_addr, next_->ai_addrlen) == 0 ||
          errno == EINPROGRESS || errno == EINTR) {
        socket_.reset(candidate.release());
        watch(socket_.get(), EPOLLOUT);
        socketEvents_ = EPOLLOUT;
        next_ = next_->ai_next;
        armTimer(timer_.get(), shareOfTimeLeftMs());
        return;
      }
      tried(errno);
    }
    failAfterEveryAddress();
  }

  int shareOfTimeLeftMs() {
    int left = 1;
    for (const addrinfo* address = next_; address != nullptr; address = address->ai_next) ++left;
    std::int64_t timeLeft = std::max<std::int64_t>(0, connectDeadlineMs_ - clock_.nowMs());
    return static_cast<int>(timeLeft / left);
  }

  void tried(int error) {
    lastError_ = error;
    if (!triedAddresses_.empty()) triedAddresses_ += ", ";
    triedAddresses_ += numericHost(*current_) + " (" + lowerFirst(errorText(error)) + ")";
    ++triedCount_;
  }

  // One address is told by its errno alone; of several, each one with what it ran into.
  void failAfterEveryAddress() { fail(lastError_, {}, triedCount_ > 1 ? triedAddresses_ : Text{}); }

  void finishConnect() {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error == 0) {
      state_ = State::Open;
      armTimer(timer_.get(), -1);
      watchSocket(EPOLLIN);
      return;
    }
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, socket_.get(), nullptr);
    socket_.reset();
    tried(error);
    connectNext();
  }

  // The timer, fired and never read again, keeps the handle ready: whoever sleeps on a failed
  // connection wakes at once and finds the failure.
  void fail(int error, Text words = {}, Text triedAddresses = {}) {
    state_ = State::Failed;
    failure_ = {error, std::move(words), std::move(triedAddresses)};
    if (timer_.get() >= 0) armTimer(timer_.get(), 0);
  }

  std::shared_ptr<LookupState> lookup_;
  Fd epoll_;
  Fd timer_;
  Fd socket_;
  int timeLimitMs_;
  SteadyClock clock_;
  const addrinfo* next_ = nullptr;     // the next address to try; owned by lookup_
  const addrinfo* current_ = nullptr;  // the one being tried
  std::int64_t connectDeadlineMs_ = 0;
  std::int64_t silentSinceMs_ = -1;
  int lastError_ = ECONNREFUSED;
  int triedCount_ = 0;
  Text triedAddresses_;
  bool addressesTaken_ = false;
  bool wakeArmed_ = false;
  std::uint32_t socketEvents_ = 0;
  State state_ = State::Connecting;
  ConnectFailure failure_;
};

}  // namespace

std::unique_ptr<StreamConnection> connectTcp(const std::string& host, const std::string& service,
                                             int timeLimitMs) {
  return std::make_unique<PosixTcpConnection>(host, service, timeLimitMs);
}

}  // namespace kovran
