#include "transfer/paced_transfer.h"

#include "console/console.h"  // kEscKey
#include "serial/serial_channel.h"
#include "transfer/word_byte_source.h"

namespace kovran {

namespace {

bool isEsc(const Text& key) { return key == Text(1, kEscKey); }

}  // namespace

void PacedTransfer::sendFile(const Text& fileName, const PortName& port) {
  view_.attempting(fileName, port);
  stages_.enterStage(FailureStage::OpenCheck);
  source_.checkOpen(fileName);
  stages_.enterStage(FailureStage::Transfer);
  source_.reset();
  source_.open(fileName);
  startSending(port);
}

void PacedTransfer::sendPath(const Text& path, const PortName& port) {
  view_.attempting(path, port);
  source_.reset();
  source_.openPath(path);
  startSending(port);
}

void PacedTransfer::startSending(const PortName& port) {
  channel_.open(transferPortSpec(port));
  view_.sending(source_.fileSize());
  sendLoop();
}

void PacedTransfer::sendLoop() {
  std::uint32_t byteCount = 0;
  for (;;) {
    if (source_.atEnd()) {
      view_.endOfFile();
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
    if (isEsc(view_.pollKey())) {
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
    if (isEsc(view_.pollKey())) {
      return true;
    }
    const WaitHandle handles[] = {channel_.waitHandle(), view_.keyboardWaitHandle()};
    waiter_.waitForAny(handles);
  }
}

void PacedTransfer::sendNextByte(std::uint32_t& byteCount) {
  channel_.writeByte(source_.nextByte());
  if (byteCount % kProgressInterval == 0) {
    view_.progressMark();
  }
  ++byteCount;
  view_.bytesSent(byteCount);
}

void PacedTransfer::stopByEsc() {
  view_.stoppedByKey();
  closeAll_();
}

}  // namespace kovran
