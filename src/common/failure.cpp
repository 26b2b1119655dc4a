/*
 * Gives error numbers their words and builds the failure values that operations throw. An ordinary
 * failure takes its words from the number, a fatal one brings its own and has number 0. Both
 * reduce the call site to a pair of 16-bit values, a hash of the file name and the line. Details
 * are added afterwards, on a copy.
 */
#include "common/failure.h"

#include <utility>

namespace kovran {

std::string_view errorWords(ErrorNumber number) {
  switch (number) {
    case ErrorNumber::OutOfMemory: return "Out of memory";
    case ErrorNumber::OutOfStringSpace: return "Out of string space";
    case ErrorNumber::DeviceTimeout: return "Device timeout";
    case ErrorNumber::BadFileNameOrNumber: return "Bad file name or number";
    case ErrorNumber::FileNotFound: return "File not found";
    case ErrorNumber::BadFileMode: return "Bad file mode";
    case ErrorNumber::FileAlreadyOpen: return "File already open";
    case ErrorNumber::DeviceIoError: return "Device I/O error";
    case ErrorNumber::InputPastEndOfFile: return "Input past end of file";
    case ErrorNumber::BadRecordNumber: return "Bad record number";
    case ErrorNumber::BadFileName: return "Bad file name";
    case ErrorNumber::DeviceUnavailable: return "Device unavailable";
    case ErrorNumber::CommunicationBufferOverflow: return "Communication-buffer overflow";
    case ErrorNumber::PermissionDenied: return "Permission denied";
    case ErrorNumber::PathFileAccessError: return "Path/File access error";
    case ErrorNumber::PathNotFound: return "Path not found";
  }
  // Reached only by a value cast from outside the enumeration.
  return "Unprintable error";
}

namespace {

// Dropping the directories makes the hash independent of where the source tree lies:
// /a/src/wait.cpp and src/wait.cpp both give wait.cpp.
std::string_view baseName(std::string_view path) {
  auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// FNV-1a folded to 16 bits: the same file name gives the same value on every build.
std::uint16_t hash16(std::string_view bytes) {
  std::uint32_t hash = 2166136261u;
  // Unsigned, so that a byte above 127 isn't sign-extended into the upper bits of the hash.
  for (unsigned char byte : bytes) {
    hash = (hash ^ byte) * 16777619u;
  }
  return static_cast<std::uint16_t>((hash >> 16) ^ (hash & 0xFFFFu));
}

}  // namespace

FailurePlace FailurePlace::of(const SourceLocation& where) {
  // The line keeps its low 16 bits: 65537 would become 1.
  return {hash16(baseName(where.file_name())), static_cast<std::uint16_t>(where.line())};
}

Failure::Failure(FailureKind kind, int number, std::string_view words, FailurePlace place)
    : kind_(kind), number_(number), words_(words), place_(place) {}

Failure Failure::ordinary(ErrorNumber number, SourceLocation where) {
  return Failure(FailureKind::Ordinary, static_cast<int>(number), errorWords(number),
                 FailurePlace::of(where));
}

Failure Failure::fatal(std::string_view words, SourceLocation where) {
  return Failure(FailureKind::Fatal, 0, words, FailurePlace::of(where));
}

// The new detail replaces an earlier one whole; the two are not merged.
Failure Failure::withDetail(FailureDetail detail) const {
  Failure detailed = *this;
  detailed.detail_ = std::move(detail);
  return detailed;
}

}  // namespace kovran
