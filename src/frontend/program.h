#pragma once

namespace kovran {

class FileSystem;
class SerialPorts;
class Terminal;
class Waiter;

// Assembles the program over its platform layers and runs it to one of its ends.
// Always returns the exit code 0.
int runProgram(Terminal& terminal, SerialPorts& ports, FileSystem& files, Waiter& waiter);

}  // namespace kovran
