#pragma once

#include <vector>

#include "frontend/command_line.h"

namespace kovran {

// Each command over the real system; every one returns the exit status.
int runInteractive(const RunInteractive& command);
int runBatchCommand(const RunBatch& command);
int showHelp();
int showVersion();
int listPorts(const ListPorts& command);
int showUsageError(const UsageError& error);

// KOVRAN_EXPLAIN=1 asks for the explanations at the prompt.
bool explainRequestedByEnvironment();

}  // namespace kovran
