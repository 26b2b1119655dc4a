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

  void push(std::uint8_t byte);
  std::uint8_t pop();
  // The oldest bytes that lie side by side in storage.
  std::span<const std::uint8_t> oldestRun() const;
  void dropOldest(std::size_t count);

 private:
  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;  // oldest byte
  std::size_t size_ = 0;
};

}  // namespace kovran
