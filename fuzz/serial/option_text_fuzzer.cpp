// Any text must be read or refused without a crash or a hang, and an accepted text must
// hold no number above 65535 and no settings out of their ranges.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "serial/option_text.h"

namespace {

// The longest run of digits, blanks and tabs left aside, read as a number (capped).
std::uint64_t largestNumber(std::string_view text) {
  std::uint64_t largest = 0;
  std::uint64_t current = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t') continue;
    if (c >= '0' && c <= '9') {
      current = current > 1000000 ? current : current * 10 + static_cast<std::uint64_t>(c - '0');
      largest = current > largest ? current : largest;
    } else {
      current = 0;
    }
  }
  return largest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = kovran::readOptionText(text);
  if (!settings) return 0;
  if (largestNumber(text) > 65535) std::abort();
  if (settings->dataBits < 5 || settings->dataBits > 8) std::abort();
  if (settings->receiveBufferSize == 0 || settings->transmitBufferSize == 0) std::abort();
  kovran::lineSettingsSupported(*settings);
  kovran::bitsPerByte(*settings);
  return 0;
}
