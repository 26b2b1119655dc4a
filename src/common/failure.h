#pragma once

#include <cstdint>
#include <exception>
#include <string_view>

#include "common/text.h"

namespace kovran {

enum class ErrorNumber : std::uint8_t {
  OutOfMemory = 7,
  OutOfStringSpace = 14,
  DeviceTimeout = 24,
  BadFileNameOrNumber = 52,
  FileNotFound = 53,
  BadFileMode = 54,
  FileAlreadyOpen = 55,
  DeviceIoError = 57,
  InputPastEndOfFile = 62,
  BadRecordNumber = 63,
  BadFileName = 64,
  DeviceUnavailable = 68,
  CommunicationBufferOverflow = 69,
  PermissionDenied = 70,
  PathFileAccessError = 75,
  PathNotFound = 76,
};

std::string_view errorWords(ErrorNumber number);

enum class FailureKind { Ordinary, Fatal };

// The call site a failure names. Some toolchains (clang with an older libstdc++) lack
// SourceLocation, so this is built on the builtins both compilers offer.
struct SourceLocation {
  const char* fileName = "";
  unsigned lineNumber = 0;

  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) noexcept {
    return {file, line};
  }
  constexpr const char* file_name() const noexcept { return fileName; }
  constexpr unsigned line() const noexcept { return lineNumber; }
};

// Where a failure was raised: a stable hash of the source file's name and the line.
struct FailurePlace {
  std::uint16_t first = 0;
  std::uint16_t second = 0;

  static FailurePlace of(const SourceLocation& where);
  friend bool operator==(const FailurePlace&, const FailurePlace&) = default;
};

// What lies behind a failure, for a user who asks why; the handlers never look at it.
// Network: a connection to a serial device server that could not be made or was turned away.
enum class FailureSubject : std::uint8_t { Unknown, File, Device, Network };

// Why a device was refused where no errno tells it.
enum class DeviceRefusal : std::uint8_t { None, OwnTerminal, SystemConsole };

struct FailureDetail {
  FailureSubject subject = FailureSubject::Unknown;
  int systemError = 0;  // the errno the system gave; 0 when none
  Text name;            // the file as named, or the device's path
  Text missingName;     // a file name the 8+3 rules produced that names no file
  DeviceRefusal refusal = DeviceRefusal::None;
  int holderPid = 0;  // the process a lock file names as the device's holder; 0 when unknown
  Text note = {};     // what the far side or the port name's reader said, shown as given
};

// What a failing operation throws; only ErrorTrap::handle catches it.
class Failure : public std::exception {
 public:
  static Failure ordinary(ErrorNumber number, SourceLocation where = SourceLocation::current());
  static Failure fatal(std::string_view words, SourceLocation where = SourceLocation::current());

  FailureKind kind() const { return kind_; }
  // 0 for a fatal failure, which carries words but no number.
  int number() const { return number_; }
  const Text& words() const { return words_; }
  FailurePlace place() const { return place_; }
  const char* what() const noexcept override { return words_.c_str(); }
  const FailureDetail& detail() const { return detail_; }
  Failure withDetail(FailureDetail detail) const;

 private:
  Failure(FailureKind kind, int number, std::string_view words, FailurePlace place);

  FailureKind kind_;
  int number_;
  Text words_;
  FailurePlace place_;
  FailureDetail detail_;
};

}  // namespace kovran
