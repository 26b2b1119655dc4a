#include "frontend/batch/posix_output_sink.h"

#include <poll.h>

#include "common/program_end.h"
#include "common/wait.h"
#include "serial/clock.h"

namespace kovran {

bool DescriptorSink::waitForRoom() {
  if (patienceLeftMs_ <= 0) return false;
  SteadyClock clock;
  std::int64_t startMs = clock.nowMs();
  const WaitHandle room[] = {{output_.roomDescriptor(), POLLOUT}};
  bool ready = false;
  try {
    ready = waitUntilReady(room, patienceLeftMs_);
  } catch (const ProgramEnd&) {
    // An ending signal ends the run now, whatever is left unwritten.
    patienceLeftMs_ = 0;
    return false;
  }
  patienceLeftMs_ -= static_cast<int>(clock.nowMs() - startMs);
  return ready;
}

}  // namespace kovran
