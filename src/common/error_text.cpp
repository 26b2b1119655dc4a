#include "common/error_text.h"

#include <cstring>

namespace kovran {

namespace {

// strerror_r comes in two forms: the GNU one returns the words, the POSIX one fills the buffer.
[[maybe_unused]] const char* wordsOf(const char* returned, const char*) { return returned; }
[[maybe_unused]] const char* wordsOf(int, const char* buffer) { return buffer; }

}  // namespace

Text errorText(int error) {
  char buffer[256] = {};
  return wordsOf(::strerror_r(error, buffer, sizeof buffer), buffer);
}

}  // namespace kovran
