/*
 * Runs PosixFileSystem against the real system: files in a temporary tree, FIFOs, a
 * pseudo-terminal, /dev and /proc. Some tests use it directly, opening a handle, describing or
 * reading it and closing it again; the others go through a WordByteSource built over the same
 * object, in the order reset, open, atEnd or nextByte, close. The temporary tree is also the
 * working directory, so a bare name such as "fifo" or "CUT" finds the file a test has just made
 * there.
 */
#include "transfer/posix_file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "byte_source_test_support.h"
#include "support/temp_directory.h"
#include "recording_serial_check.h"
#include "transfer/word_byte_source.h"

namespace kovran {
namespace {

namespace fs = std::filesystem;
using testing::UnorderedElementsAre;

class PosixFiles : public testing::Test {
 protected:
  Text write(const std::string& name, const std::string& content) {
    std::ofstream(root_ / name, std::ios::binary) << content;
    return (root_ / name).string();
  }

  // A FIFO named "fifo", its writer open (returned, -1 on failure), the source open on it.
  int openFifoWithWriter() {
    Text fifo = (root_ / "fifo").string();
    if (::mkfifo(fifo.c_str(), 0600) != 0) return -1;
    // O_RDWR lets this open succeed on Linux while nobody reads; O_WRONLY with O_NONBLOCK would
    // fail with ENXIO, and without O_NONBLOCK it would wait for the source, which is opened only
    // afterwards.
    int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    source_.reset();
    source_.open("fifo");
    return writer;
  }

  // The name a user would type for a path whose components are all short.
  static Text typed(const Text& path) { return "C:" + path; }

  TempWorkingDirectory tree_;
  fs::path root_ = tree_.path();
  PosixFileSystem files_;
  RecordingSerialCheck serial_;
  WordByteSource source_{files_, serial_};
};

TEST_F(PosixFiles, TranslatesTheRefusalsOfOpen) {
  Text file = write("file", "x");
  fs::create_symlink(root_ / "loop", root_ / "loop");
  EXPECT_EQ(files_.openReadOnly((root_ / "none").string()).error, FileError::NotFound);
  EXPECT_EQ(files_.openReadOnly(file + "/below").error, FileError::NotADirectory);
  EXPECT_EQ(files_.openReadOnly((root_ / "loop").string()).error, FileError::TooManyLinks);
  EXPECT_EQ(files_.openReadOnly((root_ / std::string(300, 'n')).string()).error,
            FileError::NameTooLong);
  EXPECT_EQ(files_.listDirectory((root_ / "none").string()).error, FileError::NotFound);
  EXPECT_EQ(files_.listDirectory(file).error, FileError::NotADirectory);
}

TEST_F(PosixFiles, ListsADirectoryWithoutItsDotEntries) {
  write("a", "");
  fs::create_directory(root_ / "B");
  ListResult listing = files_.listDirectory(root_.string());
  EXPECT_EQ(listing.error, FileError::None);
  EXPECT_THAT(listing.names, UnorderedElementsAre("a", "B"));
}

TEST_F(PosixFiles, GivesTheWorkingDirectoryAsTheSystemDoes) {
  EXPECT_EQ(files_.currentDirectory().path, root_.string());
}

TEST_F(PosixFiles, DescribesWhatWasOpened) {
  struct Case {
    Text path;
    FileKind kind;
    std::uint64_t size;
  };
  // Only the regular file carries a size; a directory gives 0 even where stat reports some other
  // number for it.
  const Case cases[] = {{write("five", "12345"), FileKind::RegularFile, 5},
                        {root_.string(), FileKind::Directory, 0},
                        {"/dev/null", FileKind::CharacterDevice, 0}};
  for (const Case& each : cases) {
    OpenResult opened = files_.openReadOnly(each.path);
    ASSERT_EQ(opened.error, FileError::None) << each.path;
    FileFacts facts = files_.describe(opened.handle);
    EXPECT_EQ(facts.kind, each.kind) << each.path;
    EXPECT_EQ(facts.size, each.size) << each.path;
    files_.close(opened.handle);
  }
}

// /proc shows 0 and /sys a page, whatever their files hold: both sizes are unknown.
TEST_F(PosixFiles, TheKernelsOwnFilesHaveNoSize) {
  const char* sysFile = "/sys/devices/system/cpu/online";
  if (::access(sysFile, R_OK) != 0) GTEST_SKIP() << sysFile << " cannot be read here";
  for (const char* path : {sysFile, "/proc/version"}) {
    OpenResult opened = files_.openReadOnly(path);
    ASSERT_EQ(opened.error, FileError::None) << path;
    FileFacts facts = files_.describe(opened.handle);
    EXPECT_EQ(facts.kind, FileKind::RegularFile) << path;
    EXPECT_EQ(facts.size, 0u) << path;
    files_.close(opened.handle);
  }
}

// A sparse file: its size is past 4 GiB, its data a few bytes.
TEST_F(PosixFiles, ReadsAtAPositionPastFourGiB) {
  Text path = write("sparse", "");
  // 4294967297, one past 2^32. The read at kFar + 1 would become one at 2 if the position were cut
  // to 32 bits, and the hole there holds zeros, not "ar".
  constexpr std::uint64_t kFar = (std::uint64_t{1} << 32) + 1;
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // Growing the file first puts its end 8 bytes past kFar, beyond the three bytes written, so the
  // size checked below comes from the length and not from the data.
  bool made = ::ftruncate(fd, static_cast<off_t>(kFar + 8)) == 0 &&
              ::pwrite(fd, "far", 3, static_cast<off_t>(kFar)) == 3;
  ::close(fd);
  if (!made) GTEST_SKIP() << "no sparse file of that size here";
  OpenResult opened = files_.openReadOnly(path);
  std::array<std::uint8_t, 2> bytes{};
  EXPECT_EQ(files_.readAt(opened.handle, kFar + 1, bytes).count, 2u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "ar");
  EXPECT_EQ(files_.describe(opened.handle).size, kFar + 8);
  files_.close(opened.handle);
}

TEST_F(PosixFiles, ReadsAtAPositionAndShortAtTheEnd) {
  OpenResult opened = files_.openReadOnly(write("abc", "ABC"));
  std::array<std::uint8_t, 2> bytes{};
  // Of the three bytes, position 1 leaves two to read, position 2 one and position 3 none; a short
  // count or 0 marks the end.
  ReadResult first = files_.readAt(opened.handle, 1, bytes);
  EXPECT_EQ(first.count, 2u);
  EXPECT_EQ(bytes[0], 'B');
  EXPECT_EQ(files_.readAt(opened.handle, 2, bytes).count, 1u);
  EXPECT_EQ(files_.readAt(opened.handle, 3, bytes).count, 0u);
  files_.close(opened.handle);

  // A directory opens read-only without complaint; the refusal comes from the read.
  OpenResult directory = files_.openReadOnly(root_.string());
  EXPECT_EQ(files_.readAt(directory.handle, 0, bytes).error, FileError::IsADirectory);
  files_.close(directory.handle);
}

TEST_F(PosixFiles, OpensAFifoWithoutAWriterAtOnce) {
  Text fifo = (root_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A plain blocking open for reading would wait here for a writer that never comes.
  source_.checkOpen("FIFO");
  source_.reset();
  source_.open("fifo");
  EXPECT_TRUE(drain(source_).empty());
  source_.close();
}

// An idle writer leaves the FIFO pending rather than blocking the read; its data and its end
// then come as usual.
TEST_F(PosixFiles, ReadsAFifoWithAnIdleWriterWithoutWaiting) {
  int writer = openFifoWithWriter();
  ASSERT_GE(writer, 0);
  EXPECT_TRUE(source_.dataPending());
  EXPECT_FALSE(source_.atEnd());
  WaitHandle handle = source_.waitHandle();
  EXPECT_FALSE(waitUntilReady({&handle, 1}, 0));
  ASSERT_EQ(::write(writer, "wxyz", 4), 4);
  EXPECT_TRUE(waitUntilReady({&handle, 1}, 5000));
  EXPECT_FALSE(source_.dataPending());
  Bytes bytes = drain(source_, 4);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "wxyz");
  // Empty again with the writer still open means pending; once the writer closes, the same empty
  // FIFO is at its end.
  EXPECT_TRUE(source_.dataPending());
  ::close(writer);
  EXPECT_FALSE(source_.dataPending());
  EXPECT_TRUE(source_.atEnd());
  source_.close();
}

// A writer that pauses after an odd number of bytes has not ended the FIFO's data: the word
// split across its two writes waits for its second byte.
TEST_F(PosixFiles, AWordSplitAcrossTwoWritesOfAFifoIsNotItsEnd) {
  int writer = openFifoWithWriter();
  ASSERT_GE(writer, 0);
  auto takeAvailable = [this] {
    std::string taken;
    while (!source_.dataPending() && !source_.atEnd()) taken += char(source_.nextByte());
    return taken;
  };
  ASSERT_EQ(::write(writer, "abc", 3), 3);
  // "abc" holds one whole word and half of another, so 'c' is kept back until "def" completes it,
  // and the second take gives "cdef".
  EXPECT_EQ(takeAvailable(), "ab");
  EXPECT_FALSE(source_.atEnd());
  ASSERT_EQ(::write(writer, "def", 3), 3);
  EXPECT_EQ(takeAvailable(), "cdef");
  ASSERT_EQ(::write(writer, "g", 1), 1);
  ::close(writer);
  std::string last;  // the first look finds half a word, the next the writer gone
  // Three looks at most, so a source that never reports its end fails the test instead of hanging
  // it.
  for (int look = 0; look < 3 && !source_.atEnd(); ++look) last += takeAvailable();
  EXPECT_EQ(last, "g");
  EXPECT_TRUE(source_.atEnd());
  source_.close();
}

TEST_F(PosixFiles, SendsNoBytePastTheEndOfAFileCutWhileSending) {
  Text path = write("cut", "0123456789");
  source_.reset();
  source_.open("CUT");
  // Three bytes out means the words "01" and "23" are read and '3' is still held. After the cut to
  // 5 it comes out, the read at 4 gets only '4', and that short read ends the data.
  Bytes bytes = drain(source_, 3);
  ASSERT_EQ(::truncate(path.c_str(), 5), 0);
  Bytes rest = drain(source_);
  bytes.insert(bytes.end(), rest.begin(), rest.end());
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "01234");
  source_.close();
}

TEST_F(PosixFiles, ReadsTheSystemsOwnDevicesLikeFiles) {
  source_.checkOpen("C:/dev/null");
  source_.reset();
  source_.open("c:\\dev\\null");
  EXPECT_TRUE(drain(source_).empty());
  source_.close();

  source_.reset();
  source_.open("C:/DEV/ZERO");
  // /dev/zero never ends, so the count is what stops the drain; 9 being odd, the source is closed
  // in the middle of a word.
  EXPECT_EQ(drain(source_, 9), Bytes(9, 0));
  source_.close();
}

TEST_F(PosixFiles, SwitchesATerminalToRawWhileItIsOpen) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_NE(master, -1);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  Text slave = ::ptsname(master);
  // This second descriptor stays open on the terminal side, so its settings can be read before,
  // during and after the source's own use of it.
  int watcher = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_NE(watcher, -1);
  auto canonical = [&] {
    termios settings{};
    ::tcgetattr(watcher, &settings);
    return (settings.c_lflag & ICANON) != 0;
  };
  ASSERT_TRUE(canonical());

  source_.reset();
  source_.open(typed(slave));
  EXPECT_FALSE(canonical());
  // No newline is sent: a terminal in canonical mode would hold the bytes back until the line
  // ended.
  ASSERT_EQ(::write(master, "ab", 2), 2);
  EXPECT_EQ(source_.nextByte(), 'a');
  EXPECT_EQ(source_.nextByte(), 'b');
  source_.close();
  EXPECT_TRUE(canonical());

  ::close(watcher);
  ::close(master);
}

TEST_F(PosixFiles, OpensRedirectedInputAsTheKeyboardTakingNoKey) {
  std::array<int, 2> pipe{};
  ASSERT_EQ(::pipe(pipe.data()), 0);
  ASSERT_EQ(::write(pipe[1], "k", 1), 1);
  // The tests share one process, so its standard input must be put back. No ASSERT may stand
  // between the redirect and the restore, since it would return early and leave the pipe in place.
  int savedInput = ::dup(STDIN_FILENO);
  ::dup2(pipe[0], STDIN_FILENO);

  EXPECT_EQ(failureNumber([&] { source_.checkOpen("KYBD:"); }), 0);
  char key = 0;
  EXPECT_EQ(::read(STDIN_FILENO, &key, 1), 1);
  EXPECT_EQ(key, 'k');

  ::dup2(savedInput, STDIN_FILENO);
  for (int fd : {savedInput, pipe[0], pipe[1]}) ::close(fd);
}

}  // namespace
}  // namespace kovran
