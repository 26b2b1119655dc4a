// What the byte source tells about a failure beside its number: the file as named, the errno the
// system gave, and the name the 8+3 rules made of it when that name does not exist.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "byte_source_test_support.h"
#include "fake_file_system.h"
#include "recording_serial_check.h"
#include "support/temp_directory.h"
#include "transfer/posix_file_system.h"

namespace kovran {
namespace {

// The current directory holds one file and one subdirectory, both in upper case, so each typed
// name either reaches one of them or shows where the search stopped.
class SourceFailureDetail : public testing::Test {
 protected:
  SourceFailureDetail() {
    files_.setCurrentDirectory("/work");
    files_.addFile("/work/FW.BIN", Text("ab"));
    files_.addDirectory("/work/SUB");
  }

  // A check that passes is recorded as a test failure and gives an empty detail, so the caller's
  // remaining comparisons still run.
  FailureDetail detailOfCheck(const Text& typed) {
    try {
      source_.checkOpen(typed);
    } catch (const Failure& failure) {
      return failure.detail();
    }
    ADD_FAILURE() << typed << " passed the open check";
    return {};
  }

  // Both fakes stand before source_ because members are built in declaration order and source_ is
  // handed them.
  FakeFileSystem files_;
  RecordingSerialCheck serial_;
  WordByteSource source_{files_, serial_};
};

TEST_F(SourceFailureDetail, NamesTheTypedFileAndTheNameTheRulesMade) {
  struct Case {
    Text typed;
    Text missing;
  };
  // "longfirmware" has no dot: eight letters become the name, "war" the extension, and the last
  // "e" is dropped. For a name with a directory, only the part that was not found is reported.
  const Case cases[] = {
      {"longfirmware", "LONGFIRM.WAR"},
      {"sub\\abcdefghij", "ABCDEFGH.IJ"},
      {"fw.bim", "FW.BIM"},
  };
  for (const Case& c : cases) {
    FailureDetail detail = detailOfCheck(c.typed);
    EXPECT_EQ(detail.subject, FailureSubject::File) << c.typed;
    EXPECT_EQ(detail.name, c.typed);
    EXPECT_EQ(detail.missingName, c.missing) << c.typed;
  }
}

TEST_F(SourceFailureDetail, ARefusedNameOrADirectoryNamesNoMissingFile) {
  // The first two names break a rule before any lookup, so there is no prepared name to report.
  // SUB does exist, but as a directory.
  EXPECT_EQ(detailOfCheck("long_firmware.bin").missingName, "");
  EXPECT_EQ(detailOfCheck("*.TXT").missingName, "");
  EXPECT_EQ(detailOfCheck("*.TXT").name, "*.TXT");
  EXPECT_EQ(detailOfCheck("SUB").missingName, "");
  EXPECT_EQ(detailOfCheck("SUB").subject, FailureSubject::File);
}

TEST_F(SourceFailureDetail, APathIsOpenedAsGivenWithoutTheNameRules) {
  files_.addFile("/data/firmware-image.long.bin", Text("xyz"));
  source_.reset();
  // Fourteen characters before the first of two dots would be refused by the name rules.
  source_.openPath("/data/firmware-image.long.bin");
  EXPECT_EQ(source_.fileSize(), 3u);
  EXPECT_EQ(drain(source_), (Bytes{'x', 'y', 'z'}));
  source_.close();
  // No case folding either: the name rules would find FW.BIN for this.
  EXPECT_THROW(source_.openPath("/work/fw.bin"), Failure);
}

TEST(PosixOpenRefusal, CarriesTheErrno) {
  TempDirectory directory;
  std::string file = (directory.path() / "plain").string();
  std::ofstream(file) << "x";
  struct Case {
    std::string path;
    int error;
  };
  PosixFileSystem files;
  // The second path uses a plain file as if it were a directory, which gives ENOTDIR rather than
  // ENOENT.
  for (const Case& c : {Case{file + ".missing", ENOENT}, Case{file + "/child", ENOTDIR}}) {
    OpenResult result = files.openReadOnly(c.path);
    EXPECT_EQ(result.handle, -1) << c.path;
    EXPECT_EQ(result.systemError, c.error) << c.path;
  }
  OpenResult opened = files.openReadOnly(file);
  EXPECT_EQ(opened.systemError, 0);
  files.close(opened.handle);
}

}  // namespace
}  // namespace kovran
