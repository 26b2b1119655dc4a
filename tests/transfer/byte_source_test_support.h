#pragma once

#include <cstddef>
#include <functional>

#include "common/failure.h"
#include "fake_file_system.h"
#include "transfer/word_byte_source.h"

namespace kovran {

// The bytes a transfer would send: nextByte while atEnd is false, at most limit of them.
inline Bytes drain(WordByteSource& source, std::size_t limit = 1 << 20) {
  Bytes bytes;
  while (bytes.size() < limit && !source.atEnd()) bytes.push_back(source.nextByte());
  return bytes;
}

// The number of the failure the action raises; 0 when it raises none.
inline int failureNumber(const std::function<void()>& action) {
  try {
    action();
  } catch (const Failure& failure) {
    return failure.number();
  }
  return 0;
}

}  // namespace kovran
