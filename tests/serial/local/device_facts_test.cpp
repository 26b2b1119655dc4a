/*
 * Checks what is learned about a device node: who holds a lock on it, who may use it and what kind
 * of node it is. The lock table's parser runs on a fixed text, while PosixDeviceFacts is asked
 * about real files, a pty and /dev/null, so those tests depend on the running system's own
 * answers.
 */
#include "serial/local/device_facts.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>

#include "serial/local/port_discovery.h"
#include "serial/local/posix_device_facts.h"
#include "support/serial/pty_pair.h"
#include "support/temp_directory.h"

namespace kovran {
namespace {

// Lines in the form of /proc/locks: the device's major and minor are hexadecimal, the inode after
// them decimal. The "->" line is a process still waiting for lock 2, so 5151 must not be reported
// as its holder.
constexpr const char* kTable =
    "1: POSIX  ADVISORY  WRITE 900 00:1a:77 0 EOF\n"
    "2: FLOCK  ADVISORY  WRITE 4242 00:05:1234 0 EOF\n"
    "2: -> FLOCK  ADVISORY  WRITE 5151 00:05:1234 0 EOF\n"
    "3: OFDLCK ADVISORY  READ  -1 fd:01:99 0 EOF\n";

struct LockCase {
  unsigned major;
  unsigned minor;
  unsigned long inode;
  std::optional<int> pid;
};

class LockTable : public ::testing::TestWithParam<LockCase> {};

TEST_P(LockTable, FindsTheHolderNotAWaiter) {
  const LockCase& c = GetParam();
  EXPECT_EQ(lockHolderPid(kTable, c.major, c.minor, c.inode), c.pid);
}

// Inode 123 must not match the line of 1234 by its leading digits, and minor 6 must not match on
// the inode alone. A pid of -1 is passed on as it stands, since an open file description lock
// belongs to no single process.
INSTANTIATE_TEST_SUITE_P(Cases, LockTable,
                         ::testing::Values(LockCase{0, 5, 1234, 4242},
                                           LockCase{0, 0x1a, 77, 900},
                                           LockCase{0xfd, 1, 99, -1},  // hexadecimal numbers
                                           LockCase{0, 5, 123, std::nullopt},
                                           LockCase{0, 6, 1234, std::nullopt}));

TEST(PosixDeviceFacts, FindsTheProcessHoldingAFlock) {
  TempDirectory directory;
  std::string path = (directory.path() / "node").string();
  std::ofstream(path) << "x";
  PosixDeviceFacts facts;
  EXPECT_EQ(facts.lockHolder(path), std::nullopt);
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // Asked while the descriptor is open, because closing it gives up the flock; the checks come
  // after the close so that a failed one leaves no descriptor behind.
  std::optional<LockHolder> holder = facts.lockHolder(path);
  ::close(fd);
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->pid, ::getpid());
  EXPECT_FALSE(holder->command.empty());
}

TEST(PosixDeviceFacts, TellsOwnerGroupAndPermissions) {
  TempDirectory directory;
  std::string path = (directory.path() / "node").string();
  std::ofstream(path) << "x";
  PosixDeviceFacts facts;
  ::chmod(path.c_str(), 0660);
  NodeFacts shared = facts.node(path);
  EXPECT_TRUE(shared.exists);
  EXPECT_TRUE(shared.groupMayReadWrite);
  EXPECT_FALSE(shared.ownerGroup.empty());
  ::chmod(path.c_str(), 0600);
  // Mode 0600 takes the group's bits away from the same file, so the answer has to come from the
  // node's present mode, not from the earlier look.
  EXPECT_FALSE(facts.node(path).groupMayReadWrite);
  EXPECT_FALSE(facts.node(path + ".missing").exists);
}

TEST(PosixDeviceFacts, TellsTheKindOfNode) {
  TempDirectory directory;
  std::string path = (directory.path() / "node").string();
  std::ofstream(path) << "x";
  PtyPair pty;
  PosixDeviceFacts facts;
  // Being a character device is not enough for a serial line: /dev/null is one too, and is told
  // apart from the pty by its major number.
  EXPECT_EQ(nodeKindOf(facts.node(path)), NodeKind::NotCharacterDevice);
  EXPECT_EQ(nodeKindOf(facts.node("/dev/null")), NodeKind::NotSerialLine);
  EXPECT_EQ(nodeKindOf(facts.node(pty.portPath())), NodeKind::PseudoTerminal);
  EXPECT_EQ(nodeKindOf(facts.node(path + ".missing")), NodeKind::Missing);
}

}  // namespace
}  // namespace kovran
