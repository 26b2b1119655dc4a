#pragma once

#include <cstddef>
#include <optional>
#include <variant>
#include <vector>

#include "common/failure.h"
#include "common/text.h"

namespace kovran {

enum class BuiltInDevice {
  Keyboard,
  Screen,
  Console,
  Serial1,
  Serial2,
  Printer1,
  Printer2,
  Printer3,
  Pipe,
};

// A line naming a built-in device: the whole line, unchanged, is its prepared name.
struct DeviceForm {
  BuiltInDevice device;
  Text line;
};

// A line naming a file. The path it names is the current directory's components that were kept,
// exactly as the system gave them, followed by the components taken from the typed line.
struct PreparedFile {
  Text name;  // the full name, "C:\..." with "\" between components
  std::vector<Text> keptDirectories;
  std::vector<Text> typedComponents;
};

using PreparedName = std::variant<PreparedFile, DeviceForm, ErrorNumber>;

// The name rule that answered a typed line with 64 "Bad file name".
enum class NameRule {
  ControlCharacter,
  Wildcard,
  RefusedCharacter,
  StartsWithDot,
  TwoDots,
  LongBeforeExtension,  // a ninth character began the extension, and then a dot came
  AboveRoot,
  TooLong,
};

struct NameRefusal {
  NameRule rule;
  char character = 0;  // the refused character, for RefusedCharacter
  bool operator==(const NameRefusal&) const = default;
};

inline constexpr std::size_t kPreparedNameLimit = 128;
inline constexpr char kOnlyDrive = 'C';

std::optional<BuiltInDevice> deviceFormOf(const Text& line);

// Turns a typed line into what an open asks the system for. currentDirectory is the current
// drive's directory as the system gives it ("/" separated), or none when it cannot give it.
PreparedName prepareName(const Text& line, char currentDrive,
                         const std::optional<Text>& currentDirectory);

// Which rule refuses a typed line, as prepared from the root of the only drive; none when the
// rules take it there, which leaves a climb or a length that the current directory made.
std::optional<NameRefusal> nameRefusal(const Text& line);

}  // namespace kovran
