#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace kovran::e2e {

struct RedirectedOptions {
  std::vector<std::string> args;
  Environment environment;
  std::string input;                   // all of stdin; it ends after these bytes
  std::optional<std::string> inputFile;  // stdin read from this file instead of a pipe
  std::chrono::milliseconds timeout = kDefaultTimeout;
  std::string workingDirectory;  // empty: the test's own
  // The program starts with descriptors 0 to 2 closed; output and errors then stay empty.
  bool standardStreamsClosed = false;
};

struct RedirectedResult {
  std::string output;  // stdout, byte for byte
  std::string errors;  // stderr
  std::optional<ExitStatus> status;  // none: still running at the timeout (then killed)
};

// Runs a program with stdin, stdout and stderr redirected (or closed) and no controlling
// terminal.
RedirectedResult runRedirected(const std::string& program, const RedirectedOptions& options = {});

}  // namespace kovran::e2e
