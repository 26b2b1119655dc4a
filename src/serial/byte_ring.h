#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kovran {

// First in, first out bytes with a capacity fixed when the storage is obtained.
class ByteRing {
 public:
  // False when there is not enough memory; the ring then holds no storage.
  bool obtain(std::size_t capacity);
  void release();

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  bool full() const { return size_ == capacity_; }

  // Inline, and wrapped without a division: a byte of a burst passes through here twice.
  void push(std::uint8_t byte) {
    std::size_t at = head_ + size_;
    storage_[at < capacity_ ? at : at - capacity_] = byte;
    ++size_;
  }
  std::uint8_t pop() {
    std::uint8_t byte = storage_[head_];
    dropOldest(1);
    return byte;
  }
  // The free room after the newest byte that lies side by side in storage, to be filled
  // there and then counted in with addNewest.
  std::span<std::uint8_t> freeRun() {
    std::size_t at = head_ + size_;
    if (at < capacity_) return {storage_.get() + at, capacity_ - at};
    at -= capacity_;
    return {storage_.get() + at, head_ - at};
  }
  void addNewest(std::size_t count) { size_ += count; }
  // Appends bytes that fit in the free room.
  void pushRun(std::span<const std::uint8_t> bytes);
  // How many of the oldest bytes, up to most, equal value.
  std::size_t leadingCount(std::uint8_t value, std::size_t most) const;
  // The oldest bytes that lie side by side in storage.
  std::span<const std::uint8_t> oldestRun() const;
  // An emptied ring starts again at the front, so the next batch that fits lies in one run and
  // goes to the port in one write.
  void dropOldest(std::size_t count) {
    size_ -= count;
    std::size_t head = head_ + count;
    head_ = size_ == 0 ? 0 : head < capacity_ ? head : head - capacity_;
  }

 private:
  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;  // oldest byte
  std::size_t size_ = 0;
};

}  // namespace kovran
