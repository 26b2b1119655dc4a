/*
 * Turns the comma-separated text of a port's options into PortSettings. The text is squeezed and
 * split, the first four fields are read by position as speed, parity, data bits and stop bits, and
 * the rest are gathered by keyword into an Options record. Defaults that hang on other options are
 * filled in only after the last field. The first field that cannot be read ends the reading with
 * nullopt. A speed that is a number but not in the list still passes here, and
 * lineSettingsSupported judges it separately.
 */
#include "serial/option_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/text.h"

namespace kovran {

namespace {

constexpr std::array<std::uint16_t, 11> kSpeeds = {75,   110,  150,  300,  600,  1200,
                                                    1800, 2400, 4800, 9600, 19200};
constexpr std::uint32_t kLargestNumber = 65535;
constexpr std::uint16_t kDefaultBufferSize = 512;

// Blanks go from inside fields too, so "96 00" reads as 9600. The keyword matching further down
// relies on the upper case.
std::string withoutBlanksUpperCase(std::string_view text) {
  std::string result;
  for (char c : text) {
    if (c == ' ' || c == '\t') continue;
    result += upperAscii(c);
  }
  return result;
}

// The views point into the caller's text, which must outlive them. There is at least one field:
// empty text gives one empty field, and a trailing comma adds an empty last one.
std::vector<std::string_view> splitAtCommas(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    auto comma = text.find(',');
    fields.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return fields;
    text.remove_prefix(comma + 1);
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Digits only, at most 65535; an empty run is 0.
std::optional<std::uint16_t> readNumber(std::string_view digits) {
  std::uint32_t value = 0;
  for (char c : digits) {
    if (!isDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value never passes 655359 and cannot wrap, however long the run
    // is.
    if (value > kLargestNumber) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<Parity> readParity(std::string_view field) {
  if (field.empty()) return Parity::Even;
  if (field.size() != 1) return std::nullopt;
  switch (field[0]) {
    case 'N': return Parity::None;
    case 'O': return Parity::Odd;
    case 'E': return Parity::Even;
    case 'M': return Parity::Mark;
    case 'S': return Parity::Space;
    default: return std::nullopt;
  }
}

std::optional<std::uint8_t> readDataBits(std::string_view field) {
  if (field.empty()) return 7;
  auto bits = readNumber(field);
  if (!bits || *bits < 5 || *bits > 8) return std::nullopt;
  return static_cast<std::uint8_t>(*bits);
}

std::optional<StopBits> readStopBits(std::string_view field, const PortSettings& line) {
  if (field.empty()) {
    // Needs line.speed to be set already: with the field empty, 110 gets Long and 300 gets One.
    bool slowLine = line.speed == 75 || line.speed == 110;
    return slowLine ? StopBits::Long : StopBits::One;
  }
  if (field == "1") return StopBits::One;
  if (field == "1.5" || field == "2") return StopBits::Long;
  return std::nullopt;
}

// The options as written, before the defaults that depend on each other are worked out.
struct Options {
  std::uint16_t carrier = 0;
  // Empty means CS was not written. A bare "CS" is stored as 0 and so overrides the default.
  std::optional<std::uint16_t> clearToSend;
  std::uint16_t dataSetReady = 1000;
  std::optional<std::uint16_t> open;
  std::uint16_t receiveBuffer = 0;
  std::uint16_t transmitBuffer = 0;
  bool rtsOff = false;
  bool lineFeed = false;
  bool parityErrors = false;
  int modeKeywords = 0;
  ByteMode mode = ByteMode::Default;
};

// A keyword without digits counts as 0, except OP, which then means 10000. A repeated keyword
// overwrites the earlier value.
bool readNumberedOption(std::string_view keyword, std::string_view digits, Options& options) {
  auto number = readNumber(digits);
  if (!number) return false;
  if (keyword == "CD") options.carrier = *number;
  else if (keyword == "CS") options.clearToSend = *number;
  else if (keyword == "DS") options.dataSetReady = *number;
  else if (keyword == "OP") options.open = digits.empty() ? std::uint16_t{10000} : *number;
  else if (keyword == "RB") options.receiveBuffer = *number;
  else if (keyword == "TB") options.transmitBuffer = *number;
  else return false;
  return true;
}

bool readFlagOption(std::string_view keyword, Options& options) {
  if (keyword == "RS") options.rtsOff = true;
  else if (keyword == "LF") options.lineFeed = true;
  else if (keyword == "PE") options.parityErrors = true;
  else if (keyword == "ASC" || keyword == "BIN") {
    options.mode = keyword == "ASC" ? ByteMode::Text : ByteMode::Raw;
    // A second mode keyword fails, even when it repeats the first.
    return ++options.modeKeywords == 1;
  } else return false;
  return true;
}

bool readOption(std::string_view field, Options& options) {
  if (field.empty()) return true;  // two commas in a row: nothing to read
  // Splits at the first character that is not a capital letter: "CS500" becomes "CS" and "500".
  auto letters = std::find_if_not(field.begin(), field.end(),
                                  [](char c) { return c >= 'A' && c <= 'Z'; }) - field.begin();
  std::string_view keyword = field.substr(0, static_cast<std::size_t>(letters));
  std::string_view rest = field.substr(static_cast<std::size_t>(letters));
  if (rest.empty() && readFlagOption(keyword, options)) return true;
  // A flag keyword gets here when something follows it, as in "RS1", or when it is a second mode
  // keyword.
  if (keyword == "RS" || keyword == "LF" || keyword == "PE" || keyword == "ASC" ||
      keyword == "BIN") {
    return false;
  }
  return readNumberedOption(keyword, rest, options);
}

std::uint16_t bufferSize(std::uint16_t written) {
  return written == 0 ? kDefaultBufferSize : written;
}

void applyOptions(const Options& options, PortSettings& settings) {
  settings.carrierTimeoutMs = options.carrier;
  settings.clearToSendTimeoutMs = options.clearToSend.value_or(options.rtsOff ? 0 : 1000);
  settings.dataSetReadyTimeoutMs = options.dataSetReady;
  // Held in 32 bits because ten times a 16-bit wait may not fit: the default 1000 gives 10000,
  // while CD7000 would give 70000 and is capped at 65535.
  std::uint32_t longerWait = std::max(options.carrier, options.dataSetReady);
  settings.openTimeoutMs = options.open.value_or(
      static_cast<std::uint16_t>(std::min<std::uint32_t>(10 * longerWait, kLargestNumber)));
  settings.receiveBufferSize = bufferSize(options.receiveBuffer);
  settings.transmitBufferSize = bufferSize(options.transmitBuffer);
  settings.rtsOff = options.rtsOff;
  settings.lineFeedAfterReturn = options.lineFeed;
  settings.reportParityErrors = options.parityErrors;
  settings.mode = options.mode;
}

// Makes a field left off the end the same as an empty one, so both get the default.
std::string_view fieldAt(const std::vector<std::string_view>& fields, std::size_t place) {
  return place < fields.size() ? fields[place] : std::string_view{};
}

}  // namespace

std::optional<PortSettings> readOptionText(std::string_view text) {
  // Must stay alive until the last field is read, since fields only points into it.
  std::string squeezed = withoutBlanksUpperCase(text);
  std::vector<std::string_view> fields = splitAtCommas(squeezed);
  PortSettings settings;
  std::string_view speed = fieldAt(fields, 0);
  if (!speed.empty()) {
    auto number = readNumber(speed);
    if (!number) return std::nullopt;
    settings.speed = *number;
  }
  auto parity = readParity(fieldAt(fields, 1));
  auto dataBits = readDataBits(fieldAt(fields, 2));
  if (!parity || !dataBits) return std::nullopt;
  settings.parity = *parity;
  settings.dataBits = *dataBits;
  // Comes after the speed is stored, because the default stop bits depend on it.
  auto stopBits = readStopBits(fieldAt(fields, 3), settings);
  if (!stopBits) return std::nullopt;
  settings.stopBits = *stopBits;
  Options options;
  for (std::size_t place = 4; place < fields.size(); ++place) {
    if (!readOption(fields[place], options)) return std::nullopt;
  }
  // Waits for the whole list, as an RS in the last field still changes the clear-to-send default
  // from 1000 to 0.
  applyOptions(options, settings);
  return settings;
}

bool lineSettingsSupported(const PortSettings& settings) {
  bool listed = std::find(kSpeeds.begin(), kSpeeds.end(), settings.speed) != kSpeeds.end();
  bool parityWithEightBits = settings.parity != Parity::None && settings.dataBits == 8;
  return listed && !parityWithEightBits;
}

int bitsPerByte(const PortSettings& settings) {
  int parityBits = settings.parity == Parity::None ? 0 : 1;
  int stopBits = settings.stopBits == StopBits::One ? 1 : 2;
  // The leading 1 is the start bit. Even parity, 7 data bits and one stop bit make 1 + 7 + 1 + 1 =
  // 10.
  return 1 + settings.dataBits + parityBits + stopBits;
}

}  // namespace kovran
