/*
 * Keeps bytes in circular storage, with head_ at the oldest and size_ as the count, so the stored
 * bytes form at most two runs, the second from the front of storage.
 */
#include "serial/byte_ring.h"

#include <algorithm>
#include <new>

namespace kovran {

bool ByteRing::obtain(std::size_t capacity) {
  storage_.reset(new (std::nothrow) std::uint8_t[capacity]);
  // After a failed allocation capacity 0 makes the ring both empty and full.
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
  // With capacity 8, head_ 6 and size_ 5 this gives 2 bytes; the other 3 follow once those are
  // dropped.
  return {storage_.get() + head_, std::min(size_, capacity_ - head_)};
}

void ByteRing::pushRun(std::span<const std::uint8_t> bytes) {
  std::span<std::uint8_t> room = freeRun();
  std::size_t first = std::min(room.size(), bytes.size());
  std::copy_n(bytes.begin(), first, room.begin());
  // What is left wraps to the front. More bytes than the free room would overwrite the oldest.
  std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(first), bytes.end(), storage_.get());
  size_ += bytes.size();
}

namespace {

constexpr std::size_t kBlock = 32;

// Whole blocks are compared by a loop of known length that the compiler can widen; the block
// that differs, and the rest, a byte at a time.
std::size_t leadingCountIn(const std::uint8_t* bytes, std::size_t length, std::uint8_t value) {
  std::size_t count = 0;
  for (; count + kBlock <= length; count += kBlock) {
    std::uint8_t differs = 0;
    for (std::size_t i = 0; i < kBlock; ++i) differs |= bytes[count + i] ^ value;
    if (differs != 0) break;
  }
  while (count < length && bytes[count] == value) ++count;
  return count;
}

}  // namespace

std::size_t ByteRing::leadingCount(std::uint8_t value, std::size_t most) const {
  most = std::min(most, size_);
  std::size_t first = std::min(most, capacity_ - head_);
  std::size_t count = leadingCountIn(storage_.get() + head_, first, value);
  // A mismatch before the end of storage ends the count; only a full match goes on at the front.
  if (count < first) return count;
  return count + leadingCountIn(storage_.get(), most - first, value);
}

}  // namespace kovran
