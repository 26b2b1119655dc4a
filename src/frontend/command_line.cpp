/*
 * Turns the argument list into one Command: a batch run, the prompt, the port list, help, version
 * or a usage error. parseCommandLine walks the arguments in order; longOption or shortOption finds
 * the option's row in kOptions, and apply records what it asks in Parsed. Only when the walk is
 * over does finish judge the combination and choose the command. Complaints travel as UsageError
 * values, and the first one ends the parse.
 */
#include "frontend/command_line.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>

#include "common/port.h"
#include "common/port_description.h"

namespace kovran {

namespace {

enum class Option {
  Help,
  Version,
  ListPorts,
  Json,
  Explain,
  Quiet,
  Port,
  Timeout,
  Report,
  Baud,
  Framing,
  Flow,
  ReportAppend,
  Wait,
  Retry,
  Repeat
};

// An optional value comes only after '=', as getopt has it: "--wait 30" would take 30 for a file.
enum class Value { None, Required, Optional };

struct OptionName {
  Option option;
  std::string_view name;
  Value value;
  char letter;  // the short form, '\0' for none
};

// Long and short forms are both looked up here. A new row needs the array size raised with it, and
// its Value kind decides how apply treats it. The order of rows has no effect on which name
// matches.
constexpr std::array<OptionName, 16> kOptions = {{
    {Option::Help, "help", Value::None, 'h'},
    {Option::Version, "version", Value::None, 'V'},
    {Option::ListPorts, "list-ports", Value::None, '\0'},
    {Option::Json, "json", Value::None, '\0'},
    {Option::Explain, "explain", Value::None, '\0'},
    {Option::Quiet, "quiet", Value::None, 'q'},
    {Option::Port, "port", Value::Required, 'p'},
    {Option::Timeout, "timeout", Value::Required, 't'},
    {Option::Report, "report", Value::Required, '\0'},
    {Option::Baud, "baud", Value::Required, 'b'},
    {Option::Framing, "framing", Value::Required, '\0'},
    {Option::Flow, "flow", Value::Required, '\0'},
    {Option::ReportAppend, "report-append", Value::Required, '\0'},
    {Option::Wait, "wait", Value::Optional, '\0'},
    {Option::Retry, "retry", Value::Required, '\0'},
    {Option::Repeat, "repeat", Value::None, '\0'},
}};

// An option as typed, with the value it carried in the same argument, if any.
struct TypedOption {
  OptionName option;
  // Empty optional and empty text differ: "--wait" carries no value, while "--wait=" carries an
  // empty one, which countValue refuses.
  std::optional<Text> value;
};

// Long enough for any real wait, short enough that the milliseconds fit an int.
constexpr long kMostTimeoutSeconds = 2'000'000;

// What the arguments have asked so far, filled by apply and read by finish. portGiven and
// lineGiven record that an option was typed, which the fields of batch cannot tell when the value
// typed equals the default.
struct Parsed {
  bool listPorts = false;
  bool json = false;
  bool explain = false;
  bool portGiven = false;
  bool lineGiven = false;
  bool filesFollow = false;  // after "--" only files come, even none
  RunBatch batch;
};

// The option a name stands for: an exact name, or the one option it abbreviates.
std::variant<OptionName, UsageError> lookUp(std::string_view name, std::string_view typed) {
  std::optional<OptionName> found;
  int matches = 0;
  // An exact name wins wherever it stands in the table. Without that, "--report" would be
  // ambiguous, since it also starts "report-append". "--time" fits timeout alone, while "--re"
  // fits report, report-append, retry and repeat and is refused.
  for (const OptionName& candidate : kOptions) {
    if (candidate.name == name) return candidate;
    if (candidate.name.starts_with(name)) {
      found = candidate;
      ++matches;
    }
  }
  if (matches == 1) return *found;
  if (matches > 1) return UsageError{"option " + quoted(typed) + " is ambiguous"};
  return UsageError{"unrecognized option " + quoted(typed)};
}

// A whole number from 1 on, small enough that its milliseconds fit an int.
std::optional<int> countValue(const Text& value) {
  // Seven characters are enough for the limit of 2000000 and keep the sum far from overflowing a
  // long. The length counts leading zeros too, so "0000030" is 30 but "00000030" is refused. A
  // sign, a space or a decimal point fails the digit test.
  if (value.empty() || value.size() > 7) return std::nullopt;
  long seconds = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + (c - '0');
  }
  if (seconds < 1 || seconds > kMostTimeoutSeconds) return std::nullopt;
  return static_cast<int>(seconds);
}

// Whole baud, more than 0, within what termios2 carries.
std::optional<std::uint32_t> speedValue(const Text& value) {
  // Ten digits reach at most 9999999999, more than 32 bits hold but well within 64. The sum is
  // therefore exact when it is compared with the limit, and 4294967296 is refused instead of
  // wrapping to 0.
  if (value.empty() || value.size() > 10) return std::nullopt;
  std::uint64_t speed = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    speed = speed * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (speed == 0 || speed > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(speed);
}

// "8N1", "7e1", "8N2": data bits 5 to 8, parity N, E or O, stop bits 1 or 2.
bool readFraming(const Text& value, LineSettings& line) {
  // Both digits are checked before the switch, which is the first place that writes to line. A
  // refused value thus leaves line as it was. "7e1" gives 7 data bits, even parity and one stop
  // bit.
  if (value.size() != 3 || value[0] < '5' || value[0] > '8') return false;
  if (value[2] != '1' && value[2] != '2') return false;
  switch (upperAscii(value[1])) {
    case 'N': line.parity = Parity::None; break;
    case 'E': line.parity = Parity::Even; break;
    case 'O': line.parity = Parity::Odd; break;
    default: return false;
  }
  line.dataBits = static_cast<std::uint8_t>(value[0] - '0');
  line.stopBits = value[2] == '2' ? StopBits::Long : StopBits::One;
  return true;
}

// Takes only Baud, Framing and Flow: whatever is not one of the first two is read as a flow mode.
// Each option changes its own part of line, so they combine in any order, and a repeated option
// replaces its earlier value. Flow modes must match in case, unlike the parity letter.
std::optional<UsageError> applyLineValue(Option option, const Text& value, LineSettings& line) {
  if (option == Option::Baud) {
    std::optional<std::uint32_t> speed = speedValue(value);
    if (!speed) {
      return UsageError{"invalid speed " + quoted(value) + " (whole baud, such as 115200)"};
    }
    line.speed = *speed;
  } else if (option == Option::Framing) {
    if (!readFraming(value, line)) {
      return UsageError{"invalid framing " + quoted(value) +
                        " (data bits 5-8, parity N, E or O, stop bits 1 or 2, such as 8N1)"};
    }
  } else if (value == "none" || value == "rtscts") {
    line.flow = value == "none" ? FlowControl::None : FlowControl::RtsCts;
  } else {
    return UsageError{"invalid flow control " + quoted(value) + " (none or rtscts)"};
  }
  return std::nullopt;
}

// COM1 to COM4, a device path, or a server's address.
std::optional<UsageError> portRefusal(const Text& value) {
  // COM names are settled first, because they hold no slash and would fail the test further down.
  if (comPortName(value)) return std::nullopt;
  std::variant<PortDescription, PortRefusal> parsed = parsePortDescription(value);
  if (const PortRefusal* refusal = std::get_if<PortRefusal>(&parsed)) {
    return UsageError{"invalid port " + quoted(value) + ": " + refusal->reason};
  }
  // A description that is not on the network must contain a slash. A bare word is refused here, so
  // a device in the current directory has to be written with "./" before it.
  if (std::get<PortDescription>(parsed).onNetwork() || value.find('/') != Text::npos) {
    return std::nullopt;
  }
  return UsageError{"invalid port " + quoted(value) +
                    " (COM1 to COM4, a device path, rfc2217://HOST:PORT or socket://HOST:PORT)"};
}

// COM2 and com2: are one port, so they compare by their COM name; the rest as typed.
bool samePort(const Text& a, const Text& b) {
  // If just one of the two is a COM name, the optionals differ and so do the ports. Two paths are
  // compared as text alone, without following links.
  std::optional<Text> comA = comPortName(a), comB = comPortName(b);
  if (comA || comB) return comA == comB;
  return a == b;
}

// Checks the value, drops the default list on the first call, then looks for a duplicate. Dropping
// comes before the search so that naming the default port itself is not taken for a second
// mention. Later calls append, which keeps the ports in the order typed.
std::optional<UsageError> addPort(const Text& value, Parsed& parsed) {
  if (std::optional<UsageError> refusal = portRefusal(value)) return refusal;
  // The first port named takes the place of the default.
  if (!parsed.portGiven) parsed.batch.ports.clear();
  parsed.portGiven = true;
  for (const Text& named : parsed.batch.ports) {
    // A second run on the same device would only find it locked by the first.
    if (samePort(named, value)) return UsageError{"port " + quoted(value) + " is named twice"};
  }
  parsed.batch.ports.push_back(value);
  return std::nullopt;
}

// Serves both --report and --report-append. Naming the same file again is accepted, and the later
// option then decides whether the run appends; a different name is refused.
std::optional<UsageError> setReport(const Text& value, bool appends, Parsed& parsed) {
  if (value.empty()) return UsageError{"the report file name is empty"};
  if (parsed.batch.reportFile && parsed.batch.reportFile != value) {
    return UsageError{"only one report file can be named"};
  }
  parsed.batch.reportFile = value;
  parsed.batch.reportAppends = appends;
  return std::nullopt;
}

// The words fit into "invalid ... 'x'" in applyCount. Whatever is neither Timeout nor Wait is
// called a retry count.
Text countName(Option option) {
  if (option == Option::Timeout) return "timeout";
  return option == Option::Wait ? "wait" : "retry count";
}

// One rule serves seconds and retries alike, so "--retry 0" is refused just as "--timeout 0" is.
// To send only once, the option is left out.
std::optional<UsageError> applyCount(Option option, const Text& value, Parsed& parsed) {
  std::optional<int> count = countValue(value);
  if (!count) {
    Text unit = option == Option::Retry ? "a whole number" : "whole seconds";
    return UsageError{"invalid " + countName(option) + " " + quoted(value) + " (" + unit +
                      ", at least 1)"};
  }
  if (option == Option::Timeout) parsed.batch.timeoutSeconds = count;
  if (option == Option::Wait) parsed.batch.waitSeconds = count;
  if (option == Option::Retry) parsed.batch.retries = *count;
  return std::nullopt;
}

// Sends each option that carries a value to the function that checks it. What is left at the end
// must be Timeout, Wait or Retry: applyCount would check any other option's number and then store
// it nowhere.
std::optional<UsageError> applyValue(Option option, const Text& value, Parsed& parsed) {
  if (option == Option::Port) return addPort(value, parsed);
  if (option == Option::Baud || option == Option::Framing || option == Option::Flow) {
    parsed.lineGiven = true;
    return applyLineValue(option, value, parsed.batch.line);
  }
  if (option == Option::Report) return setReport(value, false, parsed);
  if (option == Option::ReportAppend) return setReport(value, true, parsed);
  // "--wait=30" needs the flag as well as the seconds. A bare "--wait" does not come this way;
  // apply sets the flag itself.
  if (option == Option::Wait) parsed.batch.wait = true;
  return applyCount(option, value, parsed);
}

// "--name" or "--name=value", the name whole or abbreviated.
std::variant<TypedOption, UsageError> longOption(const Text& argument) {
  // Only the first '=' splits, so a value may contain more of them. Without one, equals is npos
  // and substr takes the whole argument. "--port=COM2" gives typed "--port", which lookUp gets
  // once without its dashes and once with them for the message.
  std::size_t equals = argument.find('=');
  std::string_view typed = std::string_view(argument).substr(0, equals);
  std::variant<OptionName, UsageError> found = lookUp(typed.substr(2), typed);
  if (const UsageError* error = std::get_if<UsageError>(&found)) return *error;
  TypedOption option{std::get<OptionName>(found), std::nullopt};
  if (equals != Text::npos) option.value = argument.substr(equals + 1);
  return option;
}

// "-X", or "-XVALUE" for an option that takes one. Help and version end the parse, so the
// letters after them never count, as getopt would have it.
std::variant<TypedOption, UsageError> shortOption(const Text& argument) {
  // Needs an argument of at least two characters, which parseCommandLine has checked. "-t30"
  // yields the value "30"; "-t" yields none, and apply then takes the next argument.
  for (const OptionName& candidate : kOptions) {
    if (candidate.letter == '\0' || candidate.letter != argument[1]) continue;
    TypedOption option{candidate, std::nullopt};
    if (candidate.value != Value::None && argument.size() > 2) option.value = argument.substr(2);
    return option;
  }
  return UsageError{"invalid option -- " + quoted(argument.substr(1, 1))};
}

// Help, version and a complaint end the parse at once; the rest only record what they ask.
std::optional<Command> apply(const TypedOption& typed, const std::vector<Text>& arguments,
                             std::size_t& index, Parsed& parsed) {
  // An empty result tells parseCommandLine to go on. A Command ends the parse, whether it is help,
  // version or a UsageError.
  const OptionName& option = typed.option;
  Text full = "--" + Text(option.name);
  // Wait is the one Optional row, so the flag is set without asking which option it is; a second
  // such option would need a distinction here. The test must stand before the code that fetches a
  // value, which would otherwise swallow the next argument.
  if (option.value == Value::Optional && !typed.value) {
    parsed.batch.wait = true;
    return std::nullopt;
  }
  if (option.value == Value::None) {
    if (typed.value) return UsageError{"option " + quoted(full) + " doesn't allow an argument"};
    switch (option.option) {
      case Option::Help:
        return ShowHelp{};
      case Option::Version:
        return ShowVersion{};
      case Option::ListPorts:
        parsed.listPorts = true;
        break;
      case Option::Quiet:
        parsed.batch.quiet = true;
        break;
      case Option::Repeat:
        parsed.batch.repeat = true;
        break;
      case Option::Json:
        parsed.json = true;
        break;
      // Explain is the one option without a value that has no case of its own. A new option of
      // that kind needs a case above, or it would turn explain on.
      default:
        parsed.explain = true;
        break;
    }
    return std::nullopt;
  }
  Text value;
  if (typed.value) {
    value = *typed.value;
  } else if (index + 1 < arguments.size()) {
    // Moves the caller's index, so that the loop does not read the value again as a file or an
    // option. The next argument is taken whatever it looks like: in "-t -q" the timeout is "-q",
    // which countValue refuses.
    value = arguments[++index];
  } else {
    return UsageError{"option " + quoted(full) + " requires an argument"};
  }
  if (std::optional<UsageError> error = applyValue(option.option, value, parsed)) return *error;
  return std::nullopt;
}

// One port and nothing else a batch run takes: the prompt, on that port as COM1.
bool promptOnPort(const Parsed& parsed) {
  RunBatch portOnly;
  portOnly.ports = parsed.batch.ports;
  // Comparing with a fresh RunBatch that has only the ports set rules out every run option whose
  // field has left its default. "-p COM2" passes; "-p COM2 -t 30" does not. --explain is still
  // held outside batch here, so "--explain -p COM2" also reaches the prompt.
  return parsed.portGiven && parsed.batch.ports.size() == 1 && !parsed.filesFollow &&
         parsed.batch == portOnly;
}

// The order of the tests matters. --list-ports is settled first and refuses all that belongs to a
// run, and after it --json can only be misplaced. The prompt on one port must be recognised before
// the "no file to send" complaint, because a named port counts as a batch option too.
Command finish(const Parsed& parsed, bool explainFromEnvironment) {
  const RunBatch& run = parsed.batch;
  // Lists what belongs to a run even when no file was named. With it "-t 30" alone, or a "--" with
  // nothing behind it, ends in "no file to send" and does not open the prompt. A new run option
  // must be added here, or it would be dropped without a word. --explain is absent because it
  // suits the prompt as well.
  bool batchOptions = parsed.portGiven || run.timeoutSeconds.has_value() ||
                      run.reportFile.has_value() || parsed.lineGiven || parsed.filesFollow ||
                      run.wait || run.retries > 0 || run.repeat || run.quiet;
  bool batch = !parsed.batch.files.empty() || batchOptions;
  if (parsed.listPorts) {
    if (batch) return UsageError{"--list-ports takes no file and no port or timeout"};
    return ListPorts{parsed.json};
  }
  if (parsed.json) return UsageError{"--json is for --list-ports"};
  bool explain = parsed.explain || explainFromEnvironment;
  if (promptOnPort(parsed)) return RunInteractive{explain, parsed.batch.ports.front()};
  if (!parsed.batch.files.empty()) {
    // A batch run explains every failure anyway; asked, its end also tells each port's pace.
    RunBatch withDetail = parsed.batch;
    // Only the option counts here. explainFromEnvironment acts on the prompt alone, so the
    // variable does not add the pace to a batch run.
    withDetail.explain = parsed.explain;
    return withDetail;
  }
  if (batchOptions) return UsageError{"no file to send"};
  // Reached only when no run option and no file was given; nullopt says that no port was named.
  return RunInteractive{explain, std::nullopt};
}

}  // namespace

// A four-character name gets a ':' before the lookup, so "COM2" and "COM2:" find the same index
// and come back in the single spelling of kPortNames. samePort depends on that to see them as
// equal. Anything that is no COM name gives nullopt, which callers read as "try it as a path or an
// address".
std::optional<Text> comPortName(const Text& port) {
  std::optional<int> index = portIndexOf(port.size() == 4 ? port + ':' : port);
  if (!index) return std::nullopt;
  return kPortNames[static_cast<std::size_t>(*index)];
}

// Refuses line settings for a raw TCP port only. Settings equal to the defaults pass on every
// port, even when they were typed out. A description that does not parse is no concern of this
// check and gives no refusal; portRefusal is what complains about it.
std::optional<UsageError> lineRefusal(const LineSettings& line, const Text& description) {
  if (line == LineSettings{}) return std::nullopt;
  std::variant<PortDescription, PortRefusal> parsed = parsePortDescription(description);
  const PortDescription* port = std::get_if<PortDescription>(&parsed);
  if (port == nullptr || port->kind != PortKind::RawTcp) return std::nullopt;
  return UsageError{"port " + quoted(description) +
                    " has no line settings; use rfc2217:// for --baud, --framing or --flow"};
}

Command parseCommandLine(const std::vector<Text>& arguments, bool explainFromEnvironment) {
  Parsed parsed;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const Text& argument = arguments[index];
    // Has to be caught before longOption sees it, where the empty name left after the dashes would
    // count as an abbreviation of every option. Files named earlier stay in front: "a -- -b" sends
    // a, then -b.
    if (argument == "--") {
      parsed.filesFollow = true;
      parsed.batch.files.insert(parsed.batch.files.end(), arguments.begin() + index + 1,
                                arguments.end());
      break;
    }
    // A lone "-" and an empty argument are files as well. The length test also guarantees that
    // argument[1] exists for the lines below.
    if (argument.size() < 2 || argument[0] != '-') {
      parsed.batch.files.push_back(argument);
      continue;
    }
    std::variant<TypedOption, UsageError> typed =
        argument[1] == '-' ? longOption(argument) : shortOption(argument);
    if (const UsageError* error = std::get_if<UsageError>(&typed)) return *error;
    // apply may advance index past a value it has used, which is why the loop runs on an index and
    // not on the elements.
    if (std::optional<Command> end =
            apply(std::get<TypedOption>(typed), arguments, index, parsed)) {
      return *end;
    }
  }
  // Nothing is judged by position, so "fw.bin -p COM2" means the same as "-p COM2 fw.bin".
  return finish(parsed, explainFromEnvironment);
}

// Written by hand and tied to the code only by care: names, letters, ranges and defaults told here
// have to change together with kOptions and the checks above. The "--time 30" example holds as
// long as no other option starts with "time".
Text usageText() {
  return "Usage: kovran [--explain] [-p PORT]\n"
         "  or:  kovran [-p PORT]... [-b SPEED] [--framing DPS] [--flow MODE]\n"
         "              [-t SECONDS] [--report FILE] [--wait[=SECONDS]] [--retry N]\n"
         "              [--repeat] [-q] [--] FILE...\n"
         "  or:  kovran --list-ports [--json]\n"
         "Send files byte for byte to a device on a serial port: every \"!\" the device sends\n"
         "asks for exactly one more byte.\n"
         "\n"
         "With no FILE, the interactive prompt runs. With FILEs, each is sent in turn, with\n"
         "progress on standard error; the keyboard is not read. With more than one port, every\n"
         "port gets every file at its own device's pace, and a port that fails ends alone.\n"
         "Off a terminal (a pipe, a file, the journal, TERM=dumb) the progress is a line\n"
         "as each file starts, one at every tenth of it but at most one in 30 seconds,\n"
         "and one at its end with the time taken and the mean rate.\n"
         "\n"
         "  -p, --port PORT        COM1 to COM4 (as KOVRAN_COM1 to KOVRAN_COM4 map them,\n"
         "                         else /dev/ttyS0 to /dev/ttyS3), a device path, or a\n"
         "                         serial device server: rfc2217://HOST:PORT (telnet with\n"
         "                         RFC 2217 line control) or socket://HOST:PORT (raw TCP);\n"
         "                         HOST a name, an IPv4 address or [IPv6]; default COM1;\n"
         "                         repeat it to send to several ports at once\n"
         "  -b, --baud SPEED       the line's speed: any the driver takes, 250000 too;\n"
         "                         default 9600\n"
         "      --framing DPS      data bits 5-8, parity N, E or O, stop bits 1 or 2:\n"
         "                         8N1 (default), 7E1, 8N2\n"
         "      --flow MODE        none (default) or rtscts (RTS/CTS hardware flow);\n"
         "                         -b, --framing and --flow set every port of the run\n"
         "                         (-b 115200 --framing 7E1 --flow rtscts); rfc2217://\n"
         "                         sends them to the server, socket:// takes none\n"
         "  -t, --timeout SECONDS  give up when no request comes for this long; default:\n"
         "                         wait for ever\n"
         "      --report FILE      at the end, write one JSON line per port to FILE: port,\n"
         "                         files and bytes sent with their sizes and SHA-256,\n"
         "                         status, cause, attempts, start and end, the device\n"
         "                         (node, by-id name, USB serial) and the request pace\n"
         "      --report-append FILE\n"
         "                         the same, added to the end of FILE, each line in one\n"
         "                         write, so that many runs can share one file\n"
         "      --wait[=SECONDS]   wait for a port that is not there yet (its node or\n"
         "                         link missing, its server not answering), at most\n"
         "                         SECONDS; default: until stopped\n"
         "      --retry N          after the line fails mid-run, wait for the port to\n"
         "                         come back and send every file again from the start,\n"
         "                         at most N times\n"
         "      --repeat           a station: after each pass, wait for the device to go\n"
         "                         away and the next to come, and send again, until\n"
         "                         stopped; a report line per pass\n"
         "  -q, --quiet            show only the failures and, with several ports, the\n"
         "                         summary: no progress, no line per file (-q fw.bin)\n"
         "      --explain          at the prompt, name the cause after each failure\n"
         "                         message (also KOVRAN_EXPLAIN=1); with FILEs, whose\n"
         "                         failures are always explained, end with how each\n"
         "                         device asked: requests, longest pause, median gap\n"
         "      --list-ports       list the serial devices with hardware behind them\n"
         "      --json             with --list-ports: one JSON array, for scripts\n"
         "  -h, --help             show this help and exit\n"
         "  -V, --version          show the version and exit\n"
         "\n"
         "A long option may be cut to any unique start (--time 30) and take its value after\n"
         "'=' (--port=COM2); a short one takes it next or joined (-t30). After \"--\" every\n"
         "argument is a FILE, even one that starts with '-'.\n"
         "\n"
         "FILE is a Linux path taken as given; the 8+3 name rules apply only at the prompt.\n"
         "\n"
         "A station that programs one board after another on an adapter that comes and\n"
         "goes, retrying a board that drops off mid-run, with a record of every pass:\n"
         "  kovran --wait --repeat --retry 2 -p /dev/serial/by-id/usb-X-if00 \\\n"
         "         --report-append boards.jsonl fw.bin\n"
         "\n"
         "Exit status of a batch run:\n"
         "  0  every file sent whole\n"
         "  1  a file could not be opened or read\n"
         "  2  bad command line\n"
         "  3  the port could not be opened, or did not take the speed or framing, or\n"
         "     did not appear within --wait\n"
         "  4  the line failed during a transfer\n"
         "  5  no request came for the timeout\n"
         "With several ports: 0 when every port got every file, else the status of the\n"
         "first failing port in the order named.\n"
         "  130, 143, 129  stopped by SIGINT, SIGTERM, SIGHUP\n"
         "--help, --version and --list-ports exit 1 when standard output cannot be written.\n";
}

}  // namespace kovran
