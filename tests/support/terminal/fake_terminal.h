#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <utility>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "console/terminal.h"

namespace kovran {

// A terminal for tests: scripted input, and a model of the screen the console draws on.
//   FakeTerminal fake;              // 80 columns, cursor in column 0, nothing redirected
//   fake.typeIn("abc\r");
//   fake.endInput();                // afterwards the input reports its end
//   fake.screenRows()[0] == "abc"; fake.stdoutBytes(); fake.bells();
// Waiting for a byte that was never scripted (and with no end of input) throws
// std::logic_error, so that a test fails instead of hanging.
class FakeTerminal final : public Terminal {
 public:
  struct Position {
    int row = 0;
    int column = 0;
    friend bool operator==(const Position&, const Position&) = default;
  };

  explicit FakeTerminal(int columns = 80) { setColumns(columns); }

  // Set-up, before the console starts. 0 reports the width as unknown; the screen has 80.
  void setColumns(int columns) {
    reportedColumns_ = columns;
    columns_ = columns > 0 ? columns : 80;
  }
  void setCursorColumn(int column);  // what the cursor query answers, and where drawing starts
  void redirectInput(bool redirected = true) { inputRedirected_ = redirected; }
  void redirectOutput(bool redirected = true) { outputRedirected_ = redirected; }
  void setKeyboardWaitHandle(WaitHandle handle) { waitHandle_ = handle; }

  // Input.
  void typeIn(std::string_view bytes);
  // A gap in the typing longer than the console waits for the rest of a key's sequence.
  void pause();
  void endInput() { ended_ = true; }
  // Called whenever the console asks for a byte and none is scripted; may type or end input.
  void whenInputRunsDry(std::function<void(FakeTerminal&)> hook) { dryHook_ = std::move(hook); }
  std::size_t bytesNotTaken() const;
  // A stop and continue, with `drawnMeanwhile` put on the screen as a shell would ("\r", "\n"
  // and text); a wait for a key then ends early once, as the real one does.
  void stopAndContinue(std::string_view drawnMeanwhile);

  // What the console wrote to the screen.
  // Text, line breaks ("\r\n") and bells ("\a") in the order written; cursor moves left out.
  const Text& screenBytes() const { return transcript_; }
  // Every row the screen has shown so far, trailing blanks dropped.
  std::vector<Text> screenRows() const;
  Position cursor() const { return {row_, std::min(column_, columns_ - 1)}; }
  // After a row's last cell is written the cursor waits on it; the next character wraps.
  bool cursorWaitsAtRowEnd() const { return rowFull_; }
  bool cursorVisible() const { return cursorVisible_; }
  CursorShape cursorShape() const { return cursorShape_; }
  bool givenBack() const { return givenBack_; }
  // Whether the default attributes were set before the first character was drawn.
  bool defaultAttributesBeforeText() const { return defaultAttributesBeforeText_; }
  int bells() const { return bells_; }
  int screenWrites() const { return screenWrites_; }
  int discards() const { return discards_; }

  // What the console wrote to redirected standard output.
  const Text& stdoutBytes() const { return stdout_; }

  // Terminal
  bool inputIsTerminal() const override { return !inputRedirected_; }
  bool outputIsTerminal() const override { return !outputRedirected_; }
  int columns() const override { return reportedColumns_; }
  int cursorColumn() override { return startColumn_; }
  InputByte takeByte(int timeoutMs) override;
  void putBack(std::uint8_t byte) override { input_.push_front({false, byte}); }
  void discardInput() override;
  WaitHandle keyboardWaitHandle() const override { return waitHandle_; }
  bool takeContinued() override { return std::exchange(continued_, false); }
  void writeScreen(const ScreenUpdate& update) override;
  void writeOutput(std::string_view bytes) override { stdout_.append(bytes); }
  void giveBack() override {
    givenBack_ = true;
    cursorVisible_ = true;
  }

 private:
  struct Typed {
    bool pause;
    std::uint8_t byte;
  };
  void apply(const ScreenOp& op);
  void put(char byte);
  void ensureRow();

  int reportedColumns_ = 80;
  int columns_ = 80;
  int startColumn_ = 0;
  bool inputRedirected_ = false;
  bool outputRedirected_ = false;
  WaitHandle waitHandle_{};
  std::deque<Typed> input_;
  bool ended_ = false;
  bool continued_ = false;
  bool continueWakes_ = false;
  std::function<void(FakeTerminal&)> dryHook_;

  std::vector<Text> rows_;
  int row_ = 0;
  int column_ = 0;
  bool rowFull_ = false;
  bool cursorVisible_ = true;
  CursorShape cursorShape_ = CursorShape::Underline;
  bool givenBack_ = false;
  bool defaultAttributesSet_ = false;
  bool defaultAttributesBeforeText_ = false;
  bool textDrawn_ = false;
  int bells_ = 0;
  int screenWrites_ = 0;
  int discards_ = 0;
  Text transcript_;
  Text stdout_;
};

}  // namespace kovran
