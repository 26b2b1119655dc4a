/*
 * Checks how WordByteSource turns an open file or device into single bytes while reading it in
 * two-byte words, or in longer runs when requests wait. A test resets the source, opens a name and
 * drains it, then compares both the bytes handed out and the sizes of the reads the fake file
 * system delivered. Other tests change the file between bytes, make a chosen read or open fail, or
 * move far into a large file. Failures are compared by number, and the number can differ between
 * checkOpen, which only tries a name, and open, which starts a transfer. A fresh fake is built
 * where read counts or failures of one case must not reach the next.
 */
#include "transfer/word_byte_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "byte_source_test_support.h"
#include "fake_file_system.h"
#include "recording_serial_check.h"

namespace kovran {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

// The source is built from files_ and serial_, so both must be declared before it: members are
// constructed in this order and destroyed in reverse. With /work as the current directory, a bare
// typed name such as DATA.BIN stands for /work/DATA.BIN, while one that begins with a backslash
// starts at the root.
class ByteSource : public testing::Test {
 protected:
  ByteSource() { files_.setCurrentDirectory("/work"); }

  // Runs one transfer from reset to the last byte without closing the source. A test that looks at
  // handles or replaces the file must therefore call close itself.
  Bytes sendAll(const Text& typed) {
    source_.reset();
    source_.open(typed);
    return drain(source_);
  }

  FakeFileSystem files_;
  RecordingSerialCheck serial_;
  WordByteSource source_{files_, serial_};
};

TEST_F(ByteSource, YieldsExactlyTheFileReadingTwoBytesAtATime) {
  // The delivered list pins the number of reads as well as their sizes. Four bytes take {2, 2}
  // with no third read, because the size taken at open already tells where the end is; five bytes
  // take {2, 2, 1}.
  struct Case {
    std::size_t length;
    std::vector<std::size_t> delivered;
  };
  // An empty file gives its size as 0, which bounds nothing, so one read finds its end.
  const Case cases[] = {{0, {0}},    {1, {1}},       {2, {2}},
                        {3, {2, 1}}, {4, {2, 2}},    {5, {2, 2, 1}}};
  const Bytes contents = {0x41, 0x42, 0x43, 0x44, 0x45};
  for (const Case& each : cases) {
    FakeFileSystem files;
    WordByteSource source(files, serial_);
    Bytes file(contents.begin(), contents.begin() + static_cast<std::ptrdiff_t>(each.length));
    files.addFile("/DATA.BIN", file);
    source.reset();
    source.open("\\DATA.BIN");
    EXPECT_EQ(drain(source), file) << "length " << each.length;
    EXPECT_EQ(files.deliveredCounts(), each.delivered) << "length " << each.length;
  }
}

TEST_F(ByteSource, PassesEveryByteValueInFileOrder) {
  // 0xFF and 0x00 catch a byte value mistaken for an end mark or lost to sign extension, and the
  // rising bytes of the second file catch the two halves of a word being swapped.
  files_.addFile("/work/HIGH.BIN", Bytes{0xFF, 0xFF, 0x00, 0x80});
  files_.addFile("/work/ORDER.BIN", Bytes{0x01, 0x02, 0x03, 0x04});
  EXPECT_THAT(sendAll("HIGH.BIN"), ElementsAre(0xFF, 0xFF, 0x00, 0x80));
  EXPECT_THAT(sendAll("ORDER.BIN"), ElementsAre(0x01, 0x02, 0x03, 0x04));
}

TEST_F(ByteSource, YieldsBlockSizedFilesWhole) {
  // Both lengths need 512 reads: 1024 bytes are 512 whole words, and 1023 bytes are 511 words and
  // a single byte.
  for (std::size_t length : {1023u, 1024u}) {
    Bytes file(length);
    for (std::size_t index = 0; index < length; ++index) file[index] = static_cast<std::uint8_t>(index * 7);
    files_.addFile("/work/BLOCK.BIN", file);
    // The fake counts reads over its whole life, so each round compares against the count taken
    // just before it.
    int readsBefore = files_.readsMade();
    EXPECT_EQ(sendAll("BLOCK.BIN"), file);
    EXPECT_EQ(files_.readsMade() - readsBefore, 512);
    source_.close();
  }
}

TEST_F(ByteSource, AtEndAskedAgainChangesNothing) {
  files_.addFile("/work/FIVE.BIN", Bytes{1, 2, 3, 4, 5});
  source_.reset();
  source_.open("FIVE.BIN");
  Bytes bytes;
  while (!source_.atEnd()) {
    // Asking for the end may have to read ahead. The repeated calls show that a word fetched that
    // way is kept: a second fetch would lose bytes or add to the delivered reads checked below.
    EXPECT_FALSE(source_.atEnd());
    EXPECT_FALSE(source_.atEnd());
    bytes.push_back(source_.nextByte());
  }
  EXPECT_TRUE(source_.atEnd());
  EXPECT_THAT(bytes, ElementsAre(1, 2, 3, 4, 5));
  EXPECT_EQ(files_.deliveredCounts(), (std::vector<std::size_t>{2, 2, 1}));
}

TEST_F(ByteSource, YieldsNoBytePastTheEndOfAFileThatShrinks) {
  struct Case {
    std::size_t sentBefore;
    std::size_t newLength;
    Bytes expected;
  };
  // The cut falls between two reads or inside a word already held. After 3 bytes the word {3, 4}
  // has been read, so a cut to 4 still yields 4. After 1 byte the word {1, 2} is held, so 2 comes
  // out even though the file is now empty.
  const Case cases[] = {
      {2, 5, {1, 2, 3, 4, 5}},
      {2, 2, {1, 2}},
      {3, 4, {1, 2, 3, 4}},
      {1, 0, {1, 2}},
  };
  const Bytes file = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  for (const Case& each : cases) {
    files_.addFile("/work/SHRINK.BIN", file);
    source_.reset();
    source_.open("SHRINK.BIN");
    Bytes bytes;
    while (bytes.size() < each.sentBefore) bytes.push_back(source_.nextByte());
    // The content is replaced while the source has the file open, so the size taken at open is now
    // too large and the end has to be found by a read that comes up short.
    files_.setContent("/work/SHRINK.BIN",
                      Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(each.newLength)));
    Bytes rest = drain(source_);
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    EXPECT_EQ(bytes, each.expected) << "cut to " << each.newLength << " after " << each.sentBefore;
    source_.close();
  }
}

// Requests waiting make one read of whole words for all of them, never past the last word of
// the size taken at open; the bytes still come out exactly as the file holds them.
TEST_F(ByteSource, ReadsAsManyWholeWordsAtOnceAsRequestsWait) {
  struct Case {
    std::size_t length;
    std::size_t waiting;
    std::vector<std::size_t> delivered;
  };
  // An odd number waiting is rounded up to a whole word, so 5 waiting read 6 bytes and then the
  // remaining 4. Zero or one waiting still reads a word. One read is capped at 4096 bytes: 9000
  // bytes come as 4096 + 4096 + 808.
  const Case cases[] = {
      {10, 0, {2, 2, 2, 2, 2}}, {10, 1, {2, 2, 2, 2, 2}}, {10, 4, {4, 4, 2}},
      {10, 5, {6, 4}},          {10, 100, {10}},          {9, 100, {9}},
      {0, 100, {0}},            {9000, 9000, {4096, 4096, 808}},
  };
  for (const Case& each : cases) {
    FakeFileSystem files;
    WordByteSource source(files, serial_);
    Bytes file(each.length);
    for (std::size_t index = 0; index < file.size(); ++index) file[index] = static_cast<std::uint8_t>(index * 3);
    files.addFile("/RUN.BIN", file);
    source.reset();
    source.open("\\RUN.BIN");
    source.expectRequests(each.waiting);
    EXPECT_EQ(drain(source), file) << each.length << " bytes, " << each.waiting << " waiting";
    EXPECT_EQ(files.deliveredCounts(), each.delivered) << each.length << " bytes, " << each.waiting << " waiting";
  }
}

// A run holds what the file held when it was read; the next read finds the cut.
TEST_F(ByteSource, ARunEndsAtACutMadeAfterItWasRead) {
  struct Case {
    std::size_t newLength;
    Bytes expected;
  };
  // Four waiting requests put bytes 1 to 4 in the run before the cut, so even a cut to 0 yields
  // those four. A cut to 5 lets the next read add only byte 5.
  const Case cases[] = {{0, {1, 2, 3, 4}}, {5, {1, 2, 3, 4, 5}}, {6, {1, 2, 3, 4, 5, 6}}};
  const Bytes file = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  for (const Case& each : cases) {
    files_.addFile("/work/CUT.BIN", file);
    source_.reset();
    source_.open("CUT.BIN");
    source_.expectRequests(4);
    // Taking one byte is what makes the run get read. Without it the cut would come before any
    // read and the case would test nothing new.
    Bytes bytes{source_.nextByte()};
    files_.setContent("/work/CUT.BIN", Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(each.newLength)));
    Bytes rest = drain(source_);
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    EXPECT_EQ(bytes, each.expected) << "cut to " << each.newLength;
    source_.close();
  }
}

// A file that grows after the open is read as far as the word that holds its last byte at the
// open, whether its words come one at a time or in a run.
TEST_F(ByteSource, AFileThatGrowsYieldsTheWordsOfItsSizeAtTheOpen) {
  // The size at open is 3, whose last byte shares a word with position 4. Byte 4 is therefore sent
  // although it was added later, and byte 5 is not.
  for (std::size_t waiting : {0u, 100u}) {
    files_.addFile("/work/GROW.BIN", Bytes{1, 2, 3});
    source_.reset();
    source_.open("GROW.BIN");
    files_.setContent("/work/GROW.BIN", Bytes{1, 2, 3, 4, 5, 6, 7, 8});
    source_.expectRequests(waiting);
    EXPECT_EQ(drain(source_), (Bytes{1, 2, 3, 4})) << waiting << " waiting";
    source_.close();
  }
}

// A failed read of a run belongs to its first word: every byte before it is handed out first.
TEST_F(ByteSource, AFailedRunReadComesAtTheByteItWouldHaveRead) {
  files_.addFile("/work/IN.BIN", Bytes{1, 2, 3, 4, 5, 6, 7, 8});
  // The 2 is the number of the read that fails. With four requests waiting, the first read brings
  // bytes 1 to 4 and the second, which would start at byte 5, fails.
  files_.failRead("/work/IN.BIN", FileError::InputOutput, 2);
  source_.reset();
  source_.open("IN.BIN");
  source_.expectRequests(4);
  EXPECT_EQ(drain(source_, 4), (Bytes{1, 2, 3, 4}));
  // A failure is not an end: atEnd answers false without raising it, so the caller goes on to
  // nextByte, which reports it.
  EXPECT_FALSE(source_.atEnd());
  EXPECT_EQ(failureNumber([&] { source_.nextByte(); }), 75);
  source_.close();
}

// A device is not read in runs, so 100 waiting requests still give reads of 2, 2 and 1.
TEST_F(ByteSource, ADeviceIsReadAWordAtATimeWhateverWaits) {
  files_.addDevice("/dev/thing", Bytes{1, 2, 3, 4, 5});
  source_.reset();
  source_.open("\\DEV\\THING");
  source_.expectRequests(100);
  EXPECT_EQ(drain(source_), (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(files_.deliveredCounts(), (std::vector<std::size_t>{2, 2, 1}));
}

TEST_F(ByteSource, ResetStartsTheNextTransferOnAWholeWord) {
  files_.addFile("/work/ABC.BIN", Bytes{0x41, 0x42, 0x43});
  source_.reset();
  source_.open("ABC.BIN");
  EXPECT_EQ(source_.nextByte(), 0x41);
  source_.close();  // stopped right after a low byte
  // The word {0x41, 0x42} was read but only its first half sent. The reset inside sendAll must
  // drop the held 0x42, or the new transfer would begin with it.
  EXPECT_THAT(sendAll("ABC.BIN"), ElementsAre(0x41, 0x42, 0x43));
}

TEST_F(ByteSource, CloseReleasesTheFileAndMayRunWhenNothingIsOpen) {
  files_.addFile("/work/ABC.BIN", Bytes{0x41});
  // Closing before any open, and twice after one, must do no harm, so callers can close on every
  // path without tracking whether an open succeeded.
  source_.close();
  source_.reset();
  source_.open("ABC.BIN");
  EXPECT_TRUE(files_.isOpen("/work/ABC.BIN"));
  source_.close();
  source_.close();
  EXPECT_EQ(files_.openHandles(), 0);
  EXPECT_TRUE(source_.atEnd());
}

// The check really opens the file, as the recorded path shows, then releases it without a read.
// The path also shows the lower-case typed name finding the upper-case file.
TEST_F(ByteSource, OpenCheckLeavesNothingOpenAndReadsNothing) {
  files_.addFile("/work/DATA.BIN", Bytes{1, 2, 3});
  source_.checkOpen("data.bin");
  EXPECT_THAT(files_.openedPaths(), ElementsAre("/work/DATA.BIN"));
  EXPECT_EQ(files_.openHandles(), 0);
  EXPECT_EQ(files_.readsMade(), 0);
}

TEST_F(ByteSource, ReadErrorComesAtNextByteAndTheFileStaysOpenUntilClose) {
  struct Case {
    bool device;
    int failingRead;
    std::size_t bytesBefore;
    int number;
  };
  // The same failed read is numbered 75 on a disk file and 57 on a device. When the second read
  // fails, the two bytes of the first word are handed out before the error.
  const Case cases[] = {{false, 1, 0, 75}, {false, 2, 2, 75}, {true, 1, 0, 57}, {true, 2, 2, 57}};
  for (const Case& each : cases) {
    FakeFileSystem files;
    WordByteSource source(files, serial_);
    const Text path = "/IN.BIN";
    each.device ? files.addDevice(path, Bytes{1, 2, 3, 4}) : files.addFile(path, Bytes{1, 2, 3, 4});
    files.failRead(path, FileError::InputOutput, each.failingRead);
    source.reset();
    source.open("\\IN.BIN");
    EXPECT_EQ(drain(source, each.bytesBefore).size(), each.bytesBefore);
    EXPECT_FALSE(source.atEnd());
    EXPECT_EQ(failureNumber([&] { source.nextByte(); }), each.number);
    // The failure does not close the file; the handle stays with the source until the caller
    // closes it.
    EXPECT_TRUE(files.isOpen(path));
    source.close();
    EXPECT_FALSE(files.isOpen(path));
  }
}

TEST_F(ByteSource, ReadsADeviceUnpositionedUntilAShortRead) {
  // A device ends at a read that brings less than a word. Five bytes end on a read of one, while
  // four bytes fill two words, so the end shows only at a further, empty read. The last device has
  // no data at all.
  for (const Bytes& data : {Bytes{1, 2, 3, 4, 5}, Bytes{1, 2, 3, 4}, Bytes{}}) {
    FakeFileSystem files;
    WordByteSource source(files, serial_);
    files.addDevice("/dev/thing", data);
    source.reset();
    source.open("\\DEV\\THING");
    EXPECT_TRUE(files.isRaw("/dev/thing"));
    EXPECT_EQ(drain(source), data);
  }
}

TEST_F(ByteSource, ADeviceWithNoDataYetIsPendingNotAtItsEnd) {
  files_.addDevice("/dev/slow", Bytes{7, 8, 9});
  // The next two reads find nothing. dataPending uses up the first and atEnd the second, so the
  // third question gets the word {7, 8}, which must be kept for nextByte.
  files_.holdData("/dev/slow", 2);
  source_.reset();
  source_.open("\\DEV\\SLOW");
  EXPECT_TRUE(source_.dataPending());
  EXPECT_FALSE(source_.atEnd());  // asks again and finds nothing again
  EXPECT_FALSE(source_.dataPending());
  EXPECT_EQ(drain(source_), (Bytes{7, 8, 9}));
  EXPECT_FALSE(source_.dataPending());
  EXPECT_EQ(files_.readsMade(), 2 + 2);  // the held reads, then a word and the short last one
}

TEST_F(ByteSource, ADiskFileIsNeverPendingAndAskingReadsNothing) {
  files_.addFile("/work/F.BIN", Text("abc"));
  source_.reset();
  source_.open("F.BIN");
  // The answer for a disk file has to come without a read, hence the count of 0 below.
  EXPECT_FALSE(source_.dataPending());
  EXPECT_EQ(files_.readsMade(), 0);
}

TEST_F(ByteSource, FailsBothOpensWhenADeviceRefusesRawMode) {
  files_.addDevice("/dev/stiff", Bytes{1});
  files_.refuseRaw("/dev/stiff");
  EXPECT_EQ(failureNumber([&] { source_.checkOpen("\\DEV\\STIFF"); }), 57);
  EXPECT_EQ(failureNumber([&] { source_.open("\\DEV\\STIFF"); }), 57);
  // Raw mode is refused after the device has been opened, so both failing paths have to release
  // the handle.
  EXPECT_EQ(files_.openHandles(), 0);
}

TEST_F(ByteSource, NumbersEachRefusalOfTheSystemByOpen) {
  struct Case {
    FileError error;
    int check;
    int transfer;
  };
  // The two opens part only for TooManyOpenFiles, InputOutput and Other, which are 53 from the
  // check and 75 from the transfer. The remaining errors give one number for both.
  const Case cases[] = {
      {FileError::NotFound, 53, 53},         {FileError::NotADirectory, 76, 76},
      {FileError::IsADirectory, 75, 75},     {FileError::AccessDenied, 75, 75},
      {FileError::TooManyOpenFiles, 53, 75}, {FileError::NameTooLong, 76, 76},
      {FileError::TooManyLinks, 76, 76},     {FileError::OutOfMemory, 7, 7},
      {FileError::InputOutput, 53, 75},      {FileError::Other, 53, 75},
  };
  for (const Case& each : cases) {
    FakeFileSystem files;
    WordByteSource source(files, serial_);
    files.addFile("/DATA.BIN", Bytes{1});
    files.failOpen("/DATA.BIN", each.error);
    EXPECT_EQ(failureNumber([&] { source.checkOpen("\\DATA.BIN"); }), each.check);
    EXPECT_EQ(failureNumber([&] { source.open("\\DATA.BIN"); }), each.transfer);
    EXPECT_EQ(files.openHandles(), 0);
  }
}

// A directory that exists but cannot be listed gives 75; one that is not there gives 76.
TEST_F(ByteSource, NumbersAFailedLookUpOnTheWay) {
  files_.addFile("/work/locked/DATA.BIN", Bytes{1});
  files_.failListing("/work/locked", FileError::AccessDenied);
  EXPECT_EQ(failureNumber([&] { source_.checkOpen("LOCKED\\DATA.BIN"); }), 75);
  EXPECT_EQ(failureNumber([&] { source_.checkOpen("GONE\\DATA.BIN"); }), 76);
}

TEST_F(ByteSource, NeedsTheWorkingDirectoryOnlyForARelativeName) {
  files_.addFile("/DATA.BIN", Bytes{1});
  files_.loseCurrentDirectory();
  EXPECT_EQ(failureNumber([&] { source_.checkOpen("DATA.BIN"); }), 68);
  // failureNumber gives 0 when nothing fails. A name from the root succeeds although the current
  // directory is lost.
  EXPECT_EQ(failureNumber([&] { source_.checkOpen("\\DATA.BIN"); }), 0);
}

TEST_F(ByteSource, RefusesABadNameWithoutOpeningAnything) {
  for (const char* typed : {"*.TXT", "A?C", "A+B", "A.B.C", ".X", "\\..\\X", "com3:", "D:X"}) {
    EXPECT_NE(failureNumber([&] { source_.checkOpen(typed); }), 0) << typed;
    EXPECT_NE(failureNumber([&] { source_.open(typed); }), 0) << typed;
  }
  // Refusal has to come from the name alone, before the file system is asked to open it.
  EXPECT_THAT(files_.openedPaths(), IsEmpty());
}

TEST_F(ByteSource, FollowsTheDeviceTable) {
  struct Case {
    const char* typed;
    int check;
    int transfer;
  };
  // KYBD: and the COM names pass the check but are refused with 54 by the transfer, so a good
  // check does not promise an open.
  const Case cases[] = {
      {"KYBD:", 0, 54},  {"kybd:", 0, 54},  {"SCRN:", 54, 54}, {"CONS:", 54, 54},
      {"LPT1:", 54, 54}, {"lpt1:", 54, 54}, {"LPT2:", 54, 54}, {"LPT3:", 54, 54},
      {"PIPE:", 68, 68}, {"com1:", 0, 54},  {"COM2:1200,N,8,1", 0, 54},
  };
  for (const Case& each : cases) {
    EXPECT_EQ(failureNumber([&] { source_.checkOpen(each.typed); }), each.check) << each.typed;
    EXPECT_EQ(failureNumber([&] { source_.open(each.typed); }), each.transfer) << each.typed;
  }
  EXPECT_THAT(files_.openedPaths(), IsEmpty());
  // Two keyboard opens for two KYBD: rows, and two serial specs for two COM rows, show that only
  // the check reaches the device; the transfer refuses first. The specs arrive as typed, with case
  // and settings kept.
  EXPECT_EQ(files_.keyboardOpens(), 2);
  EXPECT_EQ(files_.openHandles(), 0);
  EXPECT_THAT(serial_.specs, ElementsAre("com1:", "COM2:1200,N,8,1"));
}

TEST_F(ByteSource, FailsTheDeviceChecksAsTheirDevicesFail) {
  files_.failKeyboard(FileError::NotFound);
  serial_.failure = ErrorNumber::DeviceTimeout;
  EXPECT_EQ(failureNumber([&] { source_.checkOpen("KYBD:"); }), 53);
  EXPECT_EQ(failureNumber([&] { source_.checkOpen("COM1:4800"); }), 24);
}

TEST_F(ByteSource, PlacesAFailureWhereTheOperationWasCalled) {
  std::uint_least32_t line = 0;
  try {
    // Both statements must stay on one source line: __LINE__ is compared with the line the failure
    // records for the call.
    line = __LINE__; source_.checkOpen("A*");
    FAIL() << "a bad name passed";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.place().second, line);
  }
  EXPECT_NE(line, 0u);
}

constexpr std::uint64_t kTwoToThe32 = std::uint64_t{1} << 32;

// The fake large file's bytes from position `from` on.
Bytes largeFileBytes(std::uint64_t from, std::size_t count) {
  // The pattern must match the fake's large file. As 251 does not divide a power of two, a
  // position cut to 32 bits shows up as a wrong byte: position 2^32 holds 123, while position 0
  // holds 0.
  Bytes bytes;
  for (std::uint64_t at = from; at < from + count; ++at) bytes.push_back(at % 251);
  return bytes;
}

TEST_F(ByteSource, TheBatchOpenReadsAFileOfFourGiBAndMoreWhole) {
  files_.addLargeFile("/srv/BIG.BIN", kTwoToThe32 + 3);
  source_.reset();
  source_.openPath("/srv/BIG.BIN");
  EXPECT_EQ(source_.fileSize(), kTwoToThe32 + 3);
  // Eight bytes from four below the limit cross it, which a file opened with openPath may do. The
  // later skip to 2^32 - 1 leaves exactly four bytes of a file of 2^32 + 3.
  source_.skipTo(kPositionLimit - 4);
  EXPECT_EQ(drain(source_, 8), largeFileBytes(kPositionLimit - 4, 8));
  source_.skipTo(kTwoToThe32 - 1);
  EXPECT_EQ(drain(source_), largeFileBytes(kTwoToThe32 - 1, 4));
  EXPECT_TRUE(source_.atEnd());
  source_.close();
}

// A run read across the limit hands out the words before it and fails at the same byte as a
// word read does.
TEST_F(ByteSource, AnOpenAtThePromptStillStopsAtTheLimit) {
  files_.addLargeFile("/work/BIG.BIN", kPositionLimit + 10);
  for (std::size_t waiting : {0u, 100u}) {
    source_.reset();
    source_.open("BIG.BIN");
    source_.expectRequests(waiting);
    // From eight below the limit, three words (6 bytes) fit. The fourth would reach the limit
    // itself, so its first byte fails with 63 whether it was to come alone or in a run.
    source_.skipTo(kPositionLimit - 8);
    EXPECT_EQ(drain(source_, 6), largeFileBytes(kPositionLimit - 8, 6)) << waiting << " waiting";
    EXPECT_FALSE(source_.atEnd());
    EXPECT_EQ(failureNumber([&] { source_.nextByte(); }), 63) << waiting << " waiting";
    source_.close();
  }
}

// A read is stopped when position plus length is at least the limit: limit - 2 with 1 byte passes,
// with 2 bytes it does not. A read of no bytes at limit - 1 passes.
TEST(PositionLimit, StopsAReadThatWouldReachTwoToTheThirtyFirst) {
  const std::uint32_t limit = 0x80000000u;
  EXPECT_FALSE(readReachesPositionLimit(limit - 3, 2));
  EXPECT_FALSE(readReachesPositionLimit(limit - 2, 1));
  EXPECT_TRUE(readReachesPositionLimit(limit - 2, 2));
  EXPECT_TRUE(readReachesPositionLimit(limit - 1, 1));
  EXPECT_FALSE(readReachesPositionLimit(limit - 1, 0));
}

}  // namespace
}  // namespace kovran
