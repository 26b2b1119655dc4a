#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kovran::guest {

// What goes into the guest: the unpacked packages (kernel, modules, busybox), the programs
// the build made, and the files kovran is to send, under /data.
struct ImageParts {
  std::filesystem::path packageRoot;  // the kernel and busybox packages, unpacked
  std::filesystem::path kovran;
  std::filesystem::path probe;
  std::filesystem::path strace;  // the host's, with its libraries
  std::filesystem::path init;
  std::map<std::string, std::string> dataFiles;  // name under /data, contents
  // Programs and libraries of the host's, copied to the same path with the libraries they
  // need; only for the guests that use them, as every byte costs boot time.
  std::vector<std::filesystem::path> hostFiles;
};

std::filesystem::path kernelOf(const std::filesystem::path& packageRoot);

// Writes an uncompressed newc cpio archive, which the kernel unpacks as its root.
void writeInitramfs(const ImageParts& parts, const std::filesystem::path& image);

}  // namespace kovran::guest
