#include "serial/local/device_locks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "serial/local/device_node.h"
#include "serial/local/posix_device_facts.h"
#include "support/serial/port_take.h"
#include "support/serial/pty_pair.h"
#include "serial/port_choice.h"
#include "support/temp_directory.h"

namespace kovran {
namespace {

namespace fs = std::filesystem;

struct OwnerCase {
  const char* text;
  std::optional<int> owner;
};

TEST(LockFileText, OwnerIsReadInTheUsualFormAndAsAPlainNumber) {
  EXPECT_EQ(lockFileText(1234), "      1234\n");
  const OwnerCase cases[] = {
      {"      1234\n", 1234},  {"1234\n", 1234},      {"1234", 1234},
      {"", std::nullopt},      {"\n", std::nullopt},  {"abc\n", std::nullopt},
      {"12x\n", std::nullopt}, {"0\n", std::nullopt}, {"-5\n", std::nullopt}};
  for (const OwnerCase& c : cases)
    EXPECT_EQ(lockFileOwner(c.text), c.owner) << '"' << c.text << '"';
}

TEST(LockFileText, NameIsThePathBelowDevOrTheNodesOwnName) {
  EXPECT_EQ(lockFileName("/dev/ttyS0"), "ttyS0");
  EXPECT_EQ(lockFileName("/dev/pts/3"), "pts_3");
  EXPECT_EQ(lockFileName("/tmp/kovran-x/alias"), "alias");
}

// A process that lives until the test ends it.
class WaitingChild {
 public:
  WaitingChild() : pid_(::fork()) {
    if (pid_ == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ~WaitingChild() { end(); }
  int pid() const { return pid_; }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -pid_;
  }

 private:
  int pid_;
};

std::string fileText(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The pty as COM1 with a lock folder of the test's own.
class DeviceLocksTest : public ::testing::Test {
 protected:
  void SetUp() override { roots.lockFolder = locks.path().string(); }
  std::unique_ptr<SerialPort> take(const std::string& path) {
    return PosixSerialPorts(com1As(path), roots).take(0);
  }
  fs::path nameLock() const { return locks.path() / ("LCK.." + lockFileName(pty.portPath())); }

  PtyPair pty;
  TempDirectory locks;
  TempDirectory nodes;
  PortRoots roots;
};

// flock holds a node, and root passes TIOCEXCL: without a lock on the device number two
// programs run as root would share the port. A pty's node outside its devpts does not even
// open (EIO), so the guest shows the sharing itself on a UART; here the lock on the device
// refuses the second node before it is opened, and is free again once the port is given back.
TEST_F(DeviceLocksTest, ASecondNodeForTheSameDeviceFindsItInUse) {
  std::string alias = (nodes.path() / "alias").string();
  struct stat info {};
  ASSERT_EQ(::stat(pty.portPath().c_str(), &info), 0);
  if (::mknod(alias.c_str(), S_IFCHR | 0600, info.st_rdev) != 0) {
    GTEST_SKIP() << "mknod refused: " << std::strerror(errno);
  }
  std::unique_ptr<SerialPort> held = take(pty.portPath());
  std::optional<FailureDetail> detail = takeFailureDetail(alias, roots);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->systemError, EWOULDBLOCK);
  EXPECT_EQ(detail->holderPid, ::getpid());
  EXPECT_EQ(detail->name, alias);
  held.reset();
  std::optional<FailureDetail> after = takeFailureDetail(alias, roots);
  EXPECT_TRUE(!after || after->systemError != EWOULDBLOCK);
}

// The port listing finds a holder where taking the port would: the node's own lock, the lock
// on its device number, or a live owner of its LCK.. file; a stale one holds nothing.
TEST_F(DeviceLocksTest, TheListingsFactsFindTheHolderByEachLock) {
  PosixDeviceFacts facts("/proc", locks.path().string());
  EXPECT_FALSE(facts.portHolder(pty.portPath()));
  {
    std::unique_ptr<SerialPort> held = take(pty.portPath());
    std::optional<LockHolder> holder = facts.portHolder(pty.portPath());
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->pid, ::getpid());
  }
  struct stat info {};
  ASSERT_EQ(::stat(pty.portPath().c_str(), &info), 0);
  std::string numberLock = (locks.path() / ("kovran-dev-" + deviceNumberName(info.st_rdev))).string();
  int fd = takeFileLock(numberLock);
  ASSERT_GE(fd, 0);
  std::optional<LockHolder> byNumber = facts.portHolder(pty.portPath());
  giveBackFileLock(fd, numberLock);
  ASSERT_TRUE(byNumber);
  EXPECT_EQ(byNumber->pid, ::getpid());

  WaitingChild owner;
  std::ofstream(nameLock()) << lockFileText(owner.pid());
  std::optional<LockHolder> byName = facts.portHolder(pty.portPath());
  ASSERT_TRUE(byName);
  EXPECT_EQ(byName->pid, owner.pid());
  owner.end();
  EXPECT_FALSE(facts.portHolder(pty.portPath()));
}

TEST_F(DeviceLocksTest, GivingThePortBackLeavesNoFileInTheLockFolder) {
  std::unique_ptr<SerialPort> held = take(pty.portPath());
  EXPECT_FALSE(fs::is_empty(locks.path()));
  held.reset();
  EXPECT_TRUE(fs::is_empty(locks.path()));
}

// Each round: take the lock, claim a marker only one holder may have, give both back. A
// holder that finds the marker already claimed shares the lock with the other process.
int raceForTheLock(const std::string& lockPath, const std::string& marker, int rounds) {
  int held = 0;
  for (int round = 0; round < rounds; ++round) {
    int fd = takeFileLock(lockPath);
    if (fd < 0) {
      if (errno != EWOULDBLOCK) return 2;
      continue;
    }
    int claim = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (claim < 0) return 1;
    ::close(claim);
    ::unlink(marker.c_str());
    giveBackFileLock(fd, lockPath);
    ++held;
  }
  return held > 0 ? 0 : 3;
}

TEST(FileLock, TwoProcessesRacingForItNeverHoldItTogether) {
  TempDirectory folder;
  std::string lockPath = (folder.path() / "kovran-dev-4-64").string();
  std::string marker = (folder.path() / "holder").string();
  constexpr int kRounds = 20000;
  pid_t racers[2];
  for (pid_t& racer : racers) {
    racer = ::fork();
    ASSERT_GE(racer, 0);
    if (racer == 0) ::_exit(raceForTheLock(lockPath, marker, kRounds));
  }
  for (pid_t racer : racers) {
    int status = 0;
    ASSERT_EQ(::waitpid(racer, &status, 0), racer);
    ASSERT_TRUE(WIFEXITED(status));
    // 1: the lock was shared; 2: a refusal other than "busy"; 3: never won in all rounds.
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_FALSE(fs::exists(lockPath));
}

TEST(FileLock, ABusyLockIsRefusedAndFreeOnceGivenBack) {
  TempDirectory folder;
  std::string lockPath = (folder.path() / "kovran-dev-4-64").string();
  int first = takeFileLock(lockPath);
  ASSERT_GE(first, 0);
  EXPECT_EQ(takeFileLock(lockPath), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  giveBackFileLock(first, lockPath);
  int second = takeFileLock(lockPath);
  EXPECT_GE(second, 0);
  giveBackFileLock(second, lockPath);
}

TEST_F(DeviceLocksTest, ALiveOwnersLockFileKeepsThePortAndAStaleOneIsReplaced) {
  WaitingChild owner;
  std::ofstream(nameLock()) << lockFileText(owner.pid());
  std::optional<FailureDetail> detail = takeFailureDetail(pty.portPath(), roots);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->systemError, EBUSY);
  EXPECT_EQ(detail->holderPid, owner.pid());
  EXPECT_EQ(fileText(nameLock()), lockFileText(owner.pid()));

  owner.end();
  std::unique_ptr<SerialPort> held = take(pty.portPath());
  EXPECT_EQ(fileText(nameLock()), lockFileText(::getpid()));
  held.reset();
  EXPECT_FALSE(fs::exists(nameLock()));
}

TEST_F(DeviceLocksTest, ALockFileAnotherProgramMadeAfterOursIsLeftInPlace) {
  std::unique_ptr<SerialPort> held = take(pty.portPath());
  WaitingChild other;
  std::ofstream(nameLock()) << other.pid() << "\n";
  held.reset();
  EXPECT_EQ(fileText(nameLock()), std::to_string(other.pid()) + "\n");
}

TEST_F(DeviceLocksTest, WithoutALockFolderTheNodesLocksAloneHoldThePort) {
  roots.lockFolder = (locks.path() / "missing").string();
  std::unique_ptr<SerialPort> held = take(pty.portPath());
  std::optional<FailureDetail> detail = takeFailureDetail(pty.portPath(), roots);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->systemError, EWOULDBLOCK);
  EXPECT_EQ(detail->holderPid, 0);
}

}  // namespace
}  // namespace kovran
