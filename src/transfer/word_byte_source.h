#pragma once

#include <cstdint>

#include "common/close_all.h"
#include "common/text.h"

namespace kovran {

class FileSystem;
class SerialChannel;

// The file side of a transfer: checks and opens a typed name and yields its bytes,
// reading two at a time.
class WordByteSource : public Closable {
 public:
  // The channel serves only the open check of a serial device form.
  WordByteSource(FileSystem& files, SerialChannel& serialCheck);

  void checkOpen(const Text& name);
  void reset();
  void open(const Text& name);
  bool atEnd();
  std::uint8_t nextByte();
  void close() noexcept override;
};

}  // namespace kovran
