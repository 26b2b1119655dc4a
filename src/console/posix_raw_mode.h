#pragma once

#include <termios.h>

#include <csignal>
#include <string_view>

namespace kovran {

// The terminal in raw mode while this lives: no echo, no line editing, no signals from keys,
// no CR translation or flow control. Stopping the program (SIGTSTP) gives the terminal back
// its settings and a visible cursor; continuing puts raw mode and the cursor back.
class PosixRawMode {
 public:
  // fd: the terminal to set; screenFd: where cursor sequences go. Does nothing unless fd is a
  // terminal. Only one may be active at a time.
  PosixRawMode(int fd, int screenFd);
  ~PosixRawMode();
  PosixRawMode(const PosixRawMode&) = delete;
  PosixRawMode& operator=(const PosixRawMode&) = delete;

  // Gives the terminal its settings back; does nothing the second time.
  void restore();
  bool active() const { return active_; }
  // The cursor sequence to put back after a stop.
  void noteCursor(std::string_view sequence);

 private:
  bool active_ = false;
  struct sigaction savedStop_ {};
  struct sigaction savedContinue_ {};
};

}  // namespace kovran
