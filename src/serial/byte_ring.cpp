#include "serial/byte_ring.h"

#include <algorithm>
#include <new>

namespace kovran {

bool ByteRing::obtain(std::size_t capacity) {
  storage_.reset(new (std::nothrow) std::uint8_t[capacity]);
  capacity_ = storage_ ? capacity : 0;
  head_ = 0;
  size_ = 0;
  return storage_ != nullptr;
}

void ByteRing::release() {
  storage_.reset();
  capacity_ = head_ = size_ = 0;
}

std::span<const std::uint8_t> ByteRing::oldestRun() const {
  return {storage_.get() + head_, std::min(size_, capacity_ - head_)};
}

}  // namespace kovran
