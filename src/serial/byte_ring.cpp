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

void ByteRing::push(std::uint8_t byte) {
  storage_[(head_ + size_) % capacity_] = byte;
  ++size_;
}

std::uint8_t ByteRing::pop() {
  std::uint8_t byte = storage_[head_];
  dropOldest(1);
  return byte;
}

std::span<const std::uint8_t> ByteRing::oldestRun() const {
  return {storage_.get() + head_, std::min(size_, capacity_ - head_)};
}

// An emptied ring starts again at the front, so the next batch that fits lies in one run and
// goes to the port in one write.
void ByteRing::dropOldest(std::size_t count) {
  if (count == 0) return;
  size_ -= count;
  head_ = size_ == 0 ? 0 : (head_ + count) % capacity_;
}

}  // namespace kovran
