#pragma once

#include <optional>
#include <variant>
#include <vector>

#include "common/failure.h"
#include "common/text.h"
#include "transfer/file_failures.h"
#include "transfer/file_system.h"
#include "transfer/name_preparation.h"

namespace kovran {

// The directory entry a prepared component names: its name with a to z upper-cased and the
// trailing blanks of name part and extension ignored equals the component. An entry with exactly
// the component's bytes wins, otherwise the first in byte order.
std::optional<Text> matchingEntry(const Text& component, const std::vector<Text>& entries);

// The system path a prepared file name stands for, looking its typed components up one by one.
// A file that is not found leaves its prepared name in missingFile, when given.
std::variant<Text, ErrorNumber> resolvePath(FileSystem& files, const PreparedFile& prepared,
                                            OpenPurpose purpose, Text* missingFile = nullptr);

}  // namespace kovran
