#pragma once

#include <cstddef>
#include <cstdint>

#include "common/failure.h"
#include "transfer/file_system.h"

namespace kovran {

// The open check and the transfer open number some refusals differently.
enum class OpenPurpose { Check, Transfer };

ErrorNumber openFailureNumber(FileError error, OpenPurpose purpose);
ErrorNumber readFailureNumber(bool device);

// A failure of the named file, with what the system said about it.
Failure fileFailure(ErrorNumber number, const Text& name, SourceLocation where,
                    int systemError = 0, const Text& missingName = {});

}  // namespace kovran

namespace kovran {

// At the prompt a position must stay below 2 to the power 31; a read that would reach it fails
// with 63.
inline constexpr std::uint64_t kPositionLimit = 0x80000000u;

inline bool readReachesPositionLimit(std::uint64_t position, std::size_t delivered) {
  return position + delivered >= kPositionLimit;
}

}  // namespace kovran
