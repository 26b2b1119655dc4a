#pragma once

#include <optional>
#include <string>

namespace kovran {

// sysfs attributes, lock files and tuning records: a few bytes, read and written in one call.
std::optional<std::string> readSmallFile(const std::string& path);
// flags as for open(); false when the file refuses to be opened or takes fewer bytes.
bool writeSmallFile(const std::string& path, const std::string& text, int flags,
                    unsigned mode = 0644);

// A process with this pid exists, also one of another user.
bool processAlive(int pid);

}  // namespace kovran
