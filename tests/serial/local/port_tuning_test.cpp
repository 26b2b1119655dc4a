#include "serial/local/port_tuning.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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
                           "pid=42\nlow_latency=on\n", "pid=42\ncolour=red\n", "pid=42\n\n"}) {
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

struct RecordCase {
  const char* name;
  const char* levelBefore;  // what the fake sysfs holds when the port is opened
  Owner recordOwner;        // a record of level 8 left by this owner
  const char* levelWhileOpen;
  const char* levelAfter;
  bool recordAfter;  // the record found before the open is still there
};

void PrintTo(const RecordCase& c, std::ostream* out) { *out << c.name; }

// The pty as COM1 with a fake /sys/class/tty and a runtime folder of the test's own; a pty has
// no low-latency flag, so the trigger stands for both settings.
class TuningRecordTest : public ::testing::TestWithParam<RecordCase> {
 protected:
  void SetUp() override {
    fs::path ttyDirectory = sysfs.path() / ttyName(pty.portPath());
    fs::create_directories(ttyDirectory);
    attribute = ttyDirectory / "rx_trig_bytes";
    std::ofstream(attribute) << GetParam().levelBefore << "\n";
    struct stat info {};
    ASSERT_EQ(::stat(pty.portPath().c_str(), &info), 0);
    record = runtime.path() / "kovran" / ("tuning-" + deviceNumberName(info.st_rdev));
    roots.ttyClass = sysfs.path().string();
    roots.lockFolder = runtime.path().string();
    roots.runtimeFolder = (runtime.path() / "kovran").string();
  }

  void leaveRecord(int ownerPid) {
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
  TempDirectory runtime;
  fs::path attribute;
  fs::path record;
  PortRoots roots;
};

TEST_P(TuningRecordTest, TheLevelBeforeTheLoweringOutlivesTheRunThatLoweredIt) {
  const RecordCase& c = GetParam();
  if (c.recordOwner == Owner::Gone) leaveRecord(pidOfAGoneProcess());
  if (c.recordOwner == Owner::Alive) leaveRecord(static_cast<int>(::getppid()));
  std::string recordBefore = contents(record);

  std::unique_ptr<SerialPort> port = PosixSerialPorts(com1As(pty.portPath()), roots).take(0);
  EXPECT_EQ(level(), std::string(c.levelWhileOpen) + "\n");
  if (c.recordOwner != Owner::Alive) {
    std::optional<RecordedTuning> kept = parseTuningRecord(contents(record));
    ASSERT_TRUE(kept) << "no record while the port is open";
    EXPECT_EQ(*kept, (RecordedTuning{static_cast<int>(::getpid()), {"8", false}}));
  }
  port.reset();
  EXPECT_EQ(level(), std::string(c.levelAfter) + "\n");
  EXPECT_EQ(fs::exists(record), c.recordAfter);
  if (c.recordAfter) {
    EXPECT_EQ(contents(record), recordBefore);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Records, TuningRecordTest,
    ::testing::Values(RecordCase{"NoneLeft", "8", Owner::None, "1", "8", false},
                      RecordCase{"LeftByARunThatIsGone", "1", Owner::Gone, "1", "8", false},
                      RecordCase{"KeptByARunStillGoing", "1", Owner::Alive, "1", "1", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kovran
