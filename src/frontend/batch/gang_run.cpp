#include "frontend/batch/gang_run.h"

#include <pthread.h>

#include <exception>
#include <memory>

#include "common/error_text.h"
#include "frontend/batch/gang_board.h"
#include "serial/clock.h"

namespace kovran {

namespace {

// A port's run needs little stack; 256 ports at the default 8 MiB would reserve gigabytes of
// address space. Sanitizers make every frame several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kPortStackBytes = 2u << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t kPortStackBytes = 2u << 20;
#else
constexpr std::size_t kPortStackBytes = 256u << 10;
#endif
#else
constexpr std::size_t kPortStackBytes = 256u << 10;
#endif

constexpr int kPortFailedStatus = static_cast<int>(BatchStatus::PortFailed);

// A thread of a small stack, joined when dropped; one that could not start holds its cause.
class PortThread {
 public:
  explicit PortThread(std::function<void()> body) : body_(std::move(body)) {
    pthread_attr_t attributes;
    error_ = pthread_attr_init(&attributes);
    if (error_ != 0) return;
    error_ = pthread_attr_setstacksize(&attributes, kPortStackBytes);
    if (error_ == 0) error_ = pthread_create(&thread_, &attributes, &PortThread::run, this);
    pthread_attr_destroy(&attributes);
  }
  ~PortThread() {
    if (error_ == 0) pthread_join(thread_, nullptr);
  }
  PortThread(const PortThread&) = delete;
  PortThread& operator=(const PortThread&) = delete;

  // 0 when it runs, else the errno value of its start.
  int error() const { return error_; }

 private:
  // An exception out of a thread would end the whole run; the body's own result stands.
  static void* run(void* self) {
    try {
      static_cast<PortThread*>(self)->body_();
    } catch (const std::exception&) {
    }
    return nullptr;
  }

  std::function<void()> body_;
  pthread_t thread_{};
  int error_ = 0;
};

// Said on the port's row when there is memory left to say it; the status holds either way.
PortOutcome failedPort(ReportStream& report, const Text& label, const Text& why) {
  PortOutcome outcome{kPortFailedStatus, {}, 0, {}};
  try {
    outcome.cause = label + ": " + why;
    report.writeDiagnostic(outcome.cause);
  } catch (const std::exception&) {
  }
  return outcome;
}

// Whatever a port meets, it ends that port alone: a thread its network lookup could not start,
// memory it could not get.
PortOutcome outcomeOf(const PortRun& run, std::size_t port, const Text& label,
                      ReportStream& report) {
  try {
    return run(port, report);
  } catch (const std::exception& failure) {
    return failedPort(report, label, failure.what());
  }
}

}  // namespace

std::vector<PortResult> runGang(const std::vector<Text>& labels, BoardOutput& output,
                                Clock& clock, const PortRun& run) {
  GangBoard board(output, labels);
  std::vector<PortResult> results(labels.size());
  {
    std::vector<std::unique_ptr<PortThread>> threads;
    threads.reserve(labels.size());
    for (std::size_t port = 0; port < labels.size(); ++port) {
      PortResult& result = results[port];
      result.label = labels[port];
      threads.push_back(std::make_unique<PortThread>([&, port] {
        std::int64_t startMs = clock.nowMs();
        result.outcome = outcomeOf(run, port, result.label, board.stream(port));
        result.elapsedMs = clock.nowMs() - startMs;
        board.portEnded(port, result.outcome.status != 0);
      }));
      if (int error = threads.back()->error()) {
        result.outcome = failedPort(board.stream(port), labels[port],
                                    "the port's thread could not be started: " + errorText(error));
        board.portEnded(port, true);
      }
    }
  }  // every thread joined
  board.writeBelow(gangSummary(results, board.columns()));
  return results;
}

}  // namespace kovran
