/*
 * Both functions copy a text byte by byte and pass what a terminal would act on to one hex
 * escaper; they differ in whether 0x80 to 0x9F counts only after a C2 byte or wherever it stands.
 */
#include "common/printable.h"

namespace kovran {

namespace {

unsigned char byteAt(const Text& text, std::size_t index) {
  return static_cast<unsigned char>(text[index]);
}

// How many bytes of the control that starts at index: 2 for a C1, 1 for a C0 or DEL, 0 for none.
std::size_t controlLength(const Text& text, std::size_t index) {
  unsigned char byte = byteAt(text, index);
  if (byte < 0x20 || byte == 0x7F) return 1;
  // A C2 that ends the text has no second byte to read, so it is copied as it is.
  if (byte != 0xC2 || index + 1 == text.size()) return 0;
  unsigned char second = byteAt(text, index + 1);
  return second >= 0x80 && second <= 0x9F ? 2 : 0;
}

void appendEscaped(Text& into, unsigned char byte) {
  const char digits[] = "0123456789abcdef";
  into += "\\x";
  into += digits[byte >> 4];
  into += digits[byte & 0x0F];
}

}  // namespace

Text printable(const Text& text) {
  Text shown;
  shown.reserve(text.size());
  std::size_t index = 0;
  while (index < text.size()) {
    std::size_t length = controlLength(text, index);
    if (length == 0) shown += text[index++];
    // Both bytes of a C1 are escaped, so C2 9B becomes \xc2\x9b; after a plain byte length is 0
    // and nothing runs.
    for (; length > 0; --length) appendEscaped(shown, byteAt(text, index++));
  }
  return shown;
}

Text printableBytes(const Text& text) {
  Text shown;
  shown.reserve(text.size());
  for (char c : text) {
    // Where char is signed, 0xC3 would be negative and pass as below 0x20 without the cast.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || (byte >= 0x7F && byte <= 0x9F)) {
      appendEscaped(shown, byte);
    } else {
      shown += c;
    }
  }
  return shown;
}

}  // namespace kovran
