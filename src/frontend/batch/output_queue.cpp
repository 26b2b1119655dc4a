#include "frontend/batch/output_queue.h"

namespace kovran {

namespace {

// What a reader that never comes back may cost in memory; lines past it are lost.
constexpr std::size_t kMostKeptBytes = 1 << 20;

}  // namespace

bool OutputQueue::offer(const Text& bytes) {
  if (!pushPending()) return false;
  std::size_t taken = sink_.writeSome(bytes);
  if (taken == 0) return false;
  pending_.assign(bytes, taken);
  return true;
}

void OutputQueue::keep(const Text& bytes) {
  if (pending_.size() + bytes.size() <= kMostKeptBytes) pending_ += bytes;
  pushPending();
}

void OutputQueue::flush() {
  while (!pushPending()) {
    if (!sink_.waitForRoom()) return;
  }
}

// True once nothing is left over.
bool OutputQueue::pushPending() {
  while (!pending_.empty()) {
    std::size_t taken = sink_.writeSome(pending_);
    if (taken == 0) return false;
    pending_.erase(0, taken);
  }
  return true;
}

}  // namespace kovran
