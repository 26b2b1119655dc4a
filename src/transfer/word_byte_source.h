#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/close_all.h"
#include "common/port.h"
#include "common/text.h"
#include "transfer/file_failures.h"
#include "transfer/file_system.h"
#include "transfer/name_preparation.h"

namespace kovran {

class SerialChannel;

// The open check of a serial device form: open the port from the typed line, close it at once.
class SerialDeviceCheck {
 public:
  virtual ~SerialDeviceCheck() = default;
  virtual void openAndClose(const PortSpec& portSpec) = 0;
};

// The file side of a transfer: checks and opens a typed name and yields its bytes, two at a
// time. A disk file is read a run of words at once, as many as requests wait.
class WordByteSource final : public Closable {
 public:
  // The channel serves only the open check of a serial device form.
  WordByteSource(FileSystem& files, SerialChannel& serialCheck);
  WordByteSource(FileSystem& files, SerialDeviceCheck& serialCheck);
  ~WordByteSource();
  WordByteSource(const WordByteSource&) = delete;
  WordByteSource& operator=(const WordByteSource&) = delete;

  // A failure's place is where the operation was called.
  void checkOpen(const Text& name, SourceLocation where = SourceLocation::current());
  void reset();
  void open(const Text& name, SourceLocation where = SourceLocation::current());
  // Opens a system path exactly as given: no name rules, no devices of its own, and no limit
  // on the position, so that a file of 2 GiB or more is read whole.
  void openPath(const Text& path, SourceLocation where = SourceLocation::current());
  // Goes on reading the open disk file from a position, as though the bytes before it had
  // been taken.
  void skipTo(std::uint64_t position);
  // The open file's size as the system gave it at open; 0 for what has none.
  std::uint64_t fileSize() const { return file_ ? file_->facts.size : 0; }
  // False also while dataPending() is true: nothing says yet that the data has ended.
  bool atEnd() {
    if (phase_ == Phase::HighPending) return heldCount_ < 2;
    return !wordInRun() && noByteAtPosition();
  }
  // True while a FIFO or a device has no byte yet, so that atEnd cannot tell; sleep on
  // waitHandle() and ask again. Never true for a disk file. Reads ahead.
  bool dataPending() {
    if (phase_ == Phase::HighPending || positioned_) return false;
    return streamDataPending();
  }
  WaitHandle waitHandle() const;
  // Called only while atEnd() and dataPending() are false.
  std::uint8_t nextByte(SourceLocation where = SourceLocation::current()) {
    if (phase_ == Phase::HighPending) {
      phase_ = Phase::WordNeeded;
      return static_cast<std::uint8_t>(heldWord_ >> 8);
    }
    if (wordInRun()) return takeWordFromRun();
    return readNextWord(where);
  }
  // Bytes at the position that takeRun may hand out: whole words of the last read of a disk
  // file, each of which nextByte would hand out as it stands. 0 while a word's second byte is
  // held.
  std::size_t plainBytesAtHand() const {
    if (phase_ == Phase::HighPending || !wordInRun()) return 0;
    return static_cast<std::size_t>(runPlainEnd_ - position_) & ~std::size_t{1};
  }
  // The next count bytes at once, count at most plainBytesAtHand(): the same bytes and the same
  // state after them as count calls of nextByte.
  std::span<const std::uint8_t> takeRun(std::size_t count) {
    auto offset = static_cast<std::size_t>(position_ - runStart_);
    readAhead_.reset();
    position_ += count;
    if (count % 2 == 1) {
      --position_;
      holdWord(run_[offset + count - 1], run_[offset + count], 2);
    }
    return {run_.data() + offset, count};
  }
  // How many requests wait to be answered: the next read of a disk file takes that many bytes
  // (whole words, at least one, at most kLongestRun). Devices and FIFOs go on a word at a time.
  void expectRequests(std::size_t count) { requestsWaiting_ = count; }
  static constexpr std::size_t kLongestRun = 4096;
  void close() noexcept override;

 private:
  enum class Phase { WordNeeded, HighPending };
  // Whether the position limit of a file opened at the prompt applies.
  enum class Positions { Limited, Unlimited };

  struct WordRead {
    std::array<std::uint8_t, 2> bytes{};
    std::size_t count = 0;
    FileError error = FileError::None;
    bool pending = false;  // nothing there yet; read again later
  };

  struct OpenFile {
    FileHandle handle;
    FileFacts facts;
  };

  PreparedName prepare(const Text& name, SourceLocation where);
  void checkDevice(const DeviceForm& form, SourceLocation where);
  OpenFile openFile(const Text& name, const PreparedFile& prepared, OpenPurpose purpose,
                    SourceLocation where);
  OpenFile openResolved(const Text& name, const Text& path, OpenPurpose purpose,
                        SourceLocation where);
  void startReading(OpenFile opened, Positions positions);
  std::optional<ErrorNumber> refusalOfOpened(FileHandle handle, const FileFacts& facts,
                                             OpenPurpose purpose);
  bool noByteAtPosition();
  bool streamDataPending();
  // The per-byte steps of a disk file, kept inline: the word at position is in the last run,
  // nothing in the way (no end, no position limit) can apply to it.
  bool wordInRun() const { return position_ >= runStart_ && position_ < runPlainEnd_; }
  std::uint8_t takeWordFromRun() {
    auto offset = static_cast<std::size_t>(position_ - runStart_);
    std::size_t count = std::min<std::size_t>(runCount_ - offset, 2);
    std::uint8_t low = run_[offset];
    std::uint8_t high = count == 2 ? run_[offset + 1] : 0;
    readAhead_.reset();
    return holdWord(low, high, count);
  }
  std::uint8_t holdWord(std::uint8_t low, std::uint8_t high, std::size_t count) {
    position_ += count;
    heldCount_ = static_cast<std::uint8_t>(count);
    heldWord_ = static_cast<std::uint16_t>(low | high << 8);
    phase_ = Phase::HighPending;
    return low;
  }
  std::uint8_t readNextWord(SourceLocation where);
  void dropRun();
  bool readAheadNeeded() const;
  WordRead readWord();
  WordRead takeWord();
  WordRead completeWord(WordRead firstHalf);
  WordRead wordFromRun();
  ReadResult readRun();
  std::size_t runLength() const;

  FileSystem& files_;
  std::unique_ptr<SerialDeviceCheck> ownedCheck_;
  SerialDeviceCheck& serialCheck_;

  Phase phase_ = Phase::WordNeeded;
  std::uint16_t heldWord_ = 0;
  std::uint8_t heldCount_ = 0;
  std::optional<OpenFile> file_;
  std::uint64_t position_ = 0;
  Positions positions_ = Positions::Limited;
  bool device_ = false;
  bool positioned_ = false;  // a regular file, read at positions
  // The next word, read by atEnd so that it knows whether the file still holds a byte.
  std::optional<WordRead> readAhead_;
  // The last read of a disk file: its bytes from runStart_ on. Words are handed out of it until
  // it is used up, so a read error still comes with the word it belongs to.
  std::vector<std::uint8_t> run_;
  std::uint64_t runStart_ = 0;
  std::size_t runCount_ = 0;
  // Where the words of the run stop being plain: the run's end, the size taken at open, or
  // two short of the position limit at the prompt.
  std::uint64_t runPlainEnd_ = 0;
  std::size_t requestsWaiting_ = 0;
};

}  // namespace kovran
