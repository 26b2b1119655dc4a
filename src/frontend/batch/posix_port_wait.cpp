#include "frontend/batch/posix_port_wait.h"

#include <netdb.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>

namespace kovran {

namespace {

constexpr std::uint32_t kFolderChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                         IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// A connection not made in this time counts as not made; the wait tries again.
constexpr int kConnectWaitMs = 2000;
// A server without its device takes the connection and ends it at once, often with a word.
constexpr int kEarlyCloseWaitMs = 300;

Text folderOf(const Text& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == Text::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Text baseNameOf(const Text& path) { return path.substr(path.find_last_of('/') + 1); }

bool isLink(const Text& path) {
  struct stat facts {};
  return ::lstat(path.c_str(), &facts) == 0 && S_ISLNK(facts.st_mode);
}

// Where a link leads, relative links taken from the link's own folder; empty when unreadable.
Text linkTarget(const Text& link) {
  std::array<char, 4096> target{};
  ssize_t length = ::readlink(link.c_str(), target.data(), target.size() - 1);
  if (length <= 0) return {};
  Text text(target.data(), static_cast<std::size_t>(length));
  return text.front() == '/' ? text : folderOf(link) + "/" + text;
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Milliseconds left until `until`, at least 0.
int msUntil(std::chrono::steady_clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool connected(int fd) {
  std::array<WaitHandle, 1> writable = {WaitHandle{fd, POLLOUT}};
  if (!waitUntilReady(writable, kConnectWaitMs)) return false;
  int error = 0;
  socklen_t length = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

// Reads what the server says for a moment; false when it ends the connection meanwhile.
bool staysOpen(int fd) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEarlyCloseWaitMs);
  std::array<char, 512> said{};
  for (;;) {
    std::array<WaitHandle, 1> readable = {WaitHandle{fd, POLLIN}};
    int left = msUntil(until);
    if (left == 0 || !waitUntilReady(readable, left)) return true;
    ssize_t got = ::recv(fd, said.data(), said.size(), MSG_DONTWAIT);
    if (got == 0) return false;
    if (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return false;
  }
}

bool answersAt(const addrinfo& address) {
  Socket socket(::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                         address.ai_protocol));
  if (socket.get() < 0) return false;
  int started;
  do {
    started = ::connect(socket.get(), address.ai_addr, address.ai_addrlen);
  } while (started != 0 && errno == EINTR);
  if (started != 0 && errno != EINPROGRESS) return false;
  return connected(socket.get()) && staysOpen(socket.get());
}

}  // namespace

NodePresence::NodePresence(Text path)
    : path_(std::move(path)), fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  watchAnew();
}

NodePresence::~NodePresence() {
  if (fd_ >= 0) ::close(fd_);
}

bool NodePresence::present() {
  struct stat facts {};
  return ::stat(path_.c_str(), &facts) == 0;
}

WaitHandle NodePresence::changeHandle() const { return {fd_, POLLIN}; }

void NodePresence::takeChanges() {
  readEvents();
  watchAnew();
}

bool NodePresence::wentAway() {
  takeChanges();
  return std::exchange(wentAway_, false);
}

// A removal of the node's name, the link's, or the node the link led to; a queue that
// overflowed may have held one.
void NodePresence::readEvents() {
  alignas(inotify_event) std::array<char, 4096> events{};
  Text names[] = {baseNameOf(path_), target_.empty() ? Text() : baseNameOf(target_)};
  for (;;) {
    ssize_t got = ::read(fd_, events.data(), events.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events.data() + at);
      Text name = event->len > 0 ? Text(event->name) : Text();
      bool removal =
          (event->mask & (IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF)) != 0;
      if ((event->mask & IN_Q_OVERFLOW) != 0) wentAway_ = true;
      if (removal && (name.empty() || name == names[0] || name == names[1])) wentAway_ = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

// Folders that appeared are watched from now on, and those no longer in the way let go. A watch
// already there is kept: taking it away and back would itself be an event, woken on at once.
void NodePresence::watchAnew() {
  if (fd_ < 0) return;
  for (auto& [watch, wanted] : watches_) wanted = false;
  watches_[watchNearestFolder(folderOf(path_))] = true;
  target_ = isLink(path_) ? linkTarget(path_) : Text();
  if (!target_.empty()) watches_[watchNearestFolder(folderOf(target_))] = true;
  for (auto at = watches_.begin(); at != watches_.end();) {
    if (!at->second && at->first >= 0) ::inotify_rm_watch(fd_, at->first);
    at = at->second ? std::next(at) : watches_.erase(at);
  }
}

// The watch on the folder or its nearest ancestor there; -1 when none could be watched.
int NodePresence::watchNearestFolder(const Text& path) {
  Text folder = path;
  for (;;) {
    int watch = ::inotify_add_watch(fd_, folder.c_str(), kFolderChanges);
    if (watch >= 0 || folder == "/" || folder == ".") return watch;
    folder = folderOf(folder);
  }
}

bool ServerPresence::present() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(address_.host.c_str(), address_.service.c_str(), &hints, &found) != 0) {
    return false;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    if (answersAt(*address)) return true;
  }
  return false;
}

}  // namespace kovran
