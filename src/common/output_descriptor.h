#pragma once

#include <cstddef>
#include <string_view>

namespace kovran {

// Where the program writes what the user reads: a terminal, a pipe or a file, whose descriptor
// the shell that started the program shares. A write is tried at once, through a non-blocking
// twin of the descriptor (an open file description of its own, so the shared one keeps its
// flags), and waited for only when there is no room; that wait sees the ending signals.
class OutputDescriptor {
 public:
  explicit OutputDescriptor(int fd);
  ~OutputDescriptor();
  OutputDescriptor(const OutputDescriptor&) = delete;
  OutputDescriptor& operator=(const OutputDescriptor&) = delete;

  // Errors, EPIPE on a closed pipe among them, are dropped: printing never fails.
  void writeAll(std::string_view bytes) const;
  // What fits now, written without waiting: the count taken, 0 when there is no room. Output
  // that cannot be written at all counts as taken.
  std::size_t writeNow(std::string_view bytes) const;
  // The descriptor that a wait for room polls.
  int roomDescriptor() const { return twin_ >= 0 ? twin_ : fd_; }

 private:
  // Without a twin (a socket, a node that refuses a second open) the room is asked for first,
  // so that a write never blocks with the ending signals held off.
  void writeAfterPoll(std::string_view bytes) const;

  int fd_;
  int twin_ = -1;
  bool ownsTwin_ = false;
};

}  // namespace kovran
