#pragma once

#include <cstdint>
#include <deque>

#include "common/output_descriptor.h"
#include "console/posix_raw_mode.h"
#include "console/terminal.h"

namespace kovran {

// The Terminal over termios, ANSI sequences and POSIX file descriptors. Raw mode is on from
// construction until giveBack() or destruction.
class PosixTerminal final : public Terminal {
 public:
  // Standard input and output; when only standard input is the terminal, the screen is
  // /dev/tty.
  PosixTerminal();
  // The screen is output when that is a terminal, else input when that is one, else none.
  PosixTerminal(int input, int output);
  PosixTerminal(int input, int output, int screen);
  ~PosixTerminal() override;
  PosixTerminal(const PosixTerminal&) = delete;
  PosixTerminal& operator=(const PosixTerminal&) = delete;

  bool inputIsTerminal() const override { return inputIsTerminal_; }
  bool outputIsTerminal() const override { return outputIsTerminal_; }
  int columns() const override;
  int cursorColumn() override;

  InputByte takeByte(int timeoutMs) override;
  void putBack(std::uint8_t byte) override { held_.push_front(byte); }
  void discardInput() override;
  WaitHandle keyboardWaitHandle() const override;
  bool takeContinued() override { return rawMode_.takeContinued(); }

  void writeScreen(const ScreenUpdate& update) override;
  void writeOutput(std::string_view bytes) override;
  void giveBack() override { rawMode_.restore(); }

 private:
  int answerFd() const;
  bool readMore(int fd, int timeoutMs, Text& into);
  bool waitEndedByContinue();

  int input_;
  int output_;
  int screen_;
  int ownedScreen_ = -1;
  bool inputIsTerminal_;
  bool outputIsTerminal_;
  OutputDescriptor screenWriter_;
  OutputDescriptor outputWriter_;
  std::deque<std::uint8_t> held_;  // read ahead, typed before the cursor report, put back
  bool ended_ = false;
  int alwaysReady_ = -1;  // a pipe that polls ready, for while bytes are held
  PosixRawMode rawMode_;
};

}  // namespace kovran
