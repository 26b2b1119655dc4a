#include "frontend/program.h"

#include <exception>

#include "common/close_all.h"
#include "common/program_end.h"
#include "common/wait.h"
#include "console/console.h"
#include "frontend/error_trap.h"
#include "frontend/prompt_loop.h"
#include "serial/serial_channel.h"
#include "transfer/paced_transfer.h"
#include "transfer/word_byte_source.h"

namespace kovran {

int runProgram(Terminal& terminal, SerialPorts& ports, FileSystem& files, Waiter& waiter) {
  SerialChannel channel(ports);
  WordByteSource source(files, channel);
  CloseAll closeAll(source, channel);
  ErrorTrap trap(closeAll);
  Console console(terminal, trap);
  trap.useConsole(console);
  PacedTransfer transfer(console, trap, source, channel, closeAll, waiter);
  PromptLoop loop(console, trap, transfer);
  try {
    try {
      console.start();
      loop.run();
    } catch (const Failure& failure) {
      trap.handle(failure);  // outside an iteration no stage is set: the fatal path
    } catch (const std::exception& fault) {
      trap.handle(Failure::fatal(fault.what()));
    }
  } catch (const ProgramEnd& end) {
    trap.finish(end);
  }
  return 0;
}

}  // namespace kovran
