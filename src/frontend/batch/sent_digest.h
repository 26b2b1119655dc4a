#pragma once

#include <cstdint>

#include "common/text.h"
#include "transfer/file_system.h"

namespace kovran {

// The SHA-256 of the first `count` bytes of the file, read again after they were sent: the
// bytes the device got, as long as the file is still the version they were sent from. Empty
// when it is not, or cannot be read.
Text digestOfSent(FileSystem& files, const Text& path, std::uint64_t count,
                  const FileVersion& version);

}  // namespace kovran
