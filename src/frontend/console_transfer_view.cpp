/*
 * Shows a transfer's messages and marks on the console, hands its key polling to the same console,
 * and starts the record that its byte count goes into.
 */
#include "frontend/console_transfer_view.h"

#include "console/console.h"

namespace kovran {

void ConsoleTransferView::attempting(const Text& fileName, const PortName& port) {
  record_.start(fileName, port);
}

void ConsoleTransferView::sending(std::uint64_t) {
  console_.printLine("Sending file, press Esc to stop");
}

void ConsoleTransferView::progressMark() { console_.printText("*"); }

void ConsoleTransferView::endOfFile() {
  // The marks are printed without a line break, so this empty line ends their row before the
  // message.
  console_.printLine("");
  console_.printLine("End of file reached");
}

void ConsoleTransferView::stoppedByKey() { console_.printLine(""); }

Text ConsoleTransferView::pollKey() { return console_.pollKey(); }

WaitHandle ConsoleTransferView::keyboardWaitHandle() const {
  return console_.keyboardWaitHandle();
}

bool ConsoleTransferView::keyPollWaits() const { return console_.keyPollWaits(); }

}  // namespace kovran
