#pragma once

#include "frontend/batch/output_queue.h"

namespace kovran {

// A descriptor written without blocking and without changing how others share it. O_NONBLOCK on
// the descriptor itself would reach every process that shares its open file (a shell's terminal,
// the other end of a pipeline) and stay set if the program were killed; so a terminal or a pipe
// is opened anew through /proc, for a file description of this program's own, a socket (the
// journal) is sent to with MSG_DONTWAIT, and a regular file is written as it is. Where /proc
// cannot reopen it, a write waits for poll to report room first.
class DescriptorSink final : public OutputSink {
 public:
  // patienceMs: the most that every waitForRoom together may wait.
  DescriptorSink(int fd, int patienceMs);
  ~DescriptorSink() override;
  DescriptorSink(const DescriptorSink&) = delete;
  DescriptorSink& operator=(const DescriptorSink&) = delete;

  std::size_t writeSome(std::string_view bytes) override;
  bool waitForRoom() override;

 private:
  enum class Way { OwnDescription, Socket, PollFirst, Plain };

  int writeFd() const { return own_ >= 0 ? own_ : fd_; }
  long putOnce(std::string_view bytes);

  int fd_;
  int own_ = -1;
  Way way_ = Way::Plain;
  int patienceLeftMs_;
};

}  // namespace kovran
