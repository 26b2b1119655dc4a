#include "frontend/error_trap.h"

#include <cstdio>

#include "common/wait.h"
#include "console/console.h"

namespace kovran {

namespace {

Text hex4(std::uint16_t value) {
  char digits[5];
  std::snprintf(digits, sizeof digits, "%04X", static_cast<unsigned>(value));
  return digits;
}

// Redirected input that has run out fails every later read, so a handler's message and the
// prompt would repeat without end; it ends the program as it does before any stage is set.
bool inputHasRunOut(const Failure& failure) {
  return failure.number() == static_cast<int>(ErrorNumber::InputPastEndOfFile);
}

const Text& messageOf(FailureStage stage) {
  return stage == FailureStage::OpenCheck ? kOpenCheckMessage : kTransferMessage;
}

}  // namespace

Text fatalReport(const Failure& failure) {
  return failure.words() + " in " + "line " + "No line number in " + "module " + "KOVRAN  " +
         " at address " + hex4(failure.place().first) + ":" + hex4(failure.place().second);
}

void ErrorTrap::enterStage(FailureStage stage) { stage_ = stage; }

void ErrorTrap::handle(const Failure& failure) {
  if (failure.kind() == FailureKind::Fatal || handling_ || stage_ == FailureStage::None ||
      inputHasRunOut(failure)) {
    fatalPath(failure);
  }
  handling_ = true;
  try {
    console_->printLine(messageOf(stage_));
    if (explain_) console_->printLine(explain_(failure));
  } catch (const Failure& whilePrinting) {
    fatalPath(whilePrinting);
  }
  handling_ = false;
  closeAll_();
}

void ErrorTrap::fatalPath(const Failure& failure) {
  console_->printLine("");
  console_->printLine(fatalReport(failure));
  throw ProgramEnd{.keyWait = true};
}

void ErrorTrap::endProgram() { throw ProgramEnd{.keyWait = false}; }

void ErrorTrap::breakEnd() {
  console_->discardTypeAhead();
  console_->printText("*Break*");
  throw ProgramEnd{.keyWait = true};
}

void ErrorTrap::finish(const ProgramEnd& end) noexcept {
  closeAll_();
  if (end.keyWait && console_->inputAndOutputAreConsole()) {
    try {
      keyWait();
    } catch (...) {
      // The user or a signal ended the wait; the end goes on regardless.
    }
  }
  console_->finish();
}

void ErrorTrap::keyWait() {
  constexpr int kPauseMs = 100;  // lets a key still held from the break settle first
  console_->printLine("");
  console_->printText("Hit any key to return to system");
  waitUntilReady({}, kPauseMs);
  console_->discardTypeAhead();
  console_->waitForKey();
  console_->printLine("");
}

}  // namespace kovran
