/*
 * Sends the plan's files one after another over one port and turns whatever ends the run into an
 * exit status. runBatch makes a single BatchSender, so the channel, the view and the transfer last
 * from file to file, and has it send each path in turn. send refuses what is not a regular file,
 * then hands the path to the transfer. A failure, a timeout or a signal arrives as an exception,
 * and its handler closes everything, writes the cause and picks the status.
 */
#include "frontend/batch_run.h"

#include <cerrno>
#include <csignal>

#include "common/close_all.h"
#include "common/failure_stage.h"
#include "common/program_end.h"
#include "common/wait.h"
#include "frontend/batch_platform.h"
#include "frontend/batch_view.h"
#include "frontend/explanation.h"
#include "serial/serial_channel.h"
#include "transfer/file_failures.h"
#include "transfer/paced_transfer.h"
#include "transfer/word_byte_source.h"

namespace kovran {

namespace {

// Shells report a program that a signal ended as 128 plus the signal's number: SIGINT, 2, gives
// 130 and SIGTERM, 15, gives 143.
constexpr int kSignalStatusBase = 128;

// A batch run has no prompt and so no handler stages.
class NoStages final : public StageKeeper {
 public:
  void enterStage(FailureStage) override {}
};

// Only regular files are sent: a directory, a FIFO or a device would end in an empty or
// endless transfer instead of a clear refusal. ESPIPE stands for "not a regular file".
std::optional<Failure> refusalOf(FileSystem& files, const Text& path) {
  OpenResult opened = files.openReadOnly(path);
  if (opened.error != FileError::None) {
    return fileFailure(openFailureNumber(opened.error, OpenPurpose::Transfer), path,
                       SourceLocation::current(), opened.systemError);
  }
  FileKind kind = files.describe(opened.handle).kind;
  // The handle serves only to ask the kind, so it is closed before either return; the transfer is
  // given the path, not this handle.
  files.close(opened.handle);
  if (kind == FileKind::RegularFile) return std::nullopt;
  int why = kind == FileKind::Directory ? EISDIR : ESPIPE;
  return fileFailure(ErrorNumber::PathFileAccessError, path, SourceLocation::current(), why);
}

Text signalName(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(signal);
  }
}

// Members are built in the order declared, whatever the initializer list says, and later ones take
// references to earlier ones. Moving transfer_ above channel_, source_ or view_ would hand it
// objects not yet built.
class BatchSender {
 public:
  BatchSender(const BatchPlan& plan, BatchPlatform& platform)
      : plan_(plan),
        platform_(platform),
        channel_(platform.ports),
        source_(platform.files, channel_),
        closeAll_(source_, channel_),
        view_(platform.report, platform.clock, platform.alarm, plan.timeoutSeconds),
        transfer_(view_, stages_, source_, channel_, closeAll_, platform.waiter),
        explainer_(platform.facts) {}

  int send(const Text& path) {
    try {
      if (std::optional<Failure> refusal = refusalOf(platform_.files, path)) {
        // sendPath does not run for a refused file, so the view is told of it here; contextNow
        // takes the file name from the view's record.
        view_.attempting(path, plan_.port);
        return fail(*refusal);
      }
      transfer_.sendPath(path, plan_.port);
      return static_cast<int>(BatchStatus::AllSent);
    } catch (const Failure& failure) {
      return fail(failure);
    } catch (const RequestTimedOut&) {
      return timedOut();
    } catch (const ProgramEnd&) {
      return endedBySignal();
    }
  }

 private:
  int fail(const Failure& failure) {
    // Gathered before closeAll_, because lineHungUp asks the channel for its state and closing may
    // change the answer.
    ExplainContext context = contextNow();
    Text cause = explainer_.explain(failure, context);
    closeAll_();
    report(cause);
    // A file's failure counts as one even while the port is open; only for other subjects does
    // portOpened choose between the two port statuses.
    if (failure.detail().subject == FailureSubject::File) {
      return static_cast<int>(BatchStatus::FileFailed);
    }
    return static_cast<int>(view_.portOpened() ? BatchStatus::LineFailed
                                               : BatchStatus::PortFailed);
  }

  int timedOut() {
    closeAll_();
    // Read without a check: RequestTimedOut may only reach here when the plan sets a timeout.
    int seconds = *plan_.timeoutSeconds;
    report(plan_.portLabel + ": no request came for " + std::to_string(seconds) +
           (seconds == 1 ? " second" : " seconds") + " after " +
           std::to_string(view_.record().bytesSent) + " bytes");
    return static_cast<int>(BatchStatus::NoRequest);
  }

  int endedBySignal() {
    closeAll_();
    int signal = terminationSignalNumber();
    report("stopped by " + signalName(signal) + " after " +
           std::to_string(view_.record().bytesSent) + " bytes");
    return kSignalStatusBase + signal;
  }

  ExplainContext contextNow() {
    ExplainContext context;
    context.portLabel = plan_.portLabel;
    context.devicePath = plan_.devicePath;
    context.fileName = view_.record().fileName;
    context.bytesSent = view_.record().bytesSent;
    context.hungUp = channel_.lineHungUp();
    return context;
  }

  void report(const Text& cause) {
    view_.finishFile();
    platform_.report.writeLine(cause);
  }

  const BatchPlan& plan_;
  BatchPlatform& platform_;
  NoStages stages_;
  SerialChannel channel_;
  WordByteSource source_;
  CloseAll closeAll_;
  BatchView view_;
  PacedTransfer transfer_;
  FailureExplainer explainer_;
};

}  // namespace

int runBatch(const BatchPlan& plan, BatchPlatform& platform) {
  BatchSender sender(plan, platform);
  for (const Text& path : plan.files) {
    int status = sender.send(path);
    // The first file that fails ends the run, and those after it are not tried. An empty list
    // counts as all sent.
    if (status != static_cast<int>(BatchStatus::AllSent)) return status;
  }
  return static_cast<int>(BatchStatus::AllSent);
}

}  // namespace kovran
