#include "frontend/command_line.h"

#include <array>
#include <string_view>

#include "common/port.h"

namespace kovran {

namespace {

enum class Option { Help, Version, ListPorts, Explain, Port, Timeout };

struct OptionName {
  Option option;
  std::string_view name;
  bool takesValue;
};

constexpr std::array<OptionName, 6> kOptions = {{
    {Option::Help, "help", false},
    {Option::Version, "version", false},
    {Option::ListPorts, "list-ports", false},
    {Option::Explain, "explain", false},
    {Option::Port, "port", true},
    {Option::Timeout, "timeout", true},
}};

// Long enough for any real wait, short enough that the milliseconds fit an int.
constexpr long kMostTimeoutSeconds = 2'000'000;

struct Parsed {
  bool listPorts = false;
  bool explain = false;
  bool portGiven = false;
  bool filesFollow = false;  // after "--" only files come, even none
  RunBatch batch;
};

// Appended piece by piece: g++ 12 warns falsely (-Wrestrict) about "'" + Text at -O3.
Text quoted(std::string_view text) {
  Text out;
  out.reserve(text.size() + 2);
  out += '\'';
  out += text;
  out += '\'';
  return out;
}

// The option a name stands for: an exact name, or the one option it abbreviates.
std::variant<OptionName, UsageError> lookUp(std::string_view name, std::string_view typed) {
  std::optional<OptionName> found;
  int matches = 0;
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

std::optional<int> timeoutValue(const Text& value) {
  if (value.empty() || value.size() > 7) return std::nullopt;
  long seconds = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + (c - '0');
  }
  if (seconds < 1 || seconds > kMostTimeoutSeconds) return std::nullopt;
  return static_cast<int>(seconds);
}

std::optional<UsageError> applyValue(Option option, const Text& value, Parsed& parsed) {
  if (option == Option::Port) {
    if (!comPortName(value) && value.find('/') == Text::npos) {
      return UsageError{"invalid port " + quoted(value) + " (COM1 to COM4, or a device path)"};
    }
    parsed.batch.port = value;
    parsed.portGiven = true;
    return std::nullopt;
  }
  std::optional<int> seconds = timeoutValue(value);
  if (!seconds) {
    return UsageError{"invalid timeout " + quoted(value) + " (whole seconds, at least 1)"};
  }
  parsed.batch.timeoutSeconds = seconds;
  return std::nullopt;
}

Command finish(const Parsed& parsed, bool explainFromEnvironment) {
  bool batchOptions =
      parsed.portGiven || parsed.batch.timeoutSeconds.has_value() || parsed.filesFollow;
  if (parsed.listPorts) {
    if (!parsed.batch.files.empty() || batchOptions) {
      return UsageError{"--list-ports takes no file and no port or timeout"};
    }
    return ListPorts{};
  }
  if (!parsed.batch.files.empty()) return parsed.batch;
  if (batchOptions) return UsageError{"no file to send"};
  return RunInteractive{parsed.explain || explainFromEnvironment};
}

}  // namespace

std::optional<Text> comPortName(const Text& port) {
  std::optional<int> index = portIndexOf(port.size() == 4 ? port + ':' : port);
  if (!index) return std::nullopt;
  return kPortNames[static_cast<std::size_t>(*index)];
}

Command parseCommandLine(const std::vector<Text>& arguments, bool explainFromEnvironment) {
  Parsed parsed;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const Text& argument = arguments[index];
    if (argument == "--") {
      parsed.filesFollow = true;
      parsed.batch.files.insert(parsed.batch.files.end(), arguments.begin() + index + 1,
                                arguments.end());
      break;
    }
    if (argument.size() < 2 || argument[0] != '-') {
      parsed.batch.files.push_back(argument);
      continue;
    }
    if (argument[1] != '-') return UsageError{"invalid option -- " + quoted(argument.substr(1, 1))};
    std::size_t equals = argument.find('=');
    std::string_view typed = std::string_view(argument).substr(0, equals);
    std::variant<OptionName, UsageError> found = lookUp(typed.substr(2), typed);
    if (const UsageError* error = std::get_if<UsageError>(&found)) return *error;
    const OptionName& option = std::get<OptionName>(found);
    Text full = "--" + Text(option.name);
    if (!option.takesValue) {
      if (equals != Text::npos) {
        return UsageError{"option " + quoted(full) + " doesn't allow an argument"};
      }
      switch (option.option) {
        case Option::Help: return ShowHelp{};
        case Option::Version: return ShowVersion{};
        case Option::ListPorts: parsed.listPorts = true; break;
        default: parsed.explain = true; break;
      }
      continue;
    }
    Text value;
    if (equals != Text::npos) {
      value = argument.substr(equals + 1);
    } else if (index + 1 < arguments.size()) {
      value = arguments[++index];
    } else {
      return UsageError{"option " + quoted(full) + " requires an argument"};
    }
    if (std::optional<UsageError> error = applyValue(option.option, value, parsed)) return *error;
  }
  return finish(parsed, explainFromEnvironment);
}

Text usageText() {
  return "Usage: kovran [--explain]\n"
         "  or:  kovran [--port PORT] [--timeout SECONDS] FILE...\n"
         "  or:  kovran --list-ports\n"
         "Send files byte for byte to a device on a serial port: every \"!\" the device sends\n"
         "asks for exactly one more byte.\n"
         "\n"
         "With no FILE, the interactive prompt runs. With FILEs, each is sent in turn, with\n"
         "progress on standard error; the keyboard is not read.\n"
         "\n"
         "  --port PORT        COM1 to COM4 (as KOVRAN_COM1 to KOVRAN_COM4 map them, else\n"
         "                     /dev/ttyS0 to /dev/ttyS3) or a device path; default COM1\n"
         "  --timeout SECONDS  give up when no request comes for this long; default: wait\n"
         "                     for ever\n"
         "  --explain          at the prompt, name the cause after each failure message\n"
         "                     (also KOVRAN_EXPLAIN=1)\n"
         "  --list-ports       list the serial devices with hardware behind them\n"
         "  --help             show this help and exit\n"
         "  --version          show the version and exit\n"
         "\n"
         "FILE is a Linux path taken as given; the 8+3 name rules apply only at the prompt.\n"
         "\n"
         "Exit status of a batch run:\n"
         "  0  every file sent whole\n"
         "  1  a file could not be opened or read\n"
         "  2  bad command line\n"
         "  3  the port could not be opened\n"
         "  4  the line failed during a transfer\n"
         "  5  no request came for the timeout\n"
         "  130, 143, 129  stopped by SIGINT, SIGTERM, SIGHUP\n";
}

}  // namespace kovran
