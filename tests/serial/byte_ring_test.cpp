/*
 * Checks that a byte ring keeps its order and counts rightly where its content wraps past the end
 * of the storage. fill() brings a fresh ring to a chosen start and content, the test then pushes a
 * run or counts leading bytes, and drain() empties the ring into a string to compare.
 */
#include "serial/byte_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace kovran {
namespace {

// The span views the string's own bytes, so the string must outlive its use; a temporary passed in
// a call lasts until that call's statement ends.
std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string drain(ByteRing& ring) {
  std::string out;
  while (!ring.empty()) out += static_cast<char>(ring.pop());
  return out;
}

constexpr std::size_t kCapacity = 8;

// A ring of 8 holding `held` from place `start` on, wrapping round the storage's end where it
// reaches it.
void fill(ByteRing& ring, std::size_t start, const std::string& held) {
  ASSERT_TRUE(ring.obtain(kCapacity));
  std::size_t first = std::min(held.size(), kCapacity - start);
  for (std::size_t i = 0; i < start; ++i) ring.push('-');
  ring.pushRun(bytesOf(held.substr(0, first)));
  // The filler has to go before the rest is pushed, as the ring may be full here. For start 6 and
  // "abcd", six '-' and "ab" take all 8 places; dropping six leaves "ab" at 6 and 7, and "cd" then
  // lands at 0 and 1.
  ring.dropOldest(start);
  for (char byte : held.substr(first)) ring.push(static_cast<std::uint8_t>(byte));
}

struct RingCase {
  const char* name;
  std::size_t start;
  std::string held;
  std::string pushed;
};

TEST(ByteRing, ARunPushedAcrossTheEndComesOutInOrder) {
  const RingCase cases[] = {
      {"into an empty ring", 0, "", "abcdefgh"},
      {"up to the end", 3, "ab", "cde"},
      {"across the end", 5, "ab", "cdefg"},
      {"into the wrapped room", 6, "abcd", "efgh"},
  };
  for (const RingCase& c : cases) {
    SCOPED_TRACE(c.name);
    ByteRing ring;
    fill(ring, c.start, c.held);
    ring.pushRun(bytesOf(c.pushed));
    EXPECT_EQ(drain(ring), c.held + c.pushed);
  }
}

TEST(ByteRing, CountsTheLeadingBytesOfOneValueAcrossTheEnd) {
  struct Case {
    const char* name;
    std::size_t start;
    std::string held;
    std::size_t most;
    std::size_t expected;
  };
  const Case cases[] = {
      {"empty", 0, "", 8, 0},
      {"all of them", 0, "!!!!", 8, 4},
      {"stops at another byte", 0, "!!x!", 8, 2},
      {"none first", 0, "x!!!", 8, 0},
      {"no more than asked", 0, "!!!!!", 3, 3},
      {"across the end", 6, "!!!!x", 8, 4},
      {"all of a full ring", 5, "!!!!!!!!", 9, 8},
  };
  // With start 6, "!!!!x" has two '!' at the storage's end and two at its front, so a count that
  // stopped at the end would give 2 instead of 4.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteRing ring;
    fill(ring, c.start, c.held);
    EXPECT_EQ(ring.leadingCount('!', c.most), c.expected);
  }
}

}  // namespace
}  // namespace kovran
