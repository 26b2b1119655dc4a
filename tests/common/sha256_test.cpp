/*
 * Compares Sha256 with published digests, feeding each message through add in pieces of several
 * sizes, then checks that hexDigest leaves the object ready for a new message.
 */
#include "common/sha256.h"

#include <gtest/gtest.h>

namespace kovran {
namespace {

// The last piece is cut to what is left: 56 bytes in pieces of 55 are added as 55 and 1. An empty
// message adds nothing. A piece of 0 would loop forever on any other message.
Text digestOf(const Text& message, std::size_t piece) {
  Sha256 digest;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
  for (std::size_t at = 0; at < message.size(); at += piece) {
    digest.add({bytes + at, std::min(piece, message.size() - at)});
  }
  return digest.hexDigest();
}

// The messages of FIPS 180-2's examples and the NIST test vectors, fed whole and in pieces
// that cross the 64-byte blocks and the padding's 56-byte edge.
TEST(Sha256, MatchesTheStandardsVectors) {
  struct Case {
    Text message;
    Text digest;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrl"
       "mnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {Text(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    // The size plus one feeds the message whole, and stays above 0 for an empty one.
    for (std::size_t piece :
         {std::size_t{1}, std::size_t{55}, std::size_t{64}, c.message.size() + 1}) {
      SCOPED_TRACE(std::to_string(c.message.size()) + " bytes in pieces of " +
                   std::to_string(piece));
      EXPECT_EQ(digestOf(c.message, piece), c.digest);
    }
  }
}

// The second digest is that of no input, so the x must be gone from the state.
TEST(Sha256, StartsAnewAfterADigest) {
  Sha256 digest;
  const std::uint8_t x = 'x';
  digest.add({&x, 1});
  digest.hexDigest();
  EXPECT_EQ(digest.hexDigest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace kovran
