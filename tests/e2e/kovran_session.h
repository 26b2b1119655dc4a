#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "redirected_run.h"
#include "serial_line.h"
#include "terminal_session.h"

namespace kovran::e2e {

inline const std::string kKovran = std::string(KOVRAN_BINARY_DIR) + "/kovran";
inline const std::string kPrompt = "File to send: ";

// build/kovran under a terminal of the given width, COM1 wired to `com1` when given.
inline SessionOptions kovranOptions(int columns = 80, const std::string& com1 = "") {
  SessionOptions options;
  options.columns = columns;
  options.environment = {{"KOVRAN_COM1", com1.empty() ? std::nullopt : std::optional(com1)},
                         {"KOVRAN_COM2", std::nullopt},
                         {"KOVRAN_COM3", std::nullopt},
                         {"KOVRAN_COM4", std::nullopt}};
  return options;
}

inline int promptsShown(const TerminalSession& session) {
  int count = 0;
  for (const std::string& row : session.rows()) {
    count += row.rfind("File to send:", 0) == 0 ? 1 : 0;
  }
  return count;
}

// Waits for the n-th prompt of the run to appear on the screen.
inline bool waitForPrompt(TerminalSession& session, int n) {
  return session.waitFor([&] { return promptsShown(session) >= n; });
}

// The key wait drops keys typed during its pause, so a key goes in until one is taken.
inline std::optional<ExitStatus> pressKeysUntilExit(TerminalSession& session) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    session.type("k");
    if (session.waitFor([&] { return !session.running(); }, std::chrono::milliseconds(200))) {
      return session.waitForExit();
    }
  }
  return std::nullopt;
}

// Ends the program with an empty line and checks that it left the terminal as it found it.
inline void endWithEmptyLine(TerminalSession& session) {
  session.type(keys::kEnter);
  auto status = session.waitForExit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->cleanExit());
  EXPECT_TRUE(sameSettings(session.settingsAtStart(), session.settingsNow()));
  EXPECT_TRUE(session.cursorVisible());
}

}  // namespace kovran::e2e
