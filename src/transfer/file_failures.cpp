#include "transfer/file_failures.h"

namespace kovran {

ErrorNumber openFailureNumber(FileError error, OpenPurpose purpose) {
  switch (error) {
    case FileError::NotADirectory:
    case FileError::NameTooLong:
    case FileError::TooManyLinks:
      return ErrorNumber::PathNotFound;
    // The system reports no sharing or lock violation on an open, so a refusal is never 70.
    case FileError::AccessDenied:
    case FileError::IsADirectory:
      return ErrorNumber::PathFileAccessError;
    case FileError::OutOfMemory:
      return ErrorNumber::OutOfMemory;
    // A file that vanished between the check and the transfer open is still "not found".
    case FileError::NotFound:
      return ErrorNumber::FileNotFound;
    case FileError::None:
    case FileError::TooManyOpenFiles:
    case FileError::InputOutput:
    case FileError::Other:
      break;
  }
  return purpose == OpenPurpose::Check ? ErrorNumber::FileNotFound
                                       : ErrorNumber::PathFileAccessError;
}

Failure fileFailure(ErrorNumber number, const Text& name, SourceLocation where, int systemError,
                    const Text& missingName) {
  return Failure::ordinary(number, where)
      .withDetail({FailureSubject::File, systemError, name, missingName});
}

ErrorNumber readFailureNumber(bool device) {
  return device ? ErrorNumber::DeviceIoError : ErrorNumber::PathFileAccessError;
}

}  // namespace kovran
