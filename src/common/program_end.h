#pragma once

namespace kovran {

// Thrown by the program's ends and caught only by main, which runs the one end sequence.
struct ProgramEnd {
  bool keyWait = false;  // after a break or a fatal report
};

// The ends that lower layers hand over to; neither returns.
class ProgramEnds {
 public:
  [[noreturn]] virtual void endProgram() = 0;
  [[noreturn]] virtual void breakEnd() = 0;

 protected:
  ~ProgramEnds() = default;
};

}  // namespace kovran
