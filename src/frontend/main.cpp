#include "common/wait.h"
#include "console/posix_terminal.h"
#include "frontend/program.h"
#include "serial/posix_serial_port.h"
#include "transfer/posix_file_system.h"

int main() {
  kovran::SignalGuard signals;
  kovran::PosixTerminal terminal;
  kovran::PosixSerialPorts ports;
  kovran::PosixFileSystem files;
  kovran::PollWaiter waiter;
  return kovran::runProgram(terminal, ports, files, waiter);
}
