#pragma once

namespace kovran {

// Something close all gives back: closing never fails and does nothing when not open.
class Closable {
 public:
  virtual void close() noexcept = 0;

 protected:
  ~Closable() = default;
};

// Closes the transfer's file, then its serial channel, whichever are open.
class CloseAll {
 public:
  CloseAll(Closable& file, Closable& channel) : file_(file), channel_(channel) {}
  void operator()() noexcept {
    file_.close();
    channel_.close();
  }

 private:
  Closable& file_;
  Closable& channel_;
};

}  // namespace kovran
