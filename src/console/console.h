#pragma once

#include "common/program_end.h"
#include "common/text.h"
#include "common/wait.h"

namespace kovran {

class Terminal;

inline constexpr char kEscKey = 27;

// The program's only contact with the user: printing with the fit rule, the line editor
// and the key poll, over a Terminal.
class Console {
 public:
  Console(Terminal& terminal, ProgramEnds& ends);
  ~Console();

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
  // Shows the cursor again, with its start-up shape, if the screen was used.
  void finish();

  // What to sleep on until a key may be waiting.
  WaitHandle keyboardWaitHandle() const;

 private:
  struct State;
  Terminal& terminal_;
  ProgramEnds& ends_;
  State* state_;
};

}  // namespace kovran
