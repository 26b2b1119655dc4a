#include "transfer/word_byte_source.h"

#include <algorithm>
#include <cerrno>
#include <variant>

#include "common/failure.h"
#include "transfer/name_resolution.h"

namespace kovran {

WordByteSource::WordByteSource(FileSystem& files, SerialDeviceCheck& serialCheck)
    : files_(files), serialCheck_(serialCheck) {}

WordByteSource::~WordByteSource() = default;

void WordByteSource::checkOpen(const Text& name, SourceLocation where) {
  PreparedName prepared = prepare(name, where);
  if (const DeviceForm* form = std::get_if<DeviceForm>(&prepared)) {
    checkDevice(*form, where);
    return;
  }
  OpenFile opened =
      openFile(name, std::get<PreparedFile>(prepared), OpenPurpose::Check, where);
  files_.close(opened.handle);
}

void WordByteSource::reset() { phase_ = Phase::WordNeeded; }

void WordByteSource::open(const Text& name, SourceLocation where) {
  close();  // never leak a file left open by an earlier transfer
  PreparedName prepared = prepare(name, where);
  // No built-in device can be read during a transfer.
  if (const DeviceForm* form = std::get_if<DeviceForm>(&prepared)) {
    bool pipe = form->device == BuiltInDevice::Pipe;
    throw Failure::ordinary(pipe ? ErrorNumber::DeviceUnavailable : ErrorNumber::BadFileMode,
                            where);
  }
  startReading(openFile(name, std::get<PreparedFile>(prepared), OpenPurpose::Transfer, where),
               Positions::Limited);
}

void WordByteSource::openPath(const Text& path, SourceLocation where) {
  close();
  startReading(openResolved(path, path, OpenPurpose::Transfer, where), Positions::Unlimited);
}

void WordByteSource::skipTo(std::uint64_t position) {
  readAhead_.reset();
  dropRun();
  phase_ = Phase::WordNeeded;
  position_ = position;
}

void WordByteSource::startReading(OpenFile opened, Positions positions) {
  file_ = opened;
  position_ = 0;
  positions_ = positions;
  heldWord_ = 0;
  heldCount_ = 0;
  dropRun();
  requestsWaiting_ = 0;
  device_ = file_->facts.kind == FileKind::CharacterDevice;
  positioned_ = file_->facts.kind == FileKind::RegularFile;
}

void WordByteSource::dropRun() {
  runCount_ = 0;
  runPlainEnd_ = 0;
}

std::uint8_t WordByteSource::readNextWord(SourceLocation where) {
  if (!file_) throw Failure::ordinary(ErrorNumber::BadFileNameOrNumber, where);
  WordRead word = takeWord();
  if (word.error != FileError::None || word.pending) {
    throw fileFailure(readFailureNumber(device_), {}, where);
  }
  if (positions_ == Positions::Limited && readReachesPositionLimit(position_, word.count)) {
    throw fileFailure(ErrorNumber::BadRecordNumber, {}, where);
  }
  return holdWord(word.bytes[0], word.bytes[1], word.count);
}

void WordByteSource::close() noexcept {
  readAhead_.reset();
  dropRun();
  positioned_ = false;
  if (!file_) return;
  files_.close(file_->handle);
  file_.reset();
}

// The prepared name or device form; a name the rules refuse fails here.
PreparedName WordByteSource::prepare(const Text& name, SourceLocation where) {
  DirectoryResult current = files_.currentDirectory();
  std::optional<Text> directory;
  if (current.error == FileError::None) directory = current.path;
  PreparedName prepared = prepareName(name, kOnlyDrive, directory);
  if (const ErrorNumber* number = std::get_if<ErrorNumber>(&prepared)) {
    throw fileFailure(*number, name, where);
  }
  return prepared;
}

void WordByteSource::checkDevice(const DeviceForm& form, SourceLocation where) {
  switch (form.device) {
    case BuiltInDevice::Keyboard: {
      OpenResult keyboard = files_.openKeyboard();
      if (keyboard.error != FileError::None) {
        throw Failure::ordinary(openFailureNumber(keyboard.error, OpenPurpose::Check), where);
      }
      files_.close(keyboard.handle);
      return;
    }
    case BuiltInDevice::Serial1:
    case BuiltInDevice::Serial2:
      serialCheck_.openAndClose(form.line);
      return;
    case BuiltInDevice::Pipe:
      throw Failure::ordinary(ErrorNumber::DeviceUnavailable, where);
    case BuiltInDevice::Screen:
    case BuiltInDevice::Console:
    case BuiltInDevice::Printer1:
    case BuiltInDevice::Printer2:
    case BuiltInDevice::Printer3:
      break;
  }
  // These devices take output only.
  throw Failure::ordinary(ErrorNumber::BadFileMode, where);
}

WordByteSource::OpenFile WordByteSource::openFile(const Text& name,
                                                  const PreparedFile& prepared,
                                                  OpenPurpose purpose, SourceLocation where) {
  Text missingFile;
  std::variant<Text, ErrorNumber> path = resolvePath(files_, prepared, purpose, &missingFile);
  if (const ErrorNumber* number = std::get_if<ErrorNumber>(&path)) {
    throw fileFailure(*number, name, where, 0, missingFile);
  }
  return openResolved(name, std::get<Text>(path), purpose, where);
}

WordByteSource::OpenFile WordByteSource::openResolved(const Text& name, const Text& path,
                                                      OpenPurpose purpose,
                                                      SourceLocation where) {
  OpenResult result = files_.openReadOnly(path);
  if (result.error != FileError::None) {
    throw fileFailure(openFailureNumber(result.error, purpose), name, where, result.systemError);
  }
  FileFacts facts = files_.describe(result.handle);
  std::optional<ErrorNumber> refusal = refusalOfOpened(result.handle, facts, purpose);
  if (!refusal) return {result.handle, facts};
  files_.close(result.handle);
  bool directory = facts.kind == FileKind::Directory;
  throw fileFailure(*refusal, name, where, directory ? EISDIR : 0);
}

std::optional<ErrorNumber> WordByteSource::refusalOfOpened(FileHandle handle,
                                                           const FileFacts& facts,
                                                           OpenPurpose purpose) {
  if (facts.kind == FileKind::Directory) {
    return openFailureNumber(FileError::IsADirectory, purpose);
  }
  if (facts.kind == FileKind::CharacterDevice && files_.switchToRaw(handle) != FileError::None) {
    return ErrorNumber::DeviceIoError;
  }
  return std::nullopt;
}

// The size taken at open spares the read past the last word; reading ahead keeps a file that
// shrinks from yielding bytes it no longer holds. Files of the system's own that give their size
// as 0 still have data, so 0 is no bound.
bool WordByteSource::noByteAtPosition() {
  if (!file_) return true;
  if (readAheadNeeded()) {
    std::uint64_t size = positioned_ ? file_->facts.size : 0;
    if (size > 0 && position_ >= size) return true;
    readAhead_ = readWord();
  }
  // A failed read is not the end: the next nextByte reports it. Nor is a read that found
  // nothing there yet.
  return readAhead_->error == FileError::None && !readAhead_->pending && readAhead_->count == 0;
}

bool WordByteSource::streamDataPending() {
  if (!file_) return false;
  if (readAheadNeeded()) readAhead_ = readWord();
  return readAhead_->pending;
}

WaitHandle WordByteSource::waitHandle() const {
  return file_ ? files_.waitHandle(file_->handle) : WaitHandle{};
}

bool WordByteSource::readAheadNeeded() const { return !readAhead_ || readAhead_->pending; }

WordByteSource::WordRead WordByteSource::readWord() {
  if (positioned_) return wordFromRun();
  if (readAhead_ && readAhead_->pending && readAhead_->count == 1) {
    return completeWord(*readAhead_);
  }
  WordRead word;
  ReadResult result = files_.readNext(file_->handle, word.bytes);
  word.error = result.error;
  word.pending = result.error == FileError::None && result.nothingYet;
  word.count = word.error == FileError::None ? std::min<std::size_t>(result.count, 2) : 0;
  for (std::size_t index = word.count; index < word.bytes.size(); ++index) word.bytes[index] = 0;
  // A writer may hand a FIFO a word in two pieces; only a read of nothing ends its data.
  if (word.count == 1 && !device_) word.pending = true;
  return word;
}

// The word at position, out of the run that holds it or a new one read from there. A run that
// ends inside a word was a short read: that word is the file's last.
WordByteSource::WordRead WordByteSource::wordFromRun() {
  if (position_ < runStart_ || position_ >= runStart_ + runCount_) {
    ReadResult result = readRun();
    if (result.error != FileError::None) return {{}, 0, result.error, false};
  }
  WordRead word;
  auto offset = static_cast<std::size_t>(position_ - runStart_);
  word.count = std::min<std::size_t>(runCount_ - offset, 2);
  std::copy_n(run_.begin() + static_cast<std::ptrdiff_t>(offset), word.count, word.bytes.begin());
  return word;
}

ReadResult WordByteSource::readRun() {
  std::size_t length = runLength();
  if (run_.size() < length) run_.resize(length);
  ReadResult result = files_.readAt(file_->handle, position_, {run_.data(), length});
  runStart_ = position_;
  runCount_ = result.error == FileError::None ? std::min(result.count, length) : 0;
  runPlainEnd_ = runStart_ + runCount_;
  if (file_->facts.size > 0) runPlainEnd_ = std::min(runPlainEnd_, file_->facts.size);
  // Below this, a word of up to two bytes stays clear of the limit.
  if (positions_ == Positions::Limited) runPlainEnd_ = std::min(runPlainEnd_, kPositionLimit - 2);
  return result;
}

// Whole words for the requests waiting, and none past the last word of the size taken at open:
// a file that grows is read no further than it would be a word at a time.
std::size_t WordByteSource::runLength() const {
  std::uint64_t words = std::max<std::size_t>(1, (requestsWaiting_ + 1) / 2);
  std::uint64_t size = file_->facts.size;
  if (size > position_) words = std::min<std::uint64_t>(words, (size - position_ + 1) / 2);
  return static_cast<std::size_t>(std::min<std::uint64_t>(2 * words, kLongestRun));
}

WordByteSource::WordRead WordByteSource::completeWord(WordRead word) {
  ReadResult result = files_.readNext(file_->handle, {word.bytes.data() + 1, 1});
  if (result.error != FileError::None) return {{}, 0, result.error, false};
  if (result.nothingYet) return word;
  word.count += result.count;
  word.pending = false;
  return word;
}

WordByteSource::WordRead WordByteSource::takeWord() {
  if (readAheadNeeded()) return readWord();
  WordRead word = *readAhead_;
  readAhead_.reset();
  return word;
}

}  // namespace kovran
