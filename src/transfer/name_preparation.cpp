/*
 * Turns a typed line into a device form, a file name split into components, or an error number,
 * without touching the file system. prepare checks for a device first, then settles the drive and
 * starting directory, and runs the remaining characters through ComponentShaper. Each finished
 * component goes to PathBuilder, which resolves dots and assembles the full name. prepareName
 * returns the result, while nameRefusal runs the same steps and returns the broken rule instead.
 */
#include "transfer/name_preparation.h"

#include <array>
#include <string_view>

namespace kovran {

namespace {

struct DeviceName {
  std::string_view name;
  BuiltInDevice device;
};

constexpr std::array<DeviceName, 9> kDeviceNames{{
    {"KYBD", BuiltInDevice::Keyboard},
    {"SCRN", BuiltInDevice::Screen},
    {"CONS", BuiltInDevice::Console},
    {"COM1", BuiltInDevice::Serial1},
    {"COM2", BuiltInDevice::Serial2},
    {"LPT1", BuiltInDevice::Printer1},
    {"LPT2", BuiltInDevice::Printer2},
    {"LPT3", BuiltInDevice::Printer3},
    {"PIPE", BuiltInDevice::Pipe},
}};

constexpr std::size_t kNameLength = 8;
constexpr std::size_t kExtensionLength = 3;
constexpr std::string_view kRefusedCharacters = "\"+,:;<=>[]|*?";


bool isSeparator(char c) { return c == '\\' || c == '/'; }

using Refusal = std::optional<NameRefusal>;

Refusal characterRefusal(char c) {
  // The cast keeps bytes from 128 up from looking negative, and so below 32, where char is signed.
  if (static_cast<unsigned char>(c) < 32) return NameRefusal{NameRule::ControlCharacter};
  // Tested before the general set, which also holds both characters, so that they are reported as
  // wildcards.
  if (c == '*' || c == '?') return NameRefusal{NameRule::Wildcard};
  if (kRefusedCharacters.find(c) != std::string_view::npos) {
    return NameRefusal{NameRule::RefusedCharacter, c};
  }
  return std::nullopt;
}

// Builds one component a character at a time, shaped to eight plus three.
class ComponentShaper {
 public:
  // The rule the character breaks, if any.
  Refusal add(char c) {
    if (c == '.') return addDot();
    if (startsWithDot()) return NameRefusal{NameRule::StartsWithDot};
    if (inExtension_) {
      addToExtension(c);
    } else if (nameLength_ == kNameLength) {
      text_ += '.';
      inExtension_ = true;
      addToExtension(c);
    } else {
      text_ += c;
      ++nameLength_;
    }
    return std::nullopt;
  }

  Text take() {
    Text component = std::move(text_);
    *this = ComponentShaper();
    // The reset above clears the counters and flags too, so the next component starts fresh.
    return component;
  }

 private:
  // A component that starts with "." may hold nothing but dots; which of them is allowed is
  // decided when the component is complete.
  bool startsWithDot() const { return !text_.empty() && text_.front() == '.'; }

  Refusal addDot() {
    if (text_.empty() || startsWithDot()) {
      text_ += '.';
      return std::nullopt;
    }
    // This test must come first, as a typed dot also sets inExtension_. "A.B." breaks this rule;
    // "LONGFILENA.TXT" breaks the next one, because its dot was already inserted before the N.
    if (typedDot_) return NameRefusal{NameRule::TwoDots};
    if (inExtension_) return NameRefusal{NameRule::LongBeforeExtension};
    inExtension_ = true;
    typedDot_ = true;
    text_ += '.';
    return std::nullopt;
  }

  // Characters past the third of an extension are dropped without notice.
  void addToExtension(char c) {
    if (extensionLength_ == kExtensionLength) return;
    text_ += c;
    ++extensionLength_;
  }

  Text text_;
  std::size_t nameLength_ = 0;
  std::size_t extensionLength_ = 0;
  bool inExtension_ = false;
  bool typedDot_ = false;
};

class PathBuilder {
 public:
  void keepDirectories(std::string_view directory) {
    while (!directory.empty()) {
      std::size_t slash = directory.find('/');
      std::string_view piece = directory.substr(0, slash);
      // Leading and doubled slashes leave empty pieces, which are skipped: "/home//user" keeps
      // "home" and "user", and "/" keeps nothing.
      if (!piece.empty()) kept_.emplace_back(piece);
      directory.remove_prefix(slash == std::string_view::npos ? directory.size() : slash + 1);
    }
  }

  // The rule the component breaks, if any.
  Refusal finish(Text component) {
    if (component == ".") return std::nullopt;
    if (component == "..") {
      if (dropLast()) return std::nullopt;
      return NameRefusal{NameRule::AboveRoot};
    }
    // add lets nothing but dots follow a leading dot, so what arrives here is three dots or more.
    if (!component.empty() && component.front() == '.') return NameRefusal{NameRule::StartsWithDot};
    // An empty component is kept, so a trailing separator stays visible in the name and a
    // following ".." removes just that empty component.
    typed_.push_back(std::move(component));
    return std::nullopt;
  }

  PreparedFile result(char drive) && {
    Text name{drive, ':'};
    // The name is built before the return statement moves both lists away.
    appendComponents(name, kept_);
    appendComponents(name, typed_);
    // With no components the loops add no separator, and the root would read "C:" instead of
    // "C:\".
    if (kept_.empty() && typed_.empty()) name += '\\';
    return {std::move(name), std::move(kept_), std::move(typed_)};
  }

 private:
  bool dropLast() {
    // Climbing uses up typed components before those of the current directory: from "/home/user",
    // "A\..\..\B" leaves "home" kept and "B" typed.
    std::vector<Text>& from = typed_.empty() ? kept_ : typed_;
    if (from.empty()) return false;
    from.pop_back();
    return true;
  }

  static void appendComponents(Text& name, const std::vector<Text>& components) {
    for (const Text& component : components) {
      name += '\\';
      name += component;
    }
  }

  std::vector<Text> kept_;
  std::vector<Text> typed_;
};

// Fills `refusal` when the answer is 64.
PreparedName prepare(const Text& line, char currentDrive,
                     const std::optional<Text>& currentDirectory, Refusal& refusal) {
  // Must precede the character checks, which would refuse the colon in "COM1:" and a comma after
  // it.
  if (std::optional<BuiltInDevice> device = deviceFormOf(line)) return DeviceForm{*device, line};

  std::string_view rest = line;
  char drive = currentDrive;
  if (rest.size() >= 2 && rest[1] == ':') {
    // The typed letter is upper-cased before the comparison, so currentDrive has to be upper case
    // to match it. An error for the drive or directory leaves refusal empty.
    drive = upperAscii(rest[0]);
    rest.remove_prefix(2);
  }
  // Only the current drive has a current directory.
  if (drive != currentDrive) return ErrorNumber::DeviceUnavailable;

  PathBuilder path;
  if (rest.empty() || !isSeparator(rest.front())) {
    if (!currentDirectory) return ErrorNumber::DeviceUnavailable;
    path.keepDirectories(*currentDirectory);
  } else {
    rest.remove_prefix(1);
  }

  ComponentShaper shaper;
  for (char c : rest) {
    refusal = characterRefusal(c);
    if (refusal) return ErrorNumber::BadFileName;
    // A separator completes the component so far; other characters are upper-cased and shaped.
    // Kept directories bypass this and retain their case and length.
    refusal = isSeparator(c) ? path.finish(shaper.take()) : shaper.add(upperAscii(c));
    if (refusal) return ErrorNumber::BadFileName;
  }
  // No separator follows the last component, so it is finished here, even when empty.
  refusal = path.finish(shaper.take());
  if (refusal) return ErrorNumber::BadFileName;

  PreparedFile prepared = std::move(path).result(drive);
  // The length includes drive, separators and kept directories; exactly 128 characters still pass.
  if (prepared.name.size() > kPreparedNameLimit) {
    refusal = NameRefusal{NameRule::TooLong};
    return ErrorNumber::BadFileName;
  }
  return prepared;
}

}  // namespace

std::optional<BuiltInDevice> deviceFormOf(const Text& line) {
  // The size test protects the index: the shortest form is four letters and a colon, and whatever
  // follows is not examined.
  if (line.size() < 5 || line[4] != ':') return std::nullopt;
  Text name;
  for (char c : std::string_view(line).substr(0, 4)) name += upperAscii(c);
  for (const DeviceName& entry : kDeviceNames) {
    if (entry.name == name) return entry.device;
  }
  return std::nullopt;
}

PreparedName prepareName(const Text& line, char currentDrive,
                         const std::optional<Text>& currentDirectory) {
  Refusal unused;
  return prepare(line, currentDrive, currentDirectory, unused);
}

std::optional<NameRefusal> nameRefusal(const Text& line) {
  Refusal refusal;
  // Starting from the root means a ".." with no typed component before it is reported as
  // AboveRoot.
  prepare(line, kOnlyDrive, Text("/"), refusal);
  return refusal;
}

}  // namespace kovran
