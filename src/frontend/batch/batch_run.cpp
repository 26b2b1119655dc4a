#include "frontend/batch/batch_run.h"

#include <cerrno>
#include <csignal>

#include "common/close_all.h"
#include "common/failure_stage.h"
#include "common/program_end.h"
#include "common/wait.h"
#include "frontend/batch/batch_platform.h"
#include "frontend/batch/batch_view.h"
#include "frontend/batch/pace_meter.h"
#include "frontend/batch/sent_digest.h"
#include "frontend/explanation.h"
#include "serial/serial_channel.h"
#include "transfer/file_failures.h"
#include "transfer/paced_transfer.h"
#include "transfer/word_byte_source.h"

namespace kovran {

namespace {

// A batch run has no prompt and so no handler stages.
class NoStages final : public StageKeeper {
 public:
  void enterStage(FailureStage) override {}
};

// Only regular files are sent: a directory, a FIFO or a device would end in an empty or
// endless transfer instead of a clear refusal. ESPIPE stands for "not a regular file".
std::optional<Failure> refusalOf(FileSystem& files, const Text& path, FileFacts& facts) {
  OpenResult opened = files.openReadOnly(path);
  if (opened.error != FileError::None) {
    return fileFailure(openFailureNumber(opened.error, OpenPurpose::Transfer), path,
                       SourceLocation::current(), opened.systemError);
  }
  facts = files.describe(opened.handle);
  FileKind kind = facts.kind;
  files.close(opened.handle);
  if (kind == FileKind::RegularFile) return std::nullopt;
  int why = kind == FileKind::Directory ? EISDIR : ESPIPE;
  return fileFailure(ErrorNumber::PathFileAccessError, path, SourceLocation::current(), why);
}

// Closes nothing: in a batch run the port stays open from file to file.
class StaysOpen final : public Closable {
 public:
  void close() noexcept override {}
};

class BatchSender {
 public:
  BatchSender(const BatchPlan& plan, BatchPlatform& platform)
      : plan_(plan),
        platform_(platform),
        channel_(platform.ports),
        source_(platform.files, channel_),
        closeAll_(source_, channel_),
        closeFile_(source_, staysOpen_),
        view_(platform.report, platform.clock, platform.alarm, platform.continues,
              plan.timeoutSeconds),
        meteredView_(view_, pace_, platform.clock),
        transfer_(meteredView_, stages_, source_, channel_, closeFile_, platform.waiter),
        explainer_(platform.facts) {
    view_.measureLineBacklogBy([this] {
      return channel_.transmitBufferFull() ? channel_.queuedLineTimeMs() : 0;
    });
  }

  PortOutcome sendAll() {
    outcome_.status = sendEach();
    outcome_.pace = pace_.summary();
    // Once the port is done with, so that no request waits for it.
    for (std::size_t i = 0; i < outcome_.sent.size(); ++i) {
      SentFile& file = outcome_.sent[i];
      file.sha256 = digestOfSent(platform_.files, file.name, file.bytesSent, versions_[i]);
    }
    return outcome_;
  }

 private:
  int sendEach() {
    for (const Text& path : plan_.files) {
      int status = send(path);
      if (attempted_) noteSent(path);
      attempted_ = false;
      if (status != static_cast<int>(BatchStatus::AllSent)) return status;
      outcome_.filesSent.push_back(path);
    }
    return closeAtEnd();
  }

  void noteSent(const Text& path) {
    std::uint64_t bytes = view_.record().bytesSent;
    outcome_.bytesSent += bytes;
    outcome_.sent.push_back({path, facts_.size, bytes, {}});
    versions_.push_back(facts_.version);
  }

  int send(const Text& path) {
    try {
      // A run of files that need no wait would never look at the signals otherwise.
      endIfTerminationPending();
      // Opened as "", the name would fail as a read of no file.
      if (path.empty()) return emptyName();
      // A file never opened has no bytes sent to report, only its cause.
      if (std::optional<Failure> refusal = refusalOf(platform_.files, path, facts_)) {
        return fail(*refusal);
      }
      // The view's count is this file's only once the transfer has started it.
      attempted_ = true;
      transfer_.sendPath(path, plan_.port);
      if (view_.sentLessThanSize()) return fileCut();
      return static_cast<int>(BatchStatus::AllSent);
    } catch (const Failure& failure) {
      return fail(failure);
    } catch (const RequestTimedOut&) {
      return timedOut();
    } catch (const ProgramEnd&) {
      return endedBySignal();
    }
  }

  // The close gives the device a bounded time to take the last answers; bytes it never took
  // make the run a failure of the line.
  int closeAtEnd() {
    closeAll_();
    keepPortWarning();
    // A signal cuts the close short; the run ended by it, whatever was left.
    if (terminationSignalNumber() != 0) return endedBySignal();
    if (channel_.bytesDiscardedAtClose() == 0) return static_cast<int>(BatchStatus::AllSent);
    report(discardedAtCloseExplanation(plan_.portLabel, channel_.bytesDiscardedAtClose()));
    return static_cast<int>(BatchStatus::LineFailed);
  }

  int fail(const Failure& failure) {
    bool portWasOpen = channel_.isOpen();
    ExplainContext context = contextNow();
    Text cause = explainer_.explain(failure, context);
    closeAll_();
    bool absent = view_.record().bytesSent == 0 && isPortAbsence(failure, portWasOpen);
    if (plan_.quietWhenAbsent && absent) {
      outcome_.portAbsent = true;
      outcome_.cause = cause;
      return static_cast<int>(BatchStatus::PortFailed);
    }
    BatchStatus status = statusOf(failure, portWasOpen);
    // A port that never gave a line has no count of bytes to report, only its cause.
    if (status == BatchStatus::PortFailed) view_.dropFinalLine();
    keepPortWarning();
    report(cause + lossNote());
    return static_cast<int>(status);
  }

  static BatchStatus statusOf(const Failure& failure, bool portWasOpen) {
    if (failure.detail().subject == FailureSubject::File) return BatchStatus::FileFailed;
    // A server that could not be reached or turned the user away never gave a line.
    bool lineGiven = portWasOpen && failure.detail().subject != FailureSubject::Network;
    return lineGiven ? BatchStatus::LineFailed : BatchStatus::PortFailed;
  }

  int emptyName() {
    closeAll_();
    report("the file name is empty" + lossNote());
    return static_cast<int>(BatchStatus::FileFailed);
  }

  // Nothing past the cut is sent; the device got less than the file held at its start.
  int fileCut() {
    closeAll_();
    const TransferRecord& record = view_.record();
    report(cutFileExplanation(record.fileName, sizeNow(record.fileName, record.bytesSent),
                              view_.fileSize()) +
           lossNote());
    return static_cast<int>(BatchStatus::FileFailed);
  }

  // The size the file was cut to, as it is now; what was sent when it can no longer be opened.
  std::uint64_t sizeNow(const Text& path, std::uint64_t sent) {
    OpenResult opened = platform_.files.openReadOnly(path);
    if (opened.error != FileError::None) return sent;
    std::uint64_t size = platform_.files.describe(opened.handle).size;
    platform_.files.close(opened.handle);
    return size;
  }

  int timedOut() {
    if (channel_.isOpen() && !channel_.lineOpened()) return notConnectedInTime();
    bool stoppedReading = channel_.transmitBufferFull();
    closeAll_();
    Text after = " after " + std::to_string(view_.record().bytesSent) + " bytes";
    Text cause = stoppedReading
                     ? ": the device stopped reading" + after
                     : ": no request came for " + secondsText(*plan_.timeoutSeconds) + after;
    report(plan_.portLabel + cause + lossNote());
    return static_cast<int>(BatchStatus::NoRequest);
  }

  // A server never reached gave no line to wait on: the port could not be opened.
  int notConnectedInTime() {
    closeAll_();
    view_.dropFinalLine();
    report(plan_.portLabel + ": could not connect within " + secondsText(*plan_.timeoutSeconds));
    return static_cast<int>(BatchStatus::PortFailed);
  }

  int endedBySignal() {
    closeAll_();
    int signal = terminationSignalNumber();
    report("stopped by " + signalName(signal) + " after " +
           std::to_string(view_.record().bytesSent) + " bytes" + lossNote());
    return kSignalStatusBase + signal;
  }

  // What the last close discarded, for a report that ends the run anyway.
  Text lossNote() const {
    std::uint64_t lost = channel_.bytesDiscardedAtClose();
    if (lost == 0) return {};
    return "; " + std::to_string(lost) + " bytes the device never took were discarded";
  }

  ExplainContext contextNow() {
    ExplainContext context;
    context.portLabel = plan_.portLabel;
    context.devicePath = plan_.devicePath;
    context.fileName = view_.record().fileName;
    context.bytesSent = view_.record().bytesSent;
    context.hungUp = channel_.lineHungUp();
    context.parityChecked = channel_.checksParity();
    return context;
  }

  // A server that never acknowledged a command did not stop the run: a warning for the report,
  // not a line on stderr.
  void keepPortWarning() { outcome_.warning = channel_.portNoticeAtClose(); }

  void report(const Text& cause) {
    outcome_.cause = cause;
    view_.finishFile();
    platform_.report.writeDiagnostic(cause);
  }

  const BatchPlan& plan_;
  BatchPlatform& platform_;
  NoStages stages_;
  SerialChannel channel_;
  WordByteSource source_;
  StaysOpen staysOpen_;
  CloseAll closeAll_;
  CloseAll closeFile_;
  BatchView view_;
  PaceMeter pace_;
  MeteredView meteredView_;
  PacedTransfer transfer_;
  FailureExplainer explainer_;
  PortOutcome outcome_;
  bool attempted_ = false;
  FileFacts facts_;                  // of the file under way, as it was when opened
  std::vector<FileVersion> versions_;  // of each file in outcome_.sent
};

}  // namespace

bool isPortAbsence(const Failure& failure, bool portWasOpen) {
  const FailureDetail& detail = failure.detail();
  // A server that answered and refused a setting, or never acknowledged one, is there; one
  // not reached, not found, or that let the connection go at once is not.
  if (detail.subject == FailureSubject::Network) {
    return detail.systemError != 0 || detail.note.starts_with("cannot look up") ||
           detail.note.starts_with("could not connect") ||
           detail.note.starts_with("the server ended the connection before");
  }
  if (detail.subject != FailureSubject::Device || portWasOpen) return false;
  return isMissingDevice(detail.systemError);
}

Text signalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(signal);
  }
}

Text secondsText(int seconds) {
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

PortOutcome sendFiles(const BatchPlan& plan, BatchPlatform& platform) {
  BatchSender sender(plan, platform);
  return sender.sendAll();
}

int runBatch(const BatchPlan& plan, BatchPlatform& platform) {
  return sendFiles(plan, platform).status;
}

}  // namespace kovran
