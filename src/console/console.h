#pragma once

// How main wires the console, in this order:
//   SignalGuard signals;               // first: SIGPIPE ignored before anything is written
//   PosixTerminal terminal;            // raw mode from here on, restored by its destructor
//   Console console(terminal, ends);
//   console.start();                   // redirection, width W, the cursor's column
//   ... the prompt loop; the program's ends throw ProgramEnd back to main ...
//   close all, then the key wait where it applies:
//     console.discardTypeAhead(); console.waitForKey();
//   console.finish();                  // the terminal given back: screen and settings
// Nothing is printed through the console after finish(); the terminal's destructor gives it
// back too, for a way out that never reached finish().

#include <memory>

#include "common/program_end.h"
#include "common/text.h"
#include "common/wait.h"

namespace kovran {

class Terminal;
class ScreenUpdate;

inline constexpr char kEscKey = 27;

// The program's only contact with the user: printing with the fit rule, the line editor
// and the key poll, over a Terminal.
class Console {
 public:
  Console(Terminal& terminal, ProgramEnds& ends);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Once at start-up: notes redirection, the width and the column the cursor stands in.
  void start();

  void printText(const Text& text);
  void printLine(const Text& text);
  // Reads and edits a line of up to 255 bytes; hands the break key to ProgramEnds::breakEnd;
  // redirected input that has run out fails with 62.
  Text readLine();
  // One key text (empty, one byte, or 0 and a PC scan code); never waits for a key.
  // Redirected input that has run out is handed to ProgramEnds::endProgram.
  Text pollKey();

  // For the program's ends.
  void discardTypeAhead();
  bool inputAndOutputAreConsole() const;
  void waitForKey();  // takes one key, not echoed
  // Gives the terminal back: default attributes, the cursor visible in its default shape,
  // the settings of the start. Never fails.
  void finish();

  // What to sleep on until a key may be waiting.
  WaitHandle keyboardWaitHandle() const;
  // Whether pollKey takes a byte of redirected input, waiting for it if need be.
  bool keyPollWaits() const;

 private:
  struct State;
  struct TakenKey;
  class LineRead;

  void print(const Text& text, bool endLine);
  TakenKey takeKey(int firstTimeoutMs);
  void writeScreen(ScreenUpdate& update);

  Terminal& terminal_;
  ProgramEnds& ends_;
  std::unique_ptr<State> state_;
};

}  // namespace kovran
