#pragma once

#include "frontend/transfer_record.h"
#include "transfer/paced_transfer.h"

namespace kovran {

class Console;

// The transfer at the prompt: its messages and marks on the console, Esc from the keyboard.
class ConsoleTransferView final : public TransferView {
 public:
  explicit ConsoleTransferView(Console& console) : console_(console) {}

  void attempting(const Text& fileName, const PortName& port) override;
  void sending(std::uint64_t fileSize) override;
  void progressMark() override;
  void bytesSent(std::uint64_t count, std::size_t) override { record_.bytesSent = count; }
  void lineRead() override {}
  void endOfFile() override;
  void otherByteDropped() override {}
  void stoppedByKey() override;
  Text pollKey() override;
  WaitHandle keyboardWaitHandle() const override;
  bool keyPollWaits() const override;

  const TransferRecord& record() const { return record_; }

 private:
  Console& console_;
  TransferRecord record_;
};

}  // namespace kovran
