/*
 * Checks what a failed attempt to take a port reports: the device as its subject, the system's
 * error number, the name that was asked for and, for an address, a note. takeFailureDetail() makes
 * the attempt and hands back the detail, or nothing if there was none.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>

#include "common/failure.h"
#include "support/serial/port_take.h"
#include "support/serial/pty_pair.h"
#include "serial/port_choice.h"
#include "support/temp_directory.h"

namespace kovran {
namespace {

TEST(PortFailureDetail, NamesTheErrnoAndTheDevice) {
  TempDirectory directory;
  std::string missing = (directory.path() / "ttyUSB7").string();
  std::string regular = (directory.path() / "file").string();
  std::ofstream(regular) << "x";
  struct Case {
    std::string path;
    int error;
  };
  // A plain file does open, so its failure comes later, from the first terminal call on it:
  // ENOTTY, where the missing path gives ENOENT.
  for (const Case& c : {Case{missing, ENOENT}, Case{regular, ENOTTY}}) {
    std::optional<FailureDetail> detail = takeFailureDetail(c.path);
    ASSERT_TRUE(detail) << c.path;
    EXPECT_EQ(detail->subject, FailureSubject::Device) << c.path;
    EXPECT_EQ(detail->systemError, c.error) << c.path;
    EXPECT_EQ(detail->name, c.path);
  }
}

TEST(PortFailureDetail, APortLockedByAnotherHolderIsInUse) {
  PtyPair pty;
  // A flock belongs to the open file, not to the process, so this second descriptor stands in for
  // another program. O_NOCTTY keeps the pty from becoming the test's controlling terminal.
  int holder = ::open(pty.portPath().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  std::optional<FailureDetail> detail = takeFailureDetail(pty.portPath());
  ::close(holder);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->subject, FailureSubject::Device);
  EXPECT_EQ(detail->systemError, EWOULDBLOCK);
}

// A mistyped address in KOVRAN_COMn is found only when the port is taken.
TEST(PortFailureDetail, AnAddressThatCannotBeReadSaysWhy) {
  // No errno describes an unknown scheme, so the reason is in the note, beside the address as it
  // was written.
  std::optional<FailureDetail> detail = takeFailureDetail("telnet://lab:23");
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->subject, FailureSubject::Device);
  EXPECT_EQ(detail->name, "telnet://lab:23");
  EXPECT_EQ(detail->note, "unknown kind of address (rfc2217:// or socket://)");
}

}  // namespace
}  // namespace kovran
