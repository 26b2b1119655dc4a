#pragma once

#include <functional>

#include "common/close_all.h"
#include "common/failure.h"
#include "common/failure_stage.h"
#include "common/program_end.h"

namespace kovran {

class Console;

inline const Text kOpenCheckMessage = "File not found";
inline const Text kTransferMessage = "An error occured";

// Turns every failure into the current stage's message and a return to the prompt, and owns
// the program's three ends. The ends throw ProgramEnd, which only runProgram catches.
class ErrorTrap : public ProgramEnds, public StageKeeper {
 public:
  explicit ErrorTrap(CloseAll& closeAll) : closeAll_(closeAll) {}
  // The console and the trap need each other; the console is made second.
  void useConsole(Console& console) { console_ = &console; }
  // When set, a handled failure's message is followed by a line naming its cause.
  void explainWith(std::function<Text(const Failure&)> explain) { explain_ = std::move(explain); }

  void enterStage(FailureStage stage) override;
  FailureStage stage() const { return stage_; }

  // Prints the stage's message and closes all, then returns; or takes the fatal path.
  void handle(const Failure& failure);
  [[noreturn]] void endProgram() override;
  [[noreturn]] void breakEnd() override;

  // The end sequence that every end finishes with: close all, key wait where it applies.
  void finish(const ProgramEnd& end) noexcept;

 private:
  [[noreturn]] void fatalPath(const Failure& failure);
  void keyWait();

  CloseAll& closeAll_;
  Console* console_ = nullptr;
  std::function<Text(const Failure&)> explain_;
  FailureStage stage_ = FailureStage::None;
  bool handling_ = false;
};

// The fatal report's text, without its two line breaks.
Text fatalReport(const Failure& failure);

}  // namespace kovran
