#pragma once

#include <cstddef>
#include <functional>

#include "common/failure.h"
#include "support/failure_number.h"
#include "fake_file_system.h"
#include "transfer/word_byte_source.h"

namespace kovran {

// The bytes a transfer would send: nextByte while atEnd is false, at most limit of them.
inline Bytes drain(WordByteSource& source, std::size_t limit = 1 << 20) {
  Bytes bytes;
  while (bytes.size() < limit && !source.atEnd()) bytes.push_back(source.nextByte());
  return bytes;
}

}  // namespace kovran
