/*
 * Runs the prompt: each typed line either selects the port for later files or names a file to send
 * on the current port. Failures and memory exhaustion go to the trap, and when it returns the next
 * prompt follows.
 */
#include "frontend/prompt_loop.h"

#include <algorithm>
#include <new>

#include "console/console.h"
#include "frontend/error_trap.h"
#include "transfer/paced_transfer.h"

namespace kovran {

bool isPortName(const Text& line) {
  return std::find(kPortNames.begin(), kPortNames.end(), line) != kPortNames.end();
}

void PromptLoop::run() {
  console_.printLine("*** KOVRAN ***");
  console_.printLine("Enter COMx: to change port");
  for (;;) {
    try {
      iteration();
    } catch (const Failure& failure) {
      trap_.handle(failure);
    } catch (const std::bad_alloc&) {
      trap_.handle(Failure::ordinary(ErrorNumber::OutOfMemory));
    }
  }
}

void PromptLoop::iteration() {
  console_.printText("File to send: ");
  Text line = console_.readLine();
  if (line.empty()) {
    trap_.endProgram();
  }
  if (isPortName(line)) {
    // Kept across iterations; isPortName matches exactly, so any other spelling is sent as a file
    // name.
    currentPort_ = line;
    return;
  }
  transfer_.sendFile(line, currentPort_);
}

}  // namespace kovran
