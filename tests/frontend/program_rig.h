#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/wait.h"
#include "frontend/program.h"
#include "support/files/fake_file_system.h"
#include "support/serial/fake_serial_port.h"
#include "support/terminal/fake_terminal.h"

namespace kovran {

// The transfer's sleep: runs the next scripted step, or asks the device to act; throws when
// nothing can happen any more, so that a test fails instead of hanging.
class ScriptedWaiter final : public Waiter {
 public:
  std::deque<std::function<void()>> steps;
  std::function<bool()> whenIdle;  // false: the device has nothing more to do
  int waits = 0;

  ReadyHandles waitForAny(std::span<const WaitHandle>) override {
    ++waits;
    if (!steps.empty()) {
      auto step = std::move(steps.front());
      steps.pop_front();
      step();
      return kAllMayBeReady;
    }
    if (whenIdle && whenIdle()) {
      return kAllMayBeReady;
    }
    throw std::logic_error("the program sleeps on a line and keyboard that stay quiet");
  }
};

inline std::size_t occurrences(const Text& haystack, const Text& needle) {
  std::size_t count = 0;
  for (auto at = haystack.find(needle); at != Text::npos; at = haystack.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// The whole program over fakes: a terminal, four serial lines, a file tree.
struct ProgramRig {
  FakeTerminal terminal;
  FakeSerialPorts ports;
  FakeFileSystem files;
  ScriptedWaiter waiter;
  std::deque<Text> answers;  // one typed line for each prompt, in order
  std::function<void(std::size_t prompt)> atPrompt;  // runs as the n-th prompt (from 1) is answered

  ProgramRig() {
    terminal.whenInputRunsDry([this](FakeTerminal& t) { typeAnswerAtPrompt(t); });
  }

  FakeLine& line(int index = 0) { return ports.line(index); }
  const Text& shown() const {
    return terminal.outputIsTerminal() ? terminal.screenBytes() : terminal.stdoutBytes();
  }

  // Whenever the line falls quiet the device asks again, `burst` requests at a time, until it
  // has sent `requests` of them.
  void deviceRequests(std::size_t requests, int port = 0, std::size_t burst = 1) {
    waiter.whenIdle = [this, requests, port, burst, asked = std::size_t{0}]() mutable {
      if (asked == requests) return false;
      std::size_t now = std::min(burst, requests - asked);
      asked += now;
      line(port).arrive(Text(now, '!'));
      return true;
    };
  }

  int run() { return runProgram(terminal, ports, files, waiter); }

 private:
  std::size_t answered_ = 0;

  // A line is typed only once its prompt is on show, so keys typed for a prompt never reach
  // a key poll of the transfer before it.
  void typeAnswerAtPrompt(FakeTerminal& t) {
    if (!answers.empty() && occurrences(shown(), "File to send: ") > answered_) {
      ++answered_;
      if (atPrompt) atPrompt(answered_);
      t.typeIn(answers.front());
      answers.pop_front();
    }
  }
};

}  // namespace kovran
