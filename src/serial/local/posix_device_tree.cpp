/*
 * Gives port discovery its view of the file system; what is missing or unreadable comes back as an
 * empty list, none or false, not as an error.
 */
#include "serial/local/posix_device_tree.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>

#include "serial/local/small_file.h"

namespace kovran {

namespace {

struct DirectoryCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};

}  // namespace

std::vector<Text> PosixDeviceTree::list(const Text& directory) {
  std::vector<Text> names;
  std::unique_ptr<DIR, DirectoryCloser> listing(::opendir(directory.c_str()));
  if (!listing) return names;
  while (const dirent* entry = ::readdir(listing.get())) {
    Text name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  // readdir promises no order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// Only attribute files and regular files are read here, never a device node.
std::optional<Text> PosixDeviceTree::firstLine(const Text& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::optional<Text> text = readWholeFile(file);
  // An empty file gives none, but one holding just a newline gives an empty text.
  if (!text || text->empty()) return std::nullopt;
  return text->substr(0, text->find('\n'));
}

bool PosixDeviceTree::isLink(const Text& path) {
  struct stat info {};
  // lstat looks at the link itself, so a dangling link still counts.
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

std::optional<Text> PosixDeviceTree::canonical(const Text& path) {
  char resolved[PATH_MAX];
  // Fails when a part of the path does not exist, as with a dangling link.
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return Text(resolved);
}

}  // namespace kovran
