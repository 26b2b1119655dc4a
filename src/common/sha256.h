#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/text.h"

namespace kovran {

// SHA-256 of a byte stream fed in pieces of any size, for the record of what a device got.
class Sha256 {
 public:
  Sha256();
  void add(std::span<const std::uint8_t> bytes);
  // The digest in lower-case hex; the stream ends here and the object starts anew.
  Text hexDigest();

 private:
  void compressBlock();

  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> block_{};
  std::size_t used_ = 0;  // bytes in block_
  std::uint64_t totalBytes_ = 0;
};

}  // namespace kovran
