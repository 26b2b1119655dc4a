// Any bytes, typed or redirected, go through the key decoder and the line editor without a
// crash or a hang, and every line read stays within 255 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/failure.h"
#include "console/console.h"
#include "support/terminal/fake_terminal.h"

namespace {

struct Ended {};

class Ends final : public kovran::ProgramEnds {
 public:
  [[noreturn]] void endProgram() override { throw Ended{}; }
  [[noreturn]] void breakEnd() override { throw Ended{}; }
};

void readAll(std::string_view bytes, bool redirected, int columns) {
  kovran::FakeTerminal fake(columns);
  fake.redirectInput(redirected);
  fake.typeIn(bytes);
  fake.endInput();
  Ends ends;
  kovran::Console console(fake, ends);
  console.start();
  for (int reads = 0; fake.bytesNotTaken() > 0 && reads < 100000; ++reads) {
    try {
      if (console.readLine().size() > 255) std::abort();
      console.pollKey();
    } catch (const Ended&) {
    } catch (const kovran::Failure&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  int columns = 1 + data[0] % 100;
  readAll(bytes, (data[0] & 0x80) != 0, columns);
  return 0;
}
