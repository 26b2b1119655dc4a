#pragma once

#include <cstdint>
#include <string_view>

#include "common/wait.h"
#include "console/screen_update.h"

namespace kovran {

// What came of asking for one input byte.
struct InputByte {
  enum class Status : std::uint8_t { Byte, NothingYet, EndOfInput };
  Status status = Status::NothingYet;
  std::uint8_t value = 0;

  static InputByte byte(std::uint8_t value) { return {Status::Byte, value}; }
  static InputByte nothingYet() { return {Status::NothingYet, 0}; }
  static InputByte endOfInput() { return {Status::EndOfInput, 0}; }
};

// The keyboard, the screen and the redirected standard streams, as the console needs them.
class Terminal {
 public:
  static constexpr int kWaitForever = -1;

  virtual ~Terminal() = default;

  virtual bool inputIsTerminal() const = 0;
  virtual bool outputIsTerminal() const = 0;
  // Columns of the screen; 0 when not known.
  virtual int columns() const = 0;
  // Column of the cursor, 0 first; 0 when the terminal does not answer in a short time.
  virtual int cursorColumn() = 0;

  // One byte of standard input, waiting at most timeoutMs (0: not at all; kWaitForever).
  // A wait forever also ends, with nothing yet, when the program is continued after a stop.
  virtual InputByte takeByte(int timeoutMs) = 0;
  // Hands a byte back so that the next takeByte returns it first.
  virtual void putBack(std::uint8_t byte) = 0;
  // Drops keys typed ahead; does nothing to redirected input.
  virtual void discardInput() = 0;
  // Ready whenever takeByte may have a byte; always ready while a byte is held back.
  virtual WaitHandle keyboardWaitHandle() const = 0;
  // Whether the program was continued after a stop since the last call; whatever ran
  // meanwhile may have written over the screen.
  virtual bool takeContinued() = 0;

  // The screen (also when standard output is redirected); dropped when there is none.
  virtual void writeScreen(const ScreenUpdate& update) = 0;
  // Redirected standard output, bytes unchanged; write errors are not reported.
  virtual void writeOutput(std::string_view bytes) = 0;

  // The screen's attributes and cursor and the terminal's settings as found at the start;
  // safe to call more than once, never fails. Nothing is written after it.
  virtual void giveBack() = 0;
};

}  // namespace kovran
