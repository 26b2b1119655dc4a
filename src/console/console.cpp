#include "console/console.h"

#include <algorithm>
#include <optional>

#include "common/failure.h"
#include "console/key_decoder.h"
#include "console/line_editor.h"
#include "console/line_view.h"
#include "console/print_layout.h"
#include "console/terminal.h"

namespace kovran {

namespace {

constexpr int kDefaultWidth = 80;
// A lone Esc is told from the start of a key's sequence by the pause after it.
constexpr int kEscapeSequenceGapMs = 25;
constexpr char kCarriageReturnLineFeed[] = "\r\n";

CursorShape shapeFor(bool insertMode) {
  return insertMode ? CursorShape::Block : CursorShape::Underline;
}

Text keyText(Key key) {
  switch (key.kind) {
    case Key::Kind::Character:
      // A terminal sends NUL for Ctrl-2, which the PC reports as an extended key.
      return key.code == 0 ? Text{'\0', static_cast<char>(scan::kCtrl2)}
                           : Text(1, static_cast<char>(key.code));
    case Key::Kind::Extended:
      return Text{'\0', static_cast<char>(key.code)};
    case Key::Kind::Unrecognised:
      return {};
  }
  return {};
}

}  // namespace

struct Console::State {
  int width = kDefaultWidth;
  bool inputRedirected = false;
  bool outputRedirected = false;
  int screenColumn = 0;  // the column count of the screen, 0 to W
  int outputColumn = 0;  // bytes on redirected standard output since its last line end
  bool screenUsed = false;
  Text rowText;  // what the console printed on the screen row the cursor is on
  bool cursorHidden = false;
  KeyDecoder decoder;
  RedirectedLineEnds lineEnds;

  // Typing is echoed on the screen unless neither stream is the terminal.
  bool echoes() const { return !(inputRedirected && outputRedirected); }
};

struct Console::TakenKey {
  enum class Status { Key, Nothing, EndOfInput };
  Status status = Status::Nothing;
  Key key;
};

Console::Console(Terminal& terminal, ProgramEnds& ends)
    : terminal_(terminal), ends_(ends), state_(std::make_unique<State>()) {
  state_->inputRedirected = !terminal.inputIsTerminal();
  state_->outputRedirected = !terminal.outputIsTerminal();
}

Console::~Console() = default;

void Console::start() {
  State& s = *state_;
  s.inputRedirected = !terminal_.inputIsTerminal();
  s.outputRedirected = !terminal_.outputIsTerminal();
  int columns = terminal_.columns();
  s.width = columns > 0 ? columns : kDefaultWidth;
  s.screenColumn = s.echoes() ? std::clamp(terminal_.cursorColumn(), 0, s.width - 1) : 0;
  s.outputColumn = 0;
}

void Console::printText(const Text& text) { print(text, false); }

void Console::printLine(const Text& text) { print(text, true); }

void Console::print(const Text& text, bool endLine) {
  State& s = *state_;
  if (s.outputRedirected) {
    PrintLayout layout = layOutPrint(text, s.outputColumn, s.width, false, endLine);
    Text bytes;
    for (const PrintStep& step : layout.steps) {
      bytes.append(step.lineBreak ? std::string_view(kCarriageReturnLineFeed) : step.text);
    }
    terminal_.writeOutput(bytes);
    s.outputColumn = layout.columnAfter;
    return;
  }
  // Whatever a continue may have written over lies before this text: nothing to redraw.
  terminal_.takeContinued();
  PrintLayout layout = layOutPrint(text, s.screenColumn, s.width, true, endLine);
  ScreenUpdate update;
  for (const PrintStep& step : layout.steps) {
    if (step.lineBreak) {
      update.lineBreak();
      s.rowText.clear();
    } else {
      update.text(step.text);
      s.rowText.append(step.text);
    }
  }
  writeScreen(update);
  s.screenColumn = layout.columnAfter;
}

void Console::writeScreen(ScreenUpdate& update) {
  State& s = *state_;
  if (update.empty()) {
    return;
  }
  if (!s.cursorHidden && !update.setsCursor()) {
    update.hideCursorFirst();  // hidden from the first output on
  }
  if (!s.screenUsed) {
    update.defaultAttributesFirst();  // not whatever the terminal was left in before the start
  }
  for (const ScreenOp& op : update.ops()) {
    if (op.kind == ScreenOp::Kind::HideCursor) s.cursorHidden = true;
    if (op.kind == ScreenOp::Kind::ShowCursor) s.cursorHidden = false;
  }
  terminal_.writeScreen(update);
  s.screenUsed = true;
}

Console::TakenKey Console::takeKey(int firstTimeoutMs) {
  KeyDecoder& decoder = state_->decoder;
  int timeout = firstTimeoutMs;
  for (;;) {
    InputByte input = terminal_.takeByte(timeout);
    if (input.status != InputByte::Status::Byte) {
      if (std::optional<Key> key = decoder.timeOut()) {
        return {TakenKey::Status::Key, *key};
      }
      bool ended = input.status == InputByte::Status::EndOfInput;
      return {ended ? TakenKey::Status::EndOfInput : TakenKey::Status::Nothing, {}};
    }
    KeyDecoder::Step step = decoder.feed(input.value);
    if (!step.consumed) {
      terminal_.putBack(input.value);
    }
    if (step.key) {
      return {TakenKey::Status::Key, *step.key};
    }
    timeout = kEscapeSequenceGapMs;
  }
}

// One read of a line: the editor, and its echo when the typing shows on the screen.
class Console::LineRead {
 public:
  explicit LineRead(Console& console) : console_(console), state_(*console.state_) {
    if (state_.echoes() && state_.screenColumn >= state_.width) {
      update_.lineBreak();
      state_.screenColumn = 0;
      state_.rowText.clear();
    }
    rowBefore_ = state_.rowText;
    view_.emplace(state_.width, state_.screenColumn);
    redraw(false);
  }

  Text run() {
    for (;;) {
      std::optional<Key> key = nextKey();
      if (!key) {
        leaveCursorAfterText();
        throw Failure::ordinary(ErrorNumber::InputPastEndOfFile);
      }
      LineEditor::Effect effect = editor_.feed(*key);
      if (effect.outcome == LineEditor::Outcome::Break) {
        leaveCursorAfterText();
        console_.ends_.breakEnd();
      }
      if (effect.outcome == LineEditor::Outcome::Done) {
        endLine();
        return editor_.line();
      }
      redraw(effect.bell);
    }
  }

 private:
  // nullopt when the input has run out.
  std::optional<Key> nextKey() {
    for (;;) {
      if (console_.terminal_.takeContinued() && state_.echoes()) {
        redrawOnAFreshRow();
      }
      if (state_.inputRedirected) {
        InputByte input = console_.terminal_.takeByte(Terminal::kWaitForever);
        if (input.status == InputByte::Status::EndOfInput) return std::nullopt;
        if (input.status != InputByte::Status::Byte) continue;
        if (std::optional<Key> key = state_.lineEnds.keyFor(input.value)) return key;
        continue;
      }
      TakenKey taken = console_.takeKey(Terminal::kWaitForever);
      if (taken.status == TakenKey::Status::EndOfInput) return std::nullopt;
      if (taken.status == TakenKey::Status::Key) return taken.key;
    }
  }

  void redraw(bool bell) {
    if (state_.echoes()) {
      view_->show(editor_.line(), editor_.position(), update_);
      if (bell) update_.bell();
      update_.showCursor(shapeFor(editor_.insertMode()));
    }
    flush();
  }

  // After a stop the screen may hold anything below the prompt: the prompt and the whole line
  // again, on a row of their own.
  void redrawOnAFreshRow() {
    update_.lineBreak();
    update_.text(rowBefore_);
    view_.emplace(state_.width, static_cast<int>(rowBefore_.size()));
    redraw(false);
  }

  void leaveCursorAfterText() {
    if (state_.echoes()) {
      state_.screenColumn = view_->moveToEnd(update_);
      update_.hideCursor();
      state_.rowText = lastRowOf(rowBefore_ + editor_.line(), state_.screenColumn);
    }
    flush();
  }

  static Text lastRowOf(const Text& text, int columns) {
    std::size_t length = std::min(text.size(), static_cast<std::size_t>(columns));
    return text.substr(text.size() - length);
  }

  void endLine() {
    if (state_.echoes()) {
      view_->moveToEnd(update_);
      update_.lineBreak();
      update_.hideCursor();
      state_.screenColumn = 0;
      state_.rowText.clear();
    }
    flush();
    if (state_.outputRedirected) {
      console_.terminal_.writeOutput(editor_.line() + kCarriageReturnLineFeed);
      state_.outputColumn = 0;
    }
  }

  void flush() {
    console_.writeScreen(update_);
    update_ = ScreenUpdate();
  }

  Console& console_;
  State& state_;
  LineEditor editor_;
  std::optional<LineView> view_;
  Text rowBefore_;  // printed on the row before the read began, the prompt as a rule
  ScreenUpdate update_;
};

Text Console::readLine() { return LineRead(*this).run(); }

Text Console::pollKey() {
  State& s = *state_;
  if (s.inputRedirected) {
    InputByte input = terminal_.takeByte(Terminal::kWaitForever);
    if (input.status != InputByte::Status::Byte) {
      ends_.endProgram();
    }
    s.lineEnds.note(input.value);
    return Text(1, static_cast<char>(input.value));
  }
  TakenKey taken = takeKey(0);
  if (taken.status == TakenKey::Status::EndOfInput) {
    // A terminal that has gone away can give no more keys; polling it again would spin.
    ends_.endProgram();
  }
  return taken.status == TakenKey::Status::Key ? keyText(taken.key) : Text();
}

void Console::discardTypeAhead() { terminal_.discardInput(); }

bool Console::inputAndOutputAreConsole() const {
  return !state_->inputRedirected && !state_->outputRedirected;
}

void Console::waitForKey() {
  if (state_->inputRedirected) {
    terminal_.takeByte(Terminal::kWaitForever);
    return;
  }
  while (takeKey(Terminal::kWaitForever).status == TakenKey::Status::Nothing) {
  }
}

void Console::finish() {
  terminal_.giveBack();
  state_->cursorHidden = false;
}

WaitHandle Console::keyboardWaitHandle() const { return terminal_.keyboardWaitHandle(); }

bool Console::keyPollWaits() const { return state_->inputRedirected; }

}  // namespace kovran
