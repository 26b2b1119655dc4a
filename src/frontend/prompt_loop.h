#pragma once

#include "common/port.h"
#include "common/text.h"

namespace kovran {

class Console;
class ErrorTrap;
class PacedTransfer;

// The program's only loop at the top level: banner once, then prompt after prompt.
class PromptLoop {
 public:
  PromptLoop(Console& console, ErrorTrap& trap, PacedTransfer& transfer)
      : console_(console), trap_(trap), transfer_(transfer) {}

  // Returns only by a ProgramEnd thrown from one of the program's ends.
  [[noreturn]] void run();

 private:
  void iteration();

  Console& console_;
  ErrorTrap& trap_;
  PacedTransfer& transfer_;
  PortName currentPort_ = kFirstPort;
};

bool isPortName(const Text& line);

}  // namespace kovran
