/*
 * Parses the command line into one Command and runs the function for the alternative it holds,
 * whose result becomes the exit status.
 */
#include <string>
#include <variant>
#include <vector>

#include "common/standard_descriptors.h"
#include "frontend/command_line.h"
#include "frontend/command_run.h"

namespace {

// Inherits the call operator of each lambda, so overload resolution picks the one for the
// alternative std::visit passes.
template <typename... Runs>
struct Dispatch : Runs... {
  using Runs::operator()...;
};
template <typename... Runs>
Dispatch(Runs...) -> Dispatch<Runs...>;

}  // namespace

int main(int argc, char* argv[]) {
  using namespace kovran;
  holdStandardDescriptors();
  // With argc 0 there is no program name to skip, and starting at argv + 1 would pass the end.
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  Command command = parseCommandLine(arguments, explainRequestedByEnvironment());
  return std::visit(Dispatch{
                        [](const RunInteractive& run) { return runInteractive(run); },
                        [](const RunBatch& run) { return runBatchCommand(run); },
                        [](const ShowHelp&) { return showHelp(); },
                        [](const ShowVersion&) { return showVersion(); },
                        [](const ListPorts& run) { return listPorts(run); },
                        [](const UsageError& error) { return showUsageError(error); },
                    },
                    command);
}
