/*
 * Checks how a list of arguments becomes a single Command value, along with two smaller rules
 * about ports. The expected batches are built in layers: batch sets files, port and timeout,
 * quietly changes a finished batch, onLine and station start from a one-file batch, and gang fills
 * in several ports and a report file. A table feeds the argument lists to parseCommandLine and
 * compares the whole result, so a refusal is checked as a UsageError value with its exact text.
 * The cases share only constant strings, so they do not depend on their order.
 */
#include "frontend/command_line.h"

#include <gtest/gtest.h>

namespace kovran {
namespace {

// Tail of the message for a port of no known form. It starts at its bracket, so a case must end
// its own part with a space, as in "invalid port 'COM5' ". A server address that is cut short gets
// a specific reason instead of this list.
const std::string kPortForms =
    "(COM1 to COM4, a device path, rfc2217://HOST:PORT or socket://HOST:PORT)";

// One row of the table: the input of parseCommandLine and the Command it must give.
struct ParseCase {
  const char* label;
  // Starts at the first real argument, without the program name: an empty list stands for a bare
  // call and must lead to the interactive prompt.
  std::vector<Text> arguments;
  // Stands for the environment asking for explanations. It turns on explain for the prompt, but a
  // batch ignores it and needs --explain on the command line.
  bool explainFromEnvironment;
  // Holds any outcome, a refusal too: bad input is expected back as a UsageError value to compare,
  // not as an exception.
  Command expected;
};

// Builds the batch expected from files, one port and perhaps a timeout. The default COM1 repeats
// the parser's own default, so {"fw.bin"} alone must equal batch({"fw.bin"}). No timeout given is
// nullopt, not zero, because zero is a value the parser refuses.
RunBatch batch(std::vector<Text> files, Text port = "COM1",
               std::optional<int> timeout = std::nullopt) {
  RunBatch run;
  // The port stays as typed: "com2:" is expected back in lower case with its colon, although the
  // check for ports named twice treats it as COM2.
  run.ports = {std::move(port)};
  run.timeoutSeconds = timeout;
  run.files = std::move(files);
  return run;
}

// Builds the batch expected when ports are named or a report is asked for. The order of the ports
// counts: COM2, /dev/ttyUSB0, COM1 must come back in just that order. The list has no default
// here, so a case that names no port has to pass {"COM1"} itself.
RunBatch gang(std::vector<Text> files, std::vector<Text> ports,
              std::optional<Text> report = std::nullopt) {
  RunBatch run;
  run.ports = std::move(ports);
  run.files = std::move(files);
  run.reportFile = std::move(report);
  return run;
}

// Starts from file "x" on COM1 and lets the case change the fields its option touches. The
// parameter is a plain function pointer, so a lambda passed here can't capture anything.
RunBatch station(void (*set)(RunBatch&)) {
  RunBatch run = batch({"x"});
  set(run);
  return run;
}

// Takes a finished batch by value and returns it with quiet set, so it can wrap a batch with any
// port or timeout.
RunBatch quietly(RunBatch run) {
  run.quiet = true;
  return run;
}

// Expects file "x" on COM1 with the given line. Settings left out of the braces keep their
// defaults: {250000} changes the speed alone, and {} must equal what --flow=none --framing=8N1 -b
// 9600 gives.
RunBatch onLine(LineSettings line) {
  RunBatch run = batch({"x"});
  run.line = line;
  return run;
}

// Tail of the framing message. Unlike kPortForms it brings its own leading space, so a case ends
// its part right at the closing quote, as in "invalid framing '9N1'".
const std::string kFramingForms =
    " (data bits 5-8, parity N, E or O, stop bits 1 or 2, such as 8N1)";

// Needs no setup of its own; the class exists to tie the test body to the table of rows.
class ParseCommandLine : public ::testing::TestWithParam<ParseCase> {};

// Runs once for each row of the table. Comparing whole Command values catches a wrong kind of
// outcome as well as a wrong field or message.
TEST_P(ParseCommandLine, GivesWhatToRun) {
  const ParseCase& c = GetParam();
  // The label is printed only when the comparison fails, to tell which row it was.
  EXPECT_EQ(parseCommandLine(c.arguments, c.explainFromEnvironment), c.expected) << c.label;
}

// Many rows settle which rule wins. Help ends the parse, so --bogus after it, or the x in -hx, is
// not reported. An option that needs a value takes the next argument even if it is "--", hence the
// invalid port '--'. A unique start of a long name is enough, so --vers works, but --f fits both
// --framing and --flow and is refused. A full name wins over a longer one: --report is accepted
// beside --report-append. One port without files, with or without --explain, opens the prompt,
// while a timeout, a speed or a second port makes the missing file an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseCommandLine,
    ::testing::Values(
        ParseCase{"nothing", {}, false, RunInteractive{false, std::nullopt}},
        ParseCase{"environment explains", {}, true, RunInteractive{true, std::nullopt}},
        ParseCase{"explain option", {"--explain"}, false, RunInteractive{true, std::nullopt}},
        ParseCase{"help", {"--help"}, false, ShowHelp{}},
        ParseCase{"help wins over what follows", {"--help", "--bogus"}, false, ShowHelp{}},
        ParseCase{"version", {"--version"}, false, ShowVersion{}},
        ParseCase{"abbreviation", {"--vers"}, false, ShowVersion{}},
        ParseCase{"list ports", {"--list-ports"}, false, ListPorts{}},
        ParseCase{"one file", {"fw.bin"}, false, batch({"fw.bin"})},
        ParseCase{"files in order",
                  {"b", "a", "long_firmware.bin"},
                  false,
                  batch({"b", "a", "long_firmware.bin"})},
        ParseCase{"port as next argument", {"--port", "COM3", "x"}, false, batch({"x"}, "COM3")},
        ParseCase{
            "port after equals", {"--port=/dev/ttyUSB0", "x"}, false, batch({"x"}, "/dev/ttyUSB0")},
        ParseCase{"port in lower case with colon",
                  {"--port", "com2:", "x"},
                  false,
                  batch({"x"}, "com2:")},
        ParseCase{"timeout", {"x", "--timeout", "30"}, false, batch({"x"}, "COM1", 30)},
        ParseCase{"quiet", {"--quiet", "x"}, false, quietly(batch({"x"}))},
        ParseCase{"short quiet", {"-q", "-p", "COM2", "x"}, false, quietly(batch({"x"}, "COM2"))},
        ParseCase{"quiet without a file", {"-q"}, false, UsageError{"no file to send"}},
        ParseCase{"options after files", {"x", "--port=COM4"}, false, batch({"x"}, "COM4")},
        ParseCase{
            "double dash ends options", {"--", "--help", "-x"}, false, batch({"--help", "-x"})},
        ParseCase{"a lone dash is a file", {"-"}, false, batch({"-"})},
        ParseCase{"short help", {"-h"}, false, ShowHelp{}},
        ParseCase{"short version", {"-V"}, false, ShowVersion{}},
        ParseCase{
            "short help ends the parse like the long one", {"-hx", "--bogus"}, false, ShowHelp{}},
        ParseCase{"short port and timeout as next arguments",
                  {"-p", "COM2", "-t", "9", "x"},
                  false,
                  batch({"x"}, "COM2", 9)},
        ParseCase{"short values joined",
                  {"x", "-p/dev/ttyUSB1", "-t30"},
                  false,
                  batch({"x"}, "/dev/ttyUSB1", 30)},
        ParseCase{"short port takes a dash value",
                  {"-p", "--", "x"},
                  false,
                  UsageError{"invalid port '--' " + kPortForms}},
        ParseCase{"short option missing its value",
                  {"x", "-t"},
                  false,
                  UsageError{"option '--timeout' requires an argument"}},
        ParseCase{"short timeout checked like the long one",
                  {"-t0", "x"},
                  false,
                  UsageError{"invalid timeout '0' (whole seconds, at least 1)"}},
        ParseCase{"abbreviated option with a value",
                  {"--ti=4", "--po", "COM3", "x"},
                  false,
                  batch({"x"}, "COM3", 4)},
        // With files it asks for the pace of each port at the end.
        ParseCase{"explain with a file", {"--explain", "x"}, false,
                  station([](RunBatch& r) { r.explain = true; })},
        ParseCase{"explain after the files", {"x", "--expl"}, false,
                  station([](RunBatch& r) { r.explain = true; })},
        ParseCase{"explain with a port and a file", {"--explain", "-p", "COM2", "x"}, false,
                  station([](RunBatch& r) {
                    // Set by the option on the command line; the row passes false for the
                    // environment.
                    r.explain = true;
                    // Replaces the COM1 that batch put in, since a named port takes the place of
                    // the default and is not added to it.
                    r.ports = {"COM2"};
                  })},
        ParseCase{"the environment's explain leaves a batch alone", {"x"}, true, batch({"x"})},
        ParseCase{"unknown option", {"--x"}, false, UsageError{"unrecognized option '--x'"}},
        ParseCase{"unknown option with value",
                  {"--colour=red"},
                  false,
                  UsageError{"unrecognized option '--colour'"}},
        ParseCase{"short option", {"-v"}, false, UsageError{"invalid option -- 'v'"}},
        ParseCase{"flag with a value",
                  {"--help=yes"},
                  false,
                  UsageError{"option '--help' doesn't allow an argument"}},
        ParseCase{"missing value",
                  {"x", "--port"},
                  false,
                  UsageError{"option '--port' requires an argument"}},
        ParseCase{"bad port",
                  {"--port", "COM5", "x"},
                  false,
                  UsageError{"invalid port 'COM5' " + kPortForms}},
        ParseCase{"server address",
                  {"--port", "rfc2217://[::1]:2000", "x"},
                  false,
                  batch({"x"}, "rfc2217://[::1]:2000")},
        ParseCase{"bad server address says why",
                  {"-psocket://host", "x"},
                  false,
                  UsageError{"invalid port 'socket://host': no port after the host (HOST:PORT)"}},
        ParseCase{"bad timeout",
                  {"--timeout", "1.5", "x"},
                  false,
                  UsageError{"invalid timeout '1.5' (whole seconds, at least 1)"}},
        ParseCase{"zero timeout",
                  {"--timeout=0", "x"},
                  false,
                  UsageError{"invalid timeout '0' (whole seconds, at least 1)"}},
        ParseCase{"huge timeout",
                  {"--timeout=99999999", "x"},
                  false,
                  UsageError{"invalid timeout '99999999' (whole seconds, at least 1)"}},
        ParseCase{"port but no file: the prompt on it",
                  {"--port", "/dev/ttyUSB0"},
                  false,
                  RunInteractive{false, "/dev/ttyUSB0"}},
        ParseCase{"short port but no file, explained",
                  {"-p", "COM2", "--explain"},
                  false,
                  RunInteractive{true, "COM2"}},
        ParseCase{"two ports but no file",
                  {"-p", "COM2", "-p", "COM3"},
                  false,
                  UsageError{"no file to send"}},
        ParseCase{"port and timeout but no file",
                  {"-p", "COM2", "-t", "5"},
                  false,
                  UsageError{"no file to send"}},
        ParseCase{"port and double dash but no file",
                  {"-p", "COM2", "--"},
                  false,
                  UsageError{"no file to send"}},
        // A script's empty list must not start the prompt, which would read its input.
        ParseCase{"double dash and no file", {"--"}, false, UsageError{"no file to send"}},
        ParseCase{"ports in the order named", {"-p", "COM2", "--port=/dev/ttyUSB0", "-pCOM1", "x"},
                  false, gang({"x"}, {"COM2", "/dev/ttyUSB0", "COM1"})},
        ParseCase{"named ports replace the default", {"--port", "/dev/a", "x"}, false,
                  gang({"x"}, {"/dev/a"})},
        ParseCase{"one COM port named twice", {"-p", "COM2", "-p", "com2:", "x"}, false,
                  UsageError{"port 'com2:' is named twice"}},
        ParseCase{"one path named twice", {"-p", "/dev/a", "-p", "COM1", "-p", "/dev/a", "x"},
                  false, UsageError{"port '/dev/a' is named twice"}},
        ParseCase{"report file", {"--report", "out.jsonl", "-p", "COM1", "-p", "COM2", "x"}, false,
                  gang({"x"}, {"COM1", "COM2"}, "out.jsonl")},
        ParseCase{"report with one port", {"--report=r", "x"}, false, gang({"x"}, {"COM1"}, "r")},
        ParseCase{"empty report name", {"--report=", "x"}, false,
                  UsageError{"the report file name is empty"}},
        ParseCase{"report but no file", {"--report", "r"}, false, UsageError{"no file to send"}},
        ParseCase{"listing with a report", {"--list-ports", "--report", "r"}, false,
                  UsageError{"--list-ports takes no file and no port or timeout"}},
        ParseCase{"line options",
                  {"-b", "115200", "--framing=7e1", "--flow", "rtscts", "x"},
                  false,
                  onLine({115200, 7, Parity::Even, StopBits::One, FlowControl::RtsCts})},
        ParseCase{"speed off the standard list, joined", {"-b250000", "x"}, false,
                  onLine({250000})},
        ParseCase{"the largest speed termios2 carries", {"--baud=4294967295", "x"}, false,
                  onLine({4294967295u})},
        ParseCase{"five bits odd two stop bits", {"--framing", "5O2", "x"}, false,
                  onLine({9600, 5, Parity::Odd, StopBits::Long})},
        ParseCase{"the defaults named", {"--flow=none", "--framing=8N1", "-b", "9600", "x"},
                  false, onLine({})},
        ParseCase{"zero speed", {"-b", "0", "x"}, false,
                  UsageError{"invalid speed '0' (whole baud, such as 115200)"}},
        ParseCase{"speed beyond 32 bits", {"-b", "4294967296", "x"}, false,
                  UsageError{"invalid speed '4294967296' (whole baud, such as 115200)"}},
        ParseCase{"speed with a unit", {"--baud=115k", "x"}, false,
                  UsageError{"invalid speed '115k' (whole baud, such as 115200)"}},
        ParseCase{"nine data bits", {"--framing=9N1", "x"}, false,
                  UsageError{"invalid framing '9N1'" + kFramingForms}},
        ParseCase{"mark parity", {"--framing=8M1", "x"}, false,
                  UsageError{"invalid framing '8M1'" + kFramingForms}},
        ParseCase{"one and a half stop bits", {"--framing=8N1.5", "x"}, false,
                  UsageError{"invalid framing '8N1.5'" + kFramingForms}},
        ParseCase{"framing cut short", {"--framing=8N", "x"}, false,
                  UsageError{"invalid framing '8N'" + kFramingForms}},
        ParseCase{"software flow control", {"--flow=xonxoff", "x"}, false,
                  UsageError{"invalid flow control 'xonxoff' (none or rtscts)"}},
        ParseCase{"framing and flow share a start", {"--f=8N1", "x"}, false,
                  UsageError{"option '--f' is ambiguous"}},
        ParseCase{"speed but no file", {"-b", "115200"}, false, UsageError{"no file to send"}},
        ParseCase{"listing with a file",
                  {"--list-ports", "x"},
                  false,
                  UsageError{"--list-ports takes no file and no port or timeout"}},
        ParseCase{"wait until stopped", {"--wait", "x"}, false,
                  station([](RunBatch& r) { r.wait = true; })},
        // The optional value comes only after '=': the next argument is a file.
        ParseCase{"wait takes no separate value", {"--wait", "30"}, false,
                  station([](RunBatch& r) {
                    // Waiting without a limit: waitSeconds stays unset, which differs from the
                    // --wait=30 case below.
                    r.wait = true;
                    // The command line holds no "x" here, so the file that station starts with
                    // must give way to "30", which was taken as a file name.
                    r.files = {"30"};
                  })},
        ParseCase{"wait with a limit", {"--wait=30", "x"}, false, station([](RunBatch& r) {
                    // A limit goes with the flag and does not replace it, so both fields are
                    // expected.
                    r.wait = true;
                    // The number after '=' is read as whole seconds and must be at least 1:
                    // --wait=0 is refused.
                    r.waitSeconds = 30;
                  })},
        ParseCase{"zero wait", {"--wait=0", "x"}, false,
                  UsageError{"invalid wait '0' (whole seconds, at least 1)"}},
        ParseCase{"retries", {"--retry", "3", "x"}, false,
                  station([](RunBatch& r) { r.retries = 3; })},
        ParseCase{"bad retry count", {"--retry=many", "x"}, false,
                  UsageError{"invalid retry count 'many' (a whole number, at least 1)"}},
        ParseCase{"repeat", {"--repeat", "x"}, false,
                  station([](RunBatch& r) { r.repeat = true; })},
        ParseCase{"repeat with a value", {"--repeat=2", "x"}, false,
                  UsageError{"option '--repeat' doesn't allow an argument"}},
        ParseCase{"repeat but no file", {"--repeat"}, false, UsageError{"no file to send"}},
        ParseCase{"report appended", {"--report-append", "r", "x"}, false,
                  station([](RunBatch& r) {
                    // Goes into the same field that --report fills. There is room for one name, so
                    // giving both options is refused, even with different names.
                    r.reportFile = "r";
                    // The only thing that tells --report-append r from --report r in the expected
                    // batch.
                    r.reportAppends = true;
                  })},
        ParseCase{"two reports", {"--report", "a", "--report-append", "b", "x"}, false,
                  UsageError{"only one report file can be named"}},
        ParseCase{"rep is ambiguous", {"--rep=r", "x"}, false,
                  UsageError{"option '--rep' is ambiguous"}}));

// One row for lineRefusal: the line asked for, the port as text, and whether the two must clash.
struct LineRefusalCase {
  LineSettings line;
  Text description;
  // True when a UsageError must come back, false when the result must be empty.
  bool refused;
};

// A raw TCP connection carries bytes and nothing about the line, so settings asked for there could
// not take effect. The default line passes, since it asks for nothing special. RFC 2217 can carry
// such settings to the server, and a local device takes them directly, so neither refuses.
TEST(LineRefusal, OnlyARawTcpPortRefusesALineOtherThanTheDefault) {
  // Only the speed differs from the default.
  const LineSettings fast{115200};
  // The first four values are the defaults, 9600 baud and 8N1, so flow control alone has to be
  // enough for a refusal.
  const LineSettings flow{9600, 8, Parity::None, StopBits::One, FlowControl::RtsCts};
  for (const LineRefusalCase& c : {LineRefusalCase{{}, "socket://host:2000", false},
                                   LineRefusalCase{fast, "socket://host:2000", true},
                                   LineRefusalCase{flow, "socket://[::1]:2000", true},
                                   LineRefusalCase{fast, "rfc2217://host:2000", false},
                                   LineRefusalCase{fast, "/dev/ttyUSB0", false}}) {
    std::optional<UsageError> refusal = lineRefusal(c.line, c.description);
    // Checks only whether there is a refusal; its text is compared once, after the loop.
    EXPECT_EQ(refusal.has_value(), c.refused) << c.description;
  }
  // The message quotes the port as given and names the three options at stake, along with the form
  // of address that does support them.
  EXPECT_EQ(lineRefusal(fast, "socket://host:2000")->message,
            "port 'socket://host:2000' has no line settings; use rfc2217:// for --baud, "
            "--framing or --flow");
}

// Gives the one spelling of a COM port, upper case with a closing colon, or nullopt for any other
// text. An empty result doesn't make a port invalid: a device path is no COM name, yet --port
// accepts it.
TEST(ComPortName, AcceptsTheFourPortsOnly) {
  EXPECT_EQ(comPortName("COM1"), "COM1:");
  // Lower case is raised, and a colon already there is not doubled.
  EXPECT_EQ(comPortName("com4:"), "COM4:");
  // Just below the range of 1 to 4.
  EXPECT_EQ(comPortName("COM0"), std::nullopt);
  // The whole text has to match, so this must not pass as COM1 with a digit left over.
  EXPECT_EQ(comPortName("COM12"), std::nullopt);
  EXPECT_EQ(comPortName("/dev/ttyS0"), std::nullopt);
}

}  // namespace
}  // namespace kovran
