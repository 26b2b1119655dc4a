#include "serial/local/port_tuning.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "support/serial/port_take.h"
#include "support/serial/pty_pair.h"
#include "serial/local/device_node.h"
#include "serial/port_choice.h"
#include "support/temp_directory.h"

namespace kovran {
namespace {

namespace fs = std::filesystem;

TEST(TuningRecordText, ReadsBackWhatWasWrittenAndRefusesAnythingElse) {
  for (const RecordedTuning& record :
       {RecordedTuning{42, {"8", true}}, RecordedTuning{42, {"14", false}},
        RecordedTuning{7, {std::nullopt, true}}}) {
    EXPECT_EQ(parseTuningRecord(tuningRecordText(record)), record) << tuningRecordText(record);
  }
  for (const char* text : {"", "pid=42\nrx_trig_bytes=8", "rx_trig_bytes=8\n", "pid=x\n",
                           "pid=42\nlow_latency=on\n", "pid=42\ncolour=red\n", "pid=42\n\n",
                           "pid=42\nrx_trig_bytes=8 > /etc/x\n", "pid=42\nrx_trig_bytes=99999\n"}) {
    EXPECT_FALSE(parseTuningRecord(text)) << '"' << text << '"';
  }
}

// A pid that no process has: a child that has been reaped.
int pidOfAGoneProcess() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return static_cast<int>(child);
}

enum class Owner { None, Gone, Alive };
// The lock folder, which every user's run shares, and the runtime folder behind it.
enum class Place { Lock, Runtime };

struct RecordCase {
  const char* name;
  const char* levelBefore;  // what the fake sysfs holds when the port is opened
  Owner recordOwner;        // a record of level 8 left by this owner
  Place leftIn;             // where that record was left
  bool lockWritable;        // false: the lock folder does not exist
  bool runtimeGiven;        // false: no runtime folder either
  const char* levelWhileOpen;
  std::optional<Place> keptIn;  // where this run keeps its record; none: nowhere
  const char* levelAfter;
  bool recordAfter;  // the record found before the open is still there
};

void PrintTo(const RecordCase& c, std::ostream* out) { *out << c.name; }

// The pty as COM1 with a fake /sys/class/tty and lock and runtime folders of the test's own; a
// pty has no low-latency flag, so the trigger stands for both settings.
class TuningRecordTest : public ::testing::TestWithParam<RecordCase> {
 protected:
  void SetUp() override {
    const RecordCase& c = GetParam();
    fs::path ttyDirectory = sysfs.path() / ttyName(pty.portPath());
    fs::create_directories(ttyDirectory);
    attribute = ttyDirectory / "rx_trig_bytes";
    std::ofstream(attribute) << c.levelBefore << "\n";
    struct stat info {};
    ASSERT_EQ(::stat(pty.portPath().c_str(), &info), 0);
    fs::path lockFolder = c.lockWritable ? folders.path() / "lock" : folders.path() / "missing";
    if (c.lockWritable) fs::create_directories(lockFolder);
    fs::create_directory(folders.path() / "run");  // as /run or $XDG_RUNTIME_DIR is
    fs::path runtimeFolder = folders.path() / "run" / "kovran";
    records[Place::Lock] = lockFolder / ("kovran-tuning-" + deviceNumberName(info.st_rdev));
    records[Place::Runtime] = runtimeFolder / ("tuning-" + deviceNumberName(info.st_rdev));
    roots.ttyClass = sysfs.path().string();
    roots.lockFolder = lockFolder.string();
    roots.runtimeFolder = c.runtimeGiven ? runtimeFolder.string() : std::string();
  }

  void leaveRecord(const fs::path& record, int ownerPid) {
    fs::create_directories(record.parent_path());
    std::ofstream(record) << tuningRecordText({ownerPid, {"8", false}});
  }
  std::string contents(const fs::path& path) const {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text;
  }
  std::string level() const { return contents(attribute); }

  PtyPair pty;
  TempDirectory sysfs;
  TempDirectory folders;
  fs::path attribute;
  std::map<Place, fs::path> records;
  PortRoots roots;
};

TEST_P(TuningRecordTest, TheLevelBeforeTheLoweringOutlivesTheRunThatLoweredIt) {
  const RecordCase& c = GetParam();
  const fs::path& left = records[c.leftIn];
  if (c.recordOwner == Owner::Gone) leaveRecord(left, pidOfAGoneProcess());
  if (c.recordOwner == Owner::Alive) leaveRecord(left, static_cast<int>(::getppid()));
  std::string recordBefore = contents(left);

  std::unique_ptr<SerialPort> port = PosixSerialPorts(com1As(pty.portPath()), roots).take(0);
  EXPECT_EQ(level(), std::string(c.levelWhileOpen) + "\n");
  if (c.keptIn) {
    std::optional<RecordedTuning> kept = parseTuningRecord(contents(records[*c.keptIn]));
    ASSERT_TRUE(kept) << "no record while the port is open";
    EXPECT_EQ(*kept, (RecordedTuning{static_cast<int>(::getpid()), {"8", false}}));
  }
  for (const auto& [place, record] : records) {
    if (place != c.keptIn && (place != c.leftIn || c.recordOwner != Owner::Alive)) {
      EXPECT_FALSE(parseTuningRecord(contents(record))) << record << " while open";
    }
  }
  port.reset();
  EXPECT_EQ(level(), std::string(c.levelAfter) + "\n");
  EXPECT_EQ(fs::exists(left), c.recordAfter);
  if (c.recordAfter) {
    EXPECT_EQ(contents(left), recordBefore);
  }
  if (c.keptIn) {
    EXPECT_FALSE(fs::exists(records[*c.keptIn])) << "the record outlived the run";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Records, TuningRecordTest,
    ::testing::Values(
        RecordCase{"NoneLeft", "8", Owner::None, Place::Lock, true, true, "1", Place::Lock, "8",
                   false},
        RecordCase{"LeftByARunThatIsGone", "1", Owner::Gone, Place::Lock, true, true, "1",
                   Place::Lock, "8", false},
        RecordCase{"KeptByARunStillGoing", "1", Owner::Alive, Place::Lock, true, true, "1",
                   std::nullopt, "1", true},
        RecordCase{"RuntimeFolderWhereTheLockFolderIsMissing", "8", Owner::None, Place::Lock,
                   false, true, "1", Place::Runtime, "8", false},
        // An older run, or one that could not write the lock folder, kept it there.
        RecordCase{"LeftInTheRuntimeFolderByARunThatIsGone", "1", Owner::Gone, Place::Runtime,
                   true, true, "1", Place::Lock, "8", false},
        RecordCase{"NowhereToKeepARecordLowersNothing", "8", Owner::None, Place::Lock, false,
                   false, "8", std::nullopt, "8", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The next run on the device may be another user's: it must be able to rewrite the record.
TEST(SharedTuningRecord, IsLeftWritableForEveryUserWhateverTheUmask) {
  TempDirectory folder;
  mode_t before = ::umask(022);
  TuningRecord record({{(folder.path() / "kovran-tuning-1-2").string(), true}});
  bool kept = record.keep({"8", false});
  ::umask(before);
  ASSERT_TRUE(kept);
  EXPECT_EQ(fs::status(folder.path() / "kovran-tuning-1-2").permissions() & fs::perms::all,
            fs::perms(0666));
}

// In a sticky lock folder a user's run can neither remove nor replace a record that another
// user's killed run left there; it must still put it out of the way and keep its own in it.
TEST(SharedTuningRecord, AnotherUsersRunEmptiesItAndKeepsItsOwnInIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a part as another user";
  TempDirectory folder;
  fs::permissions(folder.path(), fs::perms(01777));
  std::string path = (folder.path() / "kovran-tuning-1-2").string();
  ASSERT_TRUE(TuningRecord({{path, true}}).keep({"8", false}));
  pid_t child = ::fork();
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(10);
    TuningRecord record({{path, true}});
    if (!record.read()) ::_exit(11);
    record.drop();
    if (TuningRecord({{path, true}}).read()) ::_exit(12);  // emptied, not removed
    ::_exit(record.keep({"14", true}) ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(parseTuningRecord(text), (RecordedTuning{child, {"14", true}}));
}

}  // namespace
}  // namespace kovran
