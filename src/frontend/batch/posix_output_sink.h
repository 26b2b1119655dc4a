#pragma once

#include "common/output_descriptor.h"
#include "frontend/batch/output_queue.h"

namespace kovran {

// A descriptor written without blocking, through its non-blocking twin, so that the open file
// the shell and the rest of a pipeline share keeps its flags; the waits for room share one
// bounded patience and end at an ending signal.
class DescriptorSink final : public OutputSink {
 public:
  // patienceMs: the most that every waitForRoom together may wait.
  DescriptorSink(int fd, int patienceMs) : output_(fd), patienceLeftMs_(patienceMs) {}

  std::size_t writeSome(std::string_view bytes) override { return output_.writeNow(bytes); }
  bool waitForRoom() override;

 private:
  OutputDescriptor output_;
  int patienceLeftMs_;
};

}  // namespace kovran
