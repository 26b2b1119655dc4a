#include "transfer/paced_transfer.h"

#include "console/console.h"
#include "serial/serial_channel.h"
#include "transfer/word_byte_source.h"

namespace kovran {

namespace {

bool isEsc(const Text& key) { return key == Text(1, kEscKey); }

}  // namespace

void PacedTransfer::sendFile(const Text& fileName, const PortName& port) {
  stages_.enterStage(FailureStage::OpenCheck);
  source_.checkOpen(fileName);
  stages_.enterStage(FailureStage::Transfer);
  source_.reset();
  source_.open(fileName);
  channel_.open(transferPortSpec(port));
  console_.printLine("Sending file, press Esc to stop");
  sendLoop();
}

void PacedTransfer::sendLoop() {
  std::uint32_t byteCount = 0;
  for (;;) {
    if (source_.atEnd()) {
      console_.printLine("");
      console_.printLine("End of file reached");
      closeAll_();
      return;
    }
    if (waitForRequestOrEsc()) {
      stopByEsc();
      return;
    }
    if (channel_.readByte() != kRequestCharacter) {
      continue;  // anything but a request is dropped
    }
    sendNextByte(byteCount);
    if (isEsc(console_.pollKey())) {
      stopByEsc();
      return;
    }
  }
}

bool PacedTransfer::waitForRequestOrEsc() {
  for (;;) {
    if (channel_.byteWaiting()) {
      return false;
    }
    if (isEsc(console_.pollKey())) {
      return true;
    }
    const WaitHandle handles[] = {channel_.waitHandle(), console_.keyboardWaitHandle()};
    waiter_.waitForAny(handles);
  }
}

void PacedTransfer::sendNextByte(std::uint32_t& byteCount) {
  channel_.writeByte(source_.nextByte());
  if (byteCount % kProgressInterval == 0) {
    console_.printText("*");
  }
  ++byteCount;
}

void PacedTransfer::stopByEsc() {
  console_.printLine("");
  closeAll_();
}

}  // namespace kovran
