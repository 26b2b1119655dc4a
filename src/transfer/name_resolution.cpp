/*
 * Finds the real system path behind a prepared file name by listing one directory per typed
 * component. resolvePath starts from the kept directories, lets matchingEntry choose an entry at
 * each level and appends that entry's own spelling. Lookups that fail become error numbers, which
 * depend on where in the path they happened.
 */
#include "transfer/name_resolution.h"

#include <string_view>

#include "common/text.h"

namespace kovran {

namespace {

std::string_view withoutTrailingBlanks(std::string_view text) {
  std::size_t end = text.find_last_not_of(' ');
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

// Directory entries are padded with blanks, so "FILE .TXT" and "FILE.TXT" are one name.
Text comparableName(std::string_view name) {
  std::size_t dot = name.find('.');
  Text result(withoutTrailingBlanks(name.substr(0, dot)));
  // The dot is added even when the name has none, so "README" and "README." compare equal. Later
  // dots stay in the extension part.
  result += '.';
  if (dot != std::string_view::npos) result += withoutTrailingBlanks(name.substr(dot + 1));
  return upperCased(result);
}

ErrorNumber listingFailureNumber(FileError error, OpenPurpose purpose) {
  // A directory missing during the walk is a path error, whereas openFailureNumber would number
  // NotFound as a missing file.
  if (error == FileError::NotFound || error == FileError::NotADirectory) {
    return ErrorNumber::PathNotFound;
  }
  return openFailureNumber(error, purpose);
}

Text joinedPath(const std::vector<Text>& components) {
  Text path;
  for (const Text& component : components) path += "/" + component;
  return path.empty() ? Text("/") : path;
}

}  // namespace

std::optional<Text> matchingEntry(const Text& component, const std::vector<Text>& entries) {
  // An empty component (two separators in a row, or one at the end) names no entry.
  if (component.empty()) return std::nullopt;
  Text wanted = comparableName(component);
  std::optional<Text> best;
  for (const Text& entry : entries) {
    if (entry == component) return entry;
    // Keeping the smallest makes the choice independent of listing order: for "README.TXT",
    // "Readme.txt" beats "readme.txt". The loop continues because an exact match may still follow.
    if (comparableName(entry) == wanted && (!best || entry < *best)) best = entry;
  }
  return best;
}

std::variant<Text, ErrorNumber> resolvePath(FileSystem& files, const PreparedFile& prepared,
                                            OpenPurpose purpose, Text* missingFile) {
  // Kept directories are joined without a lookup; with no typed components this path is returned
  // as it is.
  Text path = joinedPath(prepared.keptDirectories);
  const std::vector<Text>& typed = prepared.typedComponents;
  for (std::size_t index = 0; index < typed.size(); ++index) {
    ListResult listing = files.listDirectory(path);
    if (listing.error != FileError::None) return listingFailureNumber(listing.error, purpose);
    std::optional<Text> entry = matchingEntry(typed[index], listing.names);
    if (!entry) {
      bool last = index + 1 == typed.size();
      // For "A\B", a missing A is a path error, and a missing B is a file error.
      if (!last) return ErrorNumber::PathNotFound;
      if (missingFile != nullptr) *missingFile = typed[index];
      return ErrorNumber::FileNotFound;
    }
    // The root already ends in a slash, so adding another would give "//name".
    path += (path == "/" ? "" : "/") + *entry;
  }
  return path;
}

}  // namespace kovran
