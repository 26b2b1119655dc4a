/*
 * Turns the command line of the receiving device into a DeviceCommandLine. parseCommandLine splits
 * each argument into a name and a value, and applyOption converts the value and stores it in the
 * line or its settings. The first problem ends parsing with a message in error; nothing is printed
 * or thrown here for a bad argument, so the caller must look at error before using the settings.
 */
#include "device_options.h"

#include <charconv>
#include <limits>
#include <optional>
#include <string_view>

#include "common/text.h"

namespace kovran::device {

// The defaults named here are only text. The parser leaves the field of an absent option as
// DeviceCommandLine initialises it, so the two must be kept in step.
const char* const kUsage =
    "Usage: kovran-device [OPTION]...\n"
    "Play the receiving device: ask for bytes with \"!\", one byte per request.\n"
    "Prints the port path for KOVRAN_COM1 first, then at its end the bytes\n"
    "received and their SHA-256 (compare with sha256sum of the file sent).\n"
    "\n"
    "      --port PATH       use this serial device instead of a new pseudo-terminal\n"
    "      --count N         ask for N bytes, then stop\n"
    "      --quiet-ms MS     stop when no byte came for MS ms after the first\n"
    "                        (default 2000; 0: never)\n"
    "      --rate N          at most N requests a second (9600 baud: 960; default:\n"
    "                        as fast as answered)\n"
    "      --burst K         send K requests at a time, then wait for their K bytes\n"
    "      --noise N         send N bytes other than \"!\" before each request\n"
    "      --hangup-after N  hang the line up after N bytes\n"
    "      --retry-ms MS     ask again when a request got no answer for MS ms\n"
    "                        (default 500; 0: never)\n"
    "      --output FILE     write the bytes received to FILE\n"
    "  -h, --help            show this help and exit\n"
    "  -V, --version         show the version and exit\n"
    "\n"
    "Exit status: 0 when the device ran to its end, 1 when the line could not be\n"
    "used, 2 for a bad command line.\n";

namespace {

// Accepts only plain decimal digits filling the whole text. from_chars takes no sign or leading
// space for an unsigned type, so "-1" and " 5" fail; "12x" stops early and fails the end test; a
// value beyond 64 bits sets an error.
std::optional<std::uint64_t> readNumber(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The range is checked before the cast, so 2147483648 is refused instead of turning negative.
std::optional<int> readSmallNumber(std::string_view text) {
  auto value = readNumber(text);
  if (!value || *value > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
  return static_cast<int>(*value);
}

// Applies one option with its value; false when the value does not suit the option.
bool applyOption(std::string_view name, std::string_view value, DeviceCommandLine& line) {
  DeviceSettings& s = line.settings;
  // The field changes only when the number is at least the least value given: "--rate 0" is
  // refused, while "--quiet-ms 0" is stored, as 0 switches that timeout off.
  auto setInt = [&](int& field, int least) {
    auto number = readSmallNumber(value);
    if (!number || *number < least) return false;
    field = *number;
    return true;
  };
  auto setCount = [&](std::optional<std::uint64_t>& field) {
    field = readNumber(value);
    return field.has_value();
  };
  // The value is stored first and then tested, so "--port=" overwrites the field with an empty
  // text and is reported as invalid.
  if (name == "--port") return !(line.port = value).empty();
  if (name == "--output") return !(line.output = value).empty();
  if (name == "--count") return setCount(s.count);
  if (name == "--hangup-after") return setCount(s.hangupAfter);
  if (name == "--quiet-ms") return setInt(s.quietMs, 0);
  if (name == "--rate") return setInt(s.rateBytesPerSecond, 1);
  if (name == "--burst") return setInt(s.burst, 1);
  if (name == "--noise") return setInt(s.noise, 0);
  if (name == "--retry-ms") return setInt(s.retryMs, 0);
  return false;
}

// This list must match the names applyOption handles. A name missing here is reported as
// unrecognized; one listed here but not handled there has every value refused as invalid.
bool takesValue(std::string_view name) {
  for (std::string_view known : {"--port", "--output", "--count", "--hangup-after", "--quiet-ms",
                                 "--rate", "--burst", "--noise", "--retry-ms"}) {
    if (name == known) return true;
  }
  return false;
}

}  // namespace

DeviceCommandLine parseCommandLine(const std::vector<std::string>& arguments) {
  DeviceCommandLine line;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    if (argument == "--help" || argument == "-h") {
      // Parsing goes on, so a bad argument after --help still sets error, and the caller decides
      // which of the two counts.
      line.help = true;
      continue;
    }
    if (argument == "--version" || argument == "-V") {
      line.version = true;
      continue;
    }
    // Without "=" find gives npos and the name is the whole argument. "--count=5" gives "--count",
    // and "--help=x" gives "--help", which takes no value and is reported as unrecognized.
    std::string_view name = argument.substr(0, argument.find('='));
    if (!takesValue(name)) {
      line.error = name.starts_with("-") ? "unrecognized option " + quoted(name)
                                         : "unexpected argument " + quoted(argument);
      return line;
    }
    std::string_view value;
    // A name shorter than the argument means there was an "=", even with nothing after it.
    if (name.size() < argument.size()) {
      value = argument.substr(name.size() + 1);
    } else if (i + 1 < arguments.size()) {
      // The next argument is taken whatever it looks like, so "--port --quiet-ms" makes
      // "--quiet-ms" the port. Advancing i keeps the value from being parsed again as an option.
      value = arguments[++i];
    } else {
      line.error = "option " + quoted(name) + " requires an argument";
      return line;
    }
    if (!applyOption(name, value, line)) {
      line.error = "invalid value " + quoted(value) + " for option " + quoted(name);
      return line;
    }
  }
  return line;
}

}  // namespace kovran::device
