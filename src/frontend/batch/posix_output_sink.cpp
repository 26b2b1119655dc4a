#include "frontend/batch/posix_output_sink.h"

#include <poll.h>

#include <chrono>

#include "common/program_end.h"
#include "common/wait.h"

namespace kovran {

namespace {

std::int64_t steadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

bool DescriptorSink::waitForRoom() {
  if (patienceLeftMs_ <= 0) return false;
  std::int64_t startMs = steadyMs();
  const WaitHandle room[] = {{output_.roomDescriptor(), POLLOUT}};
  bool ready = false;
  try {
    ready = waitUntilReady(room, patienceLeftMs_);
  } catch (const ProgramEnd&) {
    // An ending signal ends the run now, whatever is left unwritten.
    patienceLeftMs_ = 0;
    return false;
  }
  patienceLeftMs_ -= static_cast<int>(steadyMs() - startMs);
  return ready;
}

}  // namespace kovran
