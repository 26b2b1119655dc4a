#include "frontend/batch/gang_run.h"

#include <thread>

#include "frontend/batch/gang_board.h"
#include "serial/clock.h"

namespace kovran {

std::vector<PortResult> runGang(const std::vector<Text>& labels, BoardOutput& output,
                                Clock& clock, const PortRun& run) {
  GangBoard board(output, labels);
  std::vector<PortResult> results(labels.size());
  {
    std::vector<std::jthread> threads;
    threads.reserve(labels.size());
    for (std::size_t port = 0; port < labels.size(); ++port) {
      threads.emplace_back([&, port] {
        PortResult& result = results[port];
        result.label = labels[port];
        std::int64_t startMs = clock.nowMs();
        result.outcome = run(port, board.stream(port));
        result.elapsedMs = clock.nowMs() - startMs;
        board.portEnded(port, result.outcome.status != 0);
      });
    }
  }  // every thread joined
  board.writeBelow(gangSummary(results, board.columns()));
  return results;
}

}  // namespace kovran
