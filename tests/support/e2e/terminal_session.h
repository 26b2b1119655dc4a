#pragma once

#include <termios.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"

struct VTerm;
struct VTermScreen;

namespace kovran::e2e {

// Bytes a terminal sends for the keys the tests type.
namespace keys {
inline constexpr std::string_view kEnter = "\r";
inline constexpr std::string_view kEsc = "\x1b";
inline constexpr std::string_view kBackspace = "\x7f";
inline constexpr std::string_view kCtrlC = "\x03";
inline constexpr std::string_view kCtrlU = "\x15";
inline constexpr std::string_view kUp = "\x1b[A";
inline constexpr std::string_view kDown = "\x1b[B";
inline constexpr std::string_view kRight = "\x1b[C";
inline constexpr std::string_view kLeft = "\x1b[D";
inline constexpr std::string_view kHome = "\x1b[H";
inline constexpr std::string_view kEnd = "\x1b[F";
inline constexpr std::string_view kInsert = "\x1b[2~";
inline constexpr std::string_view kDelete = "\x1b[3~";
}  // namespace keys

struct SessionOptions {
  std::vector<std::string> args;
  Environment environment;
  int rows = 24;
  int columns = 80;
  bool answerCursorQuery = true;  // false: the terminal stays silent, as a dumb one would
  std::chrono::milliseconds answerDelay{0};  // answers sent this late, as over a slow link
  bool stdinPiped = false;        // stdin a pipe fed by type(); the pty stays the controlling tty
  bool stdoutPiped = false;       // stdout a pipe, read into capturedOutput()
  std::chrono::milliseconds timeout = kDefaultTimeout;
  std::string workingDirectory;  // empty: the test's own
  // Drawn by the terminal before the program starts, as a shell's printf would leave it.
  std::string drawnBefore;
  // Started as a shell's foreground job: in a process group of its own under a session
  // leader that waits for it, so that stops are real stops.
  bool asForegroundJob = false;
};

// The pen the terminal draws new text with, or a cell's look.
struct TextLook {
  bool bold = false;
  bool reverse = false;
  bool underline = false;
  bool defaultForeground = true;
  bool defaultBackground = true;
  bool isDefault() const {
    return !bold && !reverse && !underline && defaultForeground && defaultBackground;
  }
};

enum class CursorShape { Block, Underline, Bar, Unknown };

struct CursorPosition {
  int row = 0;  // from 0
  int column = 0;
  bool operator==(const CursorPosition&) const = default;
};

// The termios fields a program is expected to give back as it found them.
bool sameSettings(const termios& a, const termios& b);

// A program running under a new pseudo-terminal, its output drawn by libvterm.
// Waits are event driven and end at the session's timeout; a false result means the awaited
// thing did not happen (timeout, or the program ended without it).
class TerminalSession {
 public:
  TerminalSession(std::string program, SessionOptions options = {});
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Keys go to the pty, or to the stdin pipe when stdin is piped.
  void type(std::string_view keys);
  // Keys that go to the pty whatever stdin is.
  void typeOnTerminal(std::string_view keys);
  // Bytes written to the terminal by another program, as a shell prints while a job is stopped.
  void writeAsAnotherProgram(std::string_view bytes);
  // Ends a piped stdin.
  void closeInput();
  // The terminal goes away, as when its window is closed; nothing more is drawn after it.
  void hangUp();
  // The window resized: the kernel tells the program by SIGWINCH. Rows are cut, not rewrapped.
  void resize(int rows, int columns);

  bool waitForText(std::string_view text);
  bool waitFor(const std::function<bool()>& condition);
  bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout);
  // Takes in what has arrived so far, without waiting.
  void update();
  std::optional<ExitStatus> waitForExit();
  bool running();

  std::string row(int index) const;  // UTF-8, trailing blanks dropped
  std::vector<std::string> rows() const;
  std::string screenText() const;  // rows joined with "\n", trailing empty rows dropped
  CursorPosition cursor() const;
  bool cursorVisible() const { return cursorVisible_; }
  CursorShape cursorShape() const { return cursorShape_; }
  bool cursorBlinking() const { return cursorBlink_; }
  int bells() const { return bells_; }
  int repliesSent() const { return replies_; }  // terminal answers, such as cursor reports
  int cursorQueriesSeen() const;
  // The last cursor-shape sequence (ESC [ n SP q) written to the terminal; empty if none.
  std::string lastCursorShapeSequence() const;
  TextLook pen() const;
  TextLook lookAt(int row, int column) const;
  // The program itself, also when it runs as a foreground job.
  void signalProgram(int signal);
  // As a foreground job: waits until the program's group has the terminal.
  bool waitForForegroundJob();

  const std::string& rawOutput() const { return raw_; }         // bytes written to the pty
  const std::string& capturedOutput() const { return stdout_; }  // stdout bytes when piped
  const termios& settingsAtStart() const { return startSettings_; }
  // The pty's settings now; still readable after the program ended.
  termios settingsNow() const;
  pid_t pid() const { return child_->pid(); }

 private:
  struct Callbacks;

  void startVterm();
  bool pump(std::chrono::steady_clock::time_point deadline);
  void drainAll();
  bool readTerminal();
  bool readCapturedStdout();
  void answer(const char* bytes, std::size_t length);
  void sendDueAnswers();

  SessionOptions options_;
  int master_ = -1;
  int heldSlave_ = -1;
  int stdinWrite_ = -1;
  int stdoutRead_ = -1;
  termios startSettings_{};
  std::unique_ptr<ChildProcess> child_;
  VTerm* vterm_ = nullptr;
  VTermScreen* screen_ = nullptr;
  std::string raw_;
  std::string stdout_;
  bool cursorVisible_ = true;
  bool cursorBlink_ = true;
  CursorShape cursorShape_ = CursorShape::Block;
  int bells_ = 0;
  int replies_ = 0;
  struct LateAnswer {
    std::chrono::steady_clock::time_point due;
    std::string bytes;
  };
  std::vector<LateAnswer> lateAnswers_;
};

}  // namespace kovran::e2e
