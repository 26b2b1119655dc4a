#pragma once

namespace kovran {

class DeviceFacts;
class FileSystem;
class SerialPorts;
class Terminal;
class Waiter;

// Assembles the program over its platform layers and runs it to one of its ends.
// With explainFrom, each handled failure's message is followed by its cause.
// Always returns the exit code 0.
int runProgram(Terminal& terminal, SerialPorts& ports, FileSystem& files, Waiter& waiter,
               DeviceFacts* explainFrom = nullptr);

}  // namespace kovran
