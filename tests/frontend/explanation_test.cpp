/*
 * Checks the sentences that tell a user why a port or a file failed. Small builders make the three
 * inputs of explanationOf: the Failure with its detail, the context of the attempt, and the
 * findings about the device. Tables grouped by kind of cause then compare the full text. The last
 * tests go through FailureExplainer, which gathers the findings itself from a DeviceFacts object;
 * a fake one records what was asked, to show that the system is queried only where the answer is
 * needed.
 */
#include "frontend/explanation.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kovran {
namespace {

// A failure tied to a device, with the errno that opening or locking it gave. An empty path is
// allowed: the sentence then names the devicePath of the context, as in the case of the known
// process.
Failure deviceFailure(ErrorNumber number, int error, Text path) {
  return Failure::ordinary(number).withDetail({FailureSubject::Device, error, std::move(path), {}});
}

// A failure tied to a file. An error of 0 means there is no errno to go by, as when the name rules
// refused the name. The last argument is the name that was really looked for after cutting, and
// stays empty when that plays no part.
Failure fileFailure(ErrorNumber number, int error, Text name, Text missing = {}) {
  return Failure::ordinary(number).withDetail(
      {FailureSubject::File, error, std::move(name), std::move(missing)});
}

// A device that was turned down for what it is. There is no errno, so the refusal alone has to
// choose the sentence.
Failure refusedTerminal(DeviceRefusal refusal, Text path) {
  FailureDetail detail{FailureSubject::Device, 0, std::move(path), {}};
  detail.refusal = refusal;
  return Failure::ordinary(ErrorNumber::DeviceUnavailable).withDetail(detail);
}

// A device failure that brings its own reason. With neither errno nor refusal set, the note is
// printed word for word after the path.
Failure notedFailure(Text path, Text note) {
  FailureDetail detail{FailureSubject::Device, 0, std::move(path), {}};
  detail.note = std::move(note);
  return Failure::ordinary(ErrorNumber::DeviceUnavailable).withDetail(detail);
}

// A failure on the way to a fixed server address. It is explained either by its errno,
// ECONNREFUSED giving "connection refused", or by a note when the error is 0.
Failure networkFailure(int error, Text note = {}) {
  FailureDetail detail{FailureSubject::Network, error, "rfc2217://lab:7000", {}};
  detail.note = std::move(note);
  return Failure::ordinary(ErrorNumber::DeviceUnavailable).withDetail(detail);
}

// The attempt during which the failure happened. The defaults suit failures before the first byte;
// the line cases pass a count and say whether the device hung up.
ExplainContext context(Text label = "COM1", std::uint32_t bytes = 0, bool hungUp = false) {
  ExplainContext c;
  // What the user called the port. It opens the sentence, and when it equals the path of the
  // device or server, that path is not printed a second time.
  c.portLabel = std::move(label);
  // Stands in when the failure names no path of its own.
  c.devicePath = "/dev/ttyS0";
  // Stands in when a file failure has no name: the read failure with an empty name is reported as
  // FW.BIN.
  c.fileName = "FW.BIN";
  c.bytesSent = bytes;
  c.hungUp = hungUp;
  return c;
}

// Adds checked parity to a finished context. A line fault can then come from a parity error too,
// so its sentence has to list that cause.
ExplainContext withParityChecked(ExplainContext c) {
  c.parityChecked = true;
  return c;
}

// What was found out about the device. Without a holder, a busy device is "in use by another
// program"; with one, the sentence gives its process number and command.
DeviceFindings findings(bool groupMayReadWrite, std::optional<LockHolder> holder = {}) {
  DeviceFindings f;
  // The owner and the group feed the advice on a denied permission. If the group may read and
  // write, joining dialout is suggested; if not, the sentence says that only root may open the
  // device.
  f.node = {true, "root", "dialout", groupMayReadWrite, false};
  f.holder = std::move(holder);
  // Ends up in the suggested command, as in "usermod -aG dialout ann".
  f.userName = "ann";
  return f;
}

// One row: the three inputs of explanationOf and the exact sentence. The findings are given ready
// made, so the result doesn't depend on the devices of the machine that runs the tests.
struct ExplainCase {
  const char* label;
  Failure failure;
  ExplainContext context;
  DeviceFindings findings;
  const char* expected;
};

// Shared by all the tables below; each one adds its rows under a prefix of its own, so a failing
// test shows the group it belongs to.
class Explanations : public ::testing::TestWithParam<ExplainCase> {};

// Compares the sentence to the letter, so a change of wording in the explanations must be made in
// these tables too.
TEST_P(Explanations, NameTheCause) {
  const ExplainCase& c = GetParam();
  EXPECT_EQ(explanationOf(c.failure, c.context, c.findings), c.expected) << c.label;
}

// Different errors can mean the same to a user: ENOENT and EIO both read "no such device", because
// a node may exist with no UART behind it. EWOULDBLOCK from a lock and EBUSY from the open both
// mean that the device is in use. An errno without a sentence of its own, such as ENOMEM, is given
// as the system's description in lower case.
INSTANTIATE_TEST_SUITE_P(
    Device, Explanations,
    ::testing::Values(
        ExplainCase{"group may open it",
                    deviceFailure(ErrorNumber::PermissionDenied, EACCES, "/dev/ttyUSB0"), context(),
                    findings(true),
                    "COM1: /dev/ttyUSB0: permission denied: the device belongs to group dialout "
                    "(sudo usermod -aG dialout ann, then log in again)"},
        ExplainCase{"only the owner may open it",
                    deviceFailure(ErrorNumber::PermissionDenied, EACCES, "/dev/pts/3"), context(),
                    findings(false),
                    "COM1: /dev/pts/3: permission denied: only root may open the device"},
        ExplainCase{"missing", deviceFailure(ErrorNumber::DeviceUnavailable, ENOENT, "/dev/ttyS1"),
                    context("COM2"), findings(false), "COM2: /dev/ttyS1: no such device"},
        ExplainCase{"no UART behind the node",
                    deviceFailure(ErrorNumber::DeviceUnavailable, EIO, "/dev/ttyS3"),
                    context("COM4"), findings(false), "COM4: /dev/ttyS3: no such device"},
        ExplainCase{"locked by a known process",
                    deviceFailure(ErrorNumber::DeviceUnavailable, EWOULDBLOCK, ""), context(),
                    findings(false, LockHolder{4242, "sender"}),
                    "COM1: /dev/ttyS0 is in use by process 4242 (sender)"},
        ExplainCase{"held exclusively, holder unknown",
                    deviceFailure(ErrorNumber::DeviceUnavailable, EBUSY, "/dev/ttyUSB0"), context(),
                    findings(false), "COM1: /dev/ttyUSB0 is in use by another program"},
        ExplainCase{"given as a path",
                    deviceFailure(ErrorNumber::DeviceUnavailable, ENOENT, "/dev/ttyUSB9"),
                    context("/dev/ttyUSB9"), findings(false), "/dev/ttyUSB9: no such device"},
        ExplainCase{"not a terminal",
                    deviceFailure(ErrorNumber::DeviceUnavailable, ENOTTY, "/tmp/x"), context(),
                    findings(false), "COM1: /tmp/x: not a serial device"},
        ExplainCase{"another errno",
                    deviceFailure(ErrorNumber::DeviceUnavailable, ENOMEM, "/dev/ttyS0"), context(),
                    findings(false), "COM1: /dev/ttyS0: cannot allocate memory"},
        ExplainCase{"this program's terminal",
                    refusedTerminal(DeviceRefusal::OwnTerminal, "/dev/tty"), context(),
                    findings(false),
                    "COM1: /dev/tty is a terminal of this program, not a serial port"},
        ExplainCase{"the system console",
                    refusedTerminal(DeviceRefusal::SystemConsole, "/dev/ttyS0"),
                    context("/dev/ttyS0"), findings(false),
                    "/dev/ttyS0 is the system console, not a serial port"},
        ExplainCase{"what the port layer noted",
                    notedFailure("socket://lab", "no port after the host (HOST:PORT)"),
                    context("COM3"), findings(false),
                    "COM3: socket://lab: no port after the host (HOST:PORT)"}));

// The address is printed after the label COM2, but only once when the user gave the address itself
// as the port.
INSTANTIATE_TEST_SUITE_P(
    Network, Explanations,
    ::testing::Values(
        ExplainCase{"refused", networkFailure(ECONNREFUSED), context("COM2"), findings(false),
                    "COM2: rfc2217://lab:7000: connection refused"},
        ExplainCase{"turned away, the address given as the port",
                    networkFailure(0, "the server closed the connection, saying: busy"),
                    context("rfc2217://lab:7000"), findings(false),
                    "rfc2217://lab:7000: the server closed the connection, saying: busy"}));

// Whatever met the limit, the file, the device or the server, the limit is to blame.
INSTANTIATE_TEST_SUITE_P(
    DescriptorLimit, Explanations,
    ::testing::Values(
        ExplainCase{"a file", fileFailure(ErrorNumber::PathFileAccessError, EMFILE, "fw.bin"),
                    context("/dev/ttyUSB3"), findings(false),
                    "/dev/ttyUSB3: out of file descriptors: the limit of open files (ulimit -n) "
                    "is reached"},
        ExplainCase{"a device", deviceFailure(ErrorNumber::DeviceUnavailable, EMFILE, "/dev/x"),
                    context("COM2"), findings(false),
                    "COM2: out of file descriptors: the limit of open files (ulimit -n) is "
                    "reached"},
        ExplainCase{"the system's", networkFailure(ENFILE), context("COM3"), findings(false),
                    "COM3: out of file descriptors: the system's limit of open files is "
                    "reached"}));

// These failures carry no detail, so the context has to explain them. The same DeviceIoError reads
// as a hang-up when hungUp is set and as a line fault otherwise. The byte count tells how far the
// transfer got. A bad file name without detail falls back to a plain phrase behind the port label.
INSTANTIATE_TEST_SUITE_P(
    Line, Explanations,
    ::testing::Values(
        ExplainCase{"hang-up", Failure::ordinary(ErrorNumber::DeviceIoError),
                    context("COM1", 20480, true), findings(false),
                    "COM1: the device hung up after 20480 bytes"},
        ExplainCase{"line fault", Failure::ordinary(ErrorNumber::DeviceIoError), context("COM2", 5),
                    findings(false),
                    "COM2: line fault (overrun, framing error or break) after 5 bytes"},
        ExplainCase{"line fault with parity checked", Failure::ordinary(ErrorNumber::DeviceIoError),
                    withParityChecked(context("COM2", 5)), findings(false),
                    "COM2: line fault (overrun, parity or framing error, or break) after 5 bytes"},
        ExplainCase{"overflow", Failure::ordinary(ErrorNumber::CommunicationBufferOverflow),
                    context("COM1", 7), findings(false),
                    "COM1: more bytes arrived than the receive buffer holds after 7 bytes"},
        ExplainCase{"a refused option text", Failure::ordinary(ErrorNumber::BadFileName), context(),
                    findings(false), "COM1: bad file name"}));

// File sentences start with the file and leave out the port. The cut name is mentioned only if
// cutting lost or moved something: longfirmware becomes LONGFIRM.WAR, eight characters, then
// three, with the last e dropped, while "fw.bin " differs from FW.BIN only in case and a blank and
// is simply not found. When a name breaks two rules, the one met first from the left is given:
// ABCDEFGHIJ.X.Y is too long at its ninth character, before the second dot is reached.
INSTANTIATE_TEST_SUITE_P(
    File, Explanations,
    ::testing::Values(
        ExplainCase{"unreadable", fileFailure(ErrorNumber::PathFileAccessError, EACCES, "FW.BIN"),
                    context(), findings(false), "FW.BIN: permission denied"},
        ExplainCase{"cut to 8+3",
                    fileFailure(ErrorNumber::FileNotFound, 0, "longfirmware", "LONGFIRM.WAR"),
                    context(), findings(false),
                    "longfirmware: not found; typed names are cut to 8+3, and LONGFIRM.WAR "
                    "does not exist"},
        ExplainCase{"cut in a directory",
                    fileFailure(ErrorNumber::FileNotFound, 0, "sub\\abcdefghij", "ABCDEFGH.IJ"),
                    context(), findings(false),
                    "sub\\abcdefghij: not found; typed names are cut to 8+3, and ABCDEFGH.IJ "
                    "does not exist"},
        ExplainCase{"a name the rules keep",
                    fileFailure(ErrorNumber::FileNotFound, 0, "fw.bin ", "FW.BIN"), context(),
                    findings(false), "fw.bin : not found"},
        ExplainCase{"a path not found", fileFailure(ErrorNumber::FileNotFound, ENOENT, "/tmp/x"),
                    context(), findings(false), "/tmp/x: not found"},
        ExplainCase{"directory", fileFailure(ErrorNumber::PathFileAccessError, EISDIR, "/tmp"),
                    context(), findings(false), "/tmp: is a directory"},
        ExplainCase{"FIFO", fileFailure(ErrorNumber::PathFileAccessError, ESPIPE, "/tmp/f"),
                    context(), findings(false), "/tmp/f: not a regular file"},
        ExplainCase{"missing directory", fileFailure(ErrorNumber::PathNotFound, 0, "NO\\X"),
                    context(), findings(false), "NO\\X: a directory in the path does not exist"},
        ExplainCase{"wildcard", fileFailure(ErrorNumber::BadFileName, 0, "*.TXT"), context(),
                    findings(false), "*.TXT: the name rules refuse a wildcard"},
        ExplainCase{"long name with an extension",
                    fileFailure(ErrorNumber::BadFileName, 0, "long_firmware.bin"), context(),
                    findings(false),
                    "long_firmware.bin: the name rules refuse a name longer than 8 characters "
                    "before its extension; typed names are cut to 8+3"},
        ExplainCase{"two dots", fileFailure(ErrorNumber::BadFileName, 0, "c:A.B.C"), context(),
                    findings(false), "c:A.B.C: the name rules refuse two dots in one name"},
        ExplainCase{"leading dot", fileFailure(ErrorNumber::BadFileName, 0, "sub/.x"), context(),
                    findings(false), "sub/.x: the name rules refuse a name that starts with a dot"},
        ExplainCase{"forbidden character", fileFailure(ErrorNumber::BadFileName, 0, "A+B"),
                    context(), findings(false), "A+B: the name rules refuse the character +"},
        // The rule that refused it: the leading dot stops the name before the wildcard.
        ExplainCase{"leading dot before a wildcard",
                    fileFailure(ErrorNumber::BadFileName, 0, ".a*"), context(), findings(false),
                    ".a*: the name rules refuse a name that starts with a dot"},
        ExplainCase{"long name with two dots",
                    fileFailure(ErrorNumber::BadFileName, 0, "ABCDEFGHIJ.X.Y"), context(),
                    findings(false),
                    "ABCDEFGHIJ.X.Y: the name rules refuse a name longer than 8 characters "
                    "before its extension; typed names are cut to 8+3"},
        ExplainCase{
            "climbing above the root", fileFailure(ErrorNumber::BadFileName, 0, "\\..\\X"),
            context(), findings(false),
            "\\..\\X: the name rules refuse a path that is too long or climbs above the root"},
        ExplainCase{"read failure names the attempt's file",
                    fileFailure(ErrorNumber::PathFileAccessError, 0, ""), context(),
                    findings(false), "FW.BIN: the file could not be read after 0 bytes"}));

// Only the facts a device failure needs are asked for.
class CountingFacts final : public DeviceFacts {
 public:
  NodeFacts node(const Text&) override {
    // Counted so that a test can show that no device was looked at.
    ++nodes;
    return {true, "root", "dialout", true, false};
  }
  // Keeps the path it was asked about, which shows whether the lock table was consulted and for
  // which device.
  std::optional<LockHolder> lockHolder(const Text& path) override {
    lockedPath = path;
    // The command "x" differs from the "y" of commandOf, so the finished sentence reveals which of
    // the two ways found the holder.
    return LockHolder{7, "x"};
  }
  Text userName() override { return "ann"; }
  // Answers for a process whose number is already known, whatever that number is.
  Text commandOf(int) override { return "y"; }
  // Refuses nothing, so the errno of the failure decides the sentence.
  DeviceRefusal refusal(const Text&) override { return DeviceRefusal::None; }
  std::optional<LockHolder> portHolder(const Text&) override { return std::nullopt; }

  int nodes = 0;
  // Stays empty until lockHolder is called with a path.
  Text lockedPath;
};

// Sizes past 4 GiB are written out whole.
TEST(CutFileExplanation, NamesTheFileAndBothSizes) {
  // Both sizes are beyond 32 bits. Cut to 32 bits, 4294967298 would print as 2, and 6442450944 as
  // 2147483648.
  EXPECT_EQ(cutFileExplanation("/srv/fw.bin", 4294967298u, 6442450944u),
            "/srv/fw.bin: the file was cut to 4294967298 of 6442450944 bytes while it was sent");
}

// One explainer handles both failures, so the counter is read between them. The explainer reaches
// this very facts object, as the recorded path shows, so facts is declared first and outlives it.
TEST(FailureExplainer, AsksTheSystemOnlyForDeviceFailures) {
  CountingFacts facts;
  FailureExplainer explainer(facts);
  // The sentence itself is checked in the tables above; what matters here is that no query is
  // made.
  explainer.explain(fileFailure(ErrorNumber::FileNotFound, ENOENT, "x"), context());
  EXPECT_EQ(facts.nodes, 0);
  // The failure has an empty path, so the explainer must ask about the device of the context.
  EXPECT_EQ(
      explainer.explain(deviceFailure(ErrorNumber::DeviceUnavailable, EWOULDBLOCK, ""), context()),
      "COM1: /dev/ttyS0 is in use by process 7 (x)");
  // The lookup got the path from the context, not the empty one from the failure.
  EXPECT_EQ(facts.lockedPath, "/dev/ttyS0");
}

// A holder named by a lock file is taken as named, not looked up in the lock table.
TEST(FailureExplainer, NamesTheHolderALockFileNamed) {
  CountingFacts facts;
  FailureExplainer explainer(facts);
  FailureDetail detail{FailureSubject::Device, EBUSY, "/dev/ttyUSB0", {}};
  // A process number in the failure settles who the holder is; only the command's name is still to
  // be found.
  detail.holderPid = 42;
  Failure failure = Failure::ordinary(ErrorNumber::DeviceUnavailable).withDetail(detail);
  // Process 42 with "y" means that the number came from the failure and the name from commandOf. A
  // lookup in the lock table would have given 7 and "x".
  EXPECT_EQ(explainer.explain(failure, context()),
            "COM1: /dev/ttyUSB0 is in use by process 42 (y)");
  // Still empty, so lockHolder was not asked about the device.
  EXPECT_EQ(facts.lockedPath, "");
}

}  // namespace
}  // namespace kovran
