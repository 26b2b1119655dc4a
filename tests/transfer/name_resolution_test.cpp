/*
 * Checks how a prepared name finds its entry in a file system that tells upper from lower case.
 * matchingEntry is first tried on plain lists, then the whole path from typed name to bytes runs
 * through WordByteSource and PosixFileSystem on real files. Each file's content says which entry
 * it is, so the bytes sent show which one was chosen.
 */
#include "transfer/name_resolution.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "byte_source_test_support.h"
#include "support/temp_directory.h"
#include "recording_serial_check.h"
#include "transfer/posix_file_system.h"

namespace kovran {
namespace {

namespace fs = std::filesystem;

// An entry equal byte for byte wins; otherwise the lowest in byte order among those that match
// loosely, wherever it stands in the list.
TEST(MatchingEntry, PrefersExactBytesThenByteOrder) {
  struct Case {
    const char* component;
    std::vector<Text> entries;
    std::optional<Text> expected;
  };
  // "Data.bin" beats "data.bin" because "D" is 0x44 and "d" is 0x64. Blanks are ignored at the end
  // of name and extension but count in front, and only ASCII letters fold, so \xc9 does not find
  // \xe9. Entries are not cut to eight plus three, and an empty component matches nothing, not
  // even a blank entry.
  const Case cases[] = {
      {"DATA.BIN", {"other", "data.bin"}, "data.bin"},
      {"DATA.BIN", {"data.bin", "DATA.BIN", "Data.Bin"}, "DATA.BIN"},
      {"DATA.BIN", {"data.bin", "Data.bin", "dAta.bin"}, "Data.bin"},
      {"FILE .TXT", {"file.txt"}, "file.txt"},
      {"FILE.TXT", {"FILE .TXT "}, "FILE .TXT "},
      {"FILE .TXT", {"FILE.TXT", "FILE .TXT"}, "FILE .TXT"},
      {"FILE.TXT", {"FILE .TXT", "FILE.TXT"}, "FILE.TXT"},
      {"FILE", {"file.", "FILE.TXT"}, "file."},
      {"FILE.", {"file"}, "file"},
      {"\xe9T\xe9", {"\xe9t\xe9"}, "\xe9t\xe9"},
      {"\xc9T\xc9", {"\xe9t\xe9"}, std::nullopt},
      {"ARCHIVE.TAR", {"archive.tar.gz"}, std::nullopt},
      {" FILE", {"file"}, std::nullopt},
      {"", {" "}, std::nullopt},
  };
  for (const Case& each : cases) {
    EXPECT_EQ(matchingEntry(each.component, each.entries), each.expected)
        << "component: " << each.component;
  }
}

// A real directory tree under a fresh temporary directory, which is also the working directory.
class RealTree : public testing::Test {
 protected:
  void write(const fs::path& relative, const std::string& content) {
    fs::create_directories((root_ / relative).parent_path());
    // The stream is a temporary that closes at the end of the statement, so the content is on disk
    // before anything reads it.
    std::ofstream(root_ / relative, std::ios::binary) << content;
  }

  // Resetting first lets one source send several names in turn. drain stops at 1 << 20 bytes, so
  // longer content would come back cut.
  std::string sent(const Text& typed) {
    source_.reset();
    source_.open(typed);
    Bytes bytes = drain(source_);
    source_.close();
    return std::string(bytes.begin(), bytes.end());
  }

  int checkFailure(const Text& typed) {
    return failureNumber([&] { source_.checkOpen(typed); });
  }

  // tree_ comes first because root_ is initialised from its path.
  TempWorkingDirectory tree_;
  fs::path root_ = tree_.path();
  PosixFileSystem files_;
  RecordingSerialCheck serial_;
  WordByteSource source_{files_, serial_};
};

TEST_F(RealTree, FindsEntriesWhateverTheirCase) {
  write("data.bin", "lower");
  write("REPORT.TXT", "upper");
  write("Sub/Mixed.Txt", "mixed");
  EXPECT_EQ(sent("DATA.BIN"), "lower");
  EXPECT_EQ(sent("report.txt"), "upper");
  EXPECT_EQ(sent("sub\\mixed.txt"), "mixed");
}

TEST_F(RealTree, TakesTheExactEntryThenTheFirstInByteOrder) {
  write("one/mix.txt", "lower");
  write("one/MIX.TXT", "exact");
  write("one/Mix.txt", "title");
  write("two/mix.TXT", "lower");
  write("two/Mix.txt", "title");
  EXPECT_EQ(sent("one\\mix.txt"), "exact");
  EXPECT_EQ(sent("two\\mix.txt"), "title");
}

TEST_F(RealTree, IgnoresTrailingBlanksOfNameAndExtension) {
  write("file.txt", "plain");
  write("PAD .DAT", "padded");
  // With both spellings on disk, each typed form must find its own; the other files have one
  // spelling and show the loose match in both directions.
  write("TWO.TXT", "plain");
  write("TWO .TXT", "padded");
  EXPECT_EQ(sent("FILE .TXT"), "plain");
  EXPECT_EQ(sent("TWO.TXT"), "plain");
  EXPECT_EQ(sent("TWO .TXT"), "padded");
  EXPECT_EQ(sent("pad.dat"), "padded");
  EXPECT_EQ(sent("FILE.TXT "), "plain");
}

TEST_F(RealTree, ShapesTheTypedNameBeforeLookingItUp) {
  // No file bears the name as typed, so a lookup before shaping would find neither.
  write("abcdefgh.ij", "shaped");
  write("report.tex", "cut");
  EXPECT_EQ(sent("ABCDEFGHIJ"), "shaped");
  EXPECT_EQ(sent("REPORT.TEXT"), "cut");
}

TEST_F(RealTree, ClimbsIntoTheWorkingDirectoryWithDotDot) {
  write("up.txt", "above");
  write("work/sub/here.txt", "here");
  // This follows the writes because they create the directory. Two levels down, "..\..\" leads
  // back exactly to the root of the tree.
  fs::current_path(root_ / "work" / "sub");
  EXPECT_EQ(sent("..\\..\\UP.TXT"), "above");
  EXPECT_EQ(sent(".\\HERE.TXT"), "here");
}

TEST_F(RealTree, FindsAnAbsoluteName) {
  // The directories above the file are typed too and get shaped like the rest, so a long one would
  // no longer be found.
  for (const fs::path& component : root_.relative_path()) {
    if (component.string().size() > 8 || component.has_extension()) {
      GTEST_SKIP() << "the temporary directory has a name longer than eight plus three";
    }
  }
  write("abs.txt", "absolute");
  std::string typed = "C:" + (root_ / "ABS.TXT").string();
  EXPECT_EQ(sent(typed), "absolute");
}

TEST_F(RealTree, RefusesWhatIsNoFileWithItsNumber) {
  write("data.bin", "x");
  fs::create_directory(root_ / "dir");
  // 75 is a directory where a file is wanted, 76 a missing directory or a file in its place, 53 a
  // missing file. "DIR\" ends in an empty component, which matches no entry.
  EXPECT_EQ(checkFailure("DIR"), 75);
  EXPECT_EQ(checkFailure("NODIR\\X"), 76);
  EXPECT_EQ(checkFailure("DATA.BIN\\X"), 76);
  EXPECT_EQ(checkFailure("NOFILE"), 53);
  EXPECT_EQ(checkFailure("DIR\\"), 53);
  EXPECT_EQ(failureNumber([&] { source_.open("DIR"); }), 75);
  EXPECT_EQ(failureNumber([&] { source_.open("NOFILE"); }), 53);
}

TEST_F(RealTree, OpensAFileMarkedReadOnly) {
  write("locked.txt", "locked");
  fs::permissions(root_ / "locked.txt", fs::perms::owner_read | fs::perms::group_read |
                                            fs::perms::others_read);
  EXPECT_EQ(checkFailure("LOCKED.TXT"), 0);
  EXPECT_EQ(sent("LOCKED.TXT"), "locked");
}

// Even the superuser may not open these for writing, so they show that both opens only read.
TEST(ReadOnlyFile, ThatRefusesWritingToEveryoneIsSentWhole) {
  for (const char* path : {"/proc/sys/kernel/ostype", "/sys/kernel/notes"}) {
    // Only a refusal with EACCES qualifies the file. close runs only after a successful open, so
    // errno still belongs to the open when it is tested.
    int fd = ::open(path, O_RDWR);
    if (fd != -1) ::close(fd);
    if (fd != -1 || errno != EACCES || ::access(path, R_OK) != 0) continue;
    std::ifstream file(path, std::ios::binary);
    // Read to the end rather than by size, since files under /proc commonly report a size of 0.
    std::string expected((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    PosixFileSystem files;
    RecordingSerialCheck serial;
    WordByteSource source(files, serial);
    std::string typed = "C:" + std::string(path);
    source.checkOpen(typed);
    source.reset();
    source.open(typed);
    Bytes bytes = drain(source);
    source.close();
    // Without this, an empty file would let the comparison pass with nothing sent.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected) << path;
    return;
  }
  GTEST_SKIP() << "no file here refuses write access to everyone";
}

}  // namespace
}  // namespace kovran
