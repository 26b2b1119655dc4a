#include "frontend/program.h"

#include <exception>
#include <optional>

#include "common/close_all.h"
#include "common/printable.h"
#include "common/program_end.h"
#include "common/wait.h"
#include "console/console.h"
#include "frontend/console_transfer_view.h"
#include "frontend/error_trap.h"
#include "frontend/explanation.h"
#include "frontend/prompt_loop.h"
#include "serial/port_choice.h"
#include "serial/serial_channel.h"
#include "transfer/paced_transfer.h"
#include "transfer/word_byte_source.h"

namespace kovran {

namespace {

// The attempt's port, with the port a device failure names when it is another COMn.
ExplainContext promptContext(const TransferRecord& record, const Failure& failure, bool hungUp,
                             const SerialPorts& ports) {
  ExplainContext context;
  context.portLabel = record.port.substr(0, 4);
  context.fileName = record.fileName;
  context.bytesSent = record.bytesSent;
  context.hungUp = hungUp;
  for (int index = 0; index < SerialPorts::kCount; ++index) {
    Text path = ports.describedAs(index);
    if (kPortNames[static_cast<std::size_t>(index)] == record.port) context.devicePath = path;
    if (!failure.detail().name.empty() && failure.detail().name == path) {
      context.portLabel = kPortNames[static_cast<std::size_t>(index)].substr(0, 4);
      context.devicePath = path;
      break;
    }
  }
  return context;
}

// The channel's close at the prompt; for a user who asked for causes it says what a device that
// stopped reading never took.
class ExplainedChannelClose final : public Closable {
 public:
  explicit ExplainedChannelClose(SerialChannel& channel) : channel_(channel) {}
  void explainOn(Console& console, const TransferRecord& record) {
    console_ = &console;
    record_ = &record;
  }

  void close() noexcept override {
    bool wasOpen = channel_.isOpen();
    channel_.close();
    if (console_ == nullptr || !wasOpen) return;
    try {
      if (!channel_.portNoticeAtClose().empty()) {
        console_->printLine(printable(channel_.portNoticeAtClose()));
      }
      if (channel_.bytesDiscardedAtClose() == 0) return;
      console_->printLine(printable(discardedAtCloseExplanation(record_->port.substr(0, 4),
                                                                channel_.bytesDiscardedAtClose())));
    } catch (...) {
      // The loss is told only as long as the console can tell it.
    }
  }

 private:
  SerialChannel& channel_;
  Console* console_ = nullptr;
  const TransferRecord* record_ = nullptr;
};

}  // namespace

int runProgram(Terminal& terminal, SerialPorts& ports, FileSystem& files, Waiter& waiter,
               DeviceFacts* explainFrom) {
  SerialChannel channel(ports);
  WordByteSource source(files, channel);
  ExplainedChannelClose channelClose(channel);
  CloseAll closeAll(source, channelClose);
  ErrorTrap trap(closeAll);
  Console console(terminal, trap);
  trap.useConsole(console);
  ConsoleTransferView view(console);
  std::optional<FailureExplainer> explainer;
  if (explainFrom != nullptr) {
    explainer.emplace(*explainFrom);
    channelClose.explainOn(console, view.record());
    trap.explainWith([&](const Failure& failure) {
      // The typed name in it may hold controls; they are shown, not acted on.
      return printable(explainer->explain(
          failure, promptContext(view.record(), failure, channel.lineHungUp(), ports)));
    });
  }
  PacedTransfer transfer(view, trap, source, channel, closeAll, waiter);
  PromptLoop loop(console, trap, transfer);
  try {
    try {
      console.start();
      loop.run();
    } catch (const Failure& failure) {
      trap.handle(failure);  // outside an iteration no stage is set: the fatal path
    } catch (const std::exception& fault) {
      trap.handle(Failure::fatal(fault.what()));
    }
  } catch (const ProgramEnd& end) {
    trap.finish(end);
  }
  return 0;
}

}  // namespace kovran
