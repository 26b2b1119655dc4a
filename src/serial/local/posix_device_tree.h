#pragma once

#include "serial/local/port_discovery.h"

namespace kovran {

// The real tree: directory listings, reads of small attribute files, lstat and realpath.
class PosixDeviceTree final : public DeviceTree {
 public:
  std::vector<Text> list(const Text& directory) override;
  std::optional<Text> firstLine(const Text& file) override;
  bool isLink(const Text& path) override;
  std::optional<Text> canonical(const Text& path) override;
};

}  // namespace kovran
