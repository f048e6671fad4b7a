/*
 * Pins the byte hash and the text hash to fixed results for inputs of different lengths, then
 * checks the running hasher's arithmetic step by step against a formula.
 */
#include "docengine/common/fx_hash.h"

#include <gtest/gtest.h>

namespace velkor::docengine {
namespace {

// Golden values worked out by hand from the algorithm, one per branch of
// the byte hash (empty, 1-3, 4-7, 8-16, 17+, several blocks).
TEST(FxHash, GoldenValues) {
  struct Case {
    const char* text;
    std::uint64_t bytes, text_hash;
  };
  const Case cases[] = {
      {"", 0xbc13060e2d1aac79ull, 0xc15c636231f9c328ull},
      {"a", 0xdfe4b1209783ba09ull, 0x54494a0e72ff0634ull},
      {"abc", 0x800f6fadd6111505ull, 0x46984880e1507cc2ull},
      {"abcd", 0x5b079a5da0914541ull, 0x83ea91c0514de098ull},
      {"12345678", 0x2280b5ae18f72a3cull, 0x4ceb3b545f6c13eeull},
      {"0123456789abcdef", 0x89e3150d52c5465eull, 0x0c818c9da794c260ull},
      {"0123456789abcdefg", 0x7c50ed4bd2e4c458ull, 0x836b652f4c68a07full},
      {"The quick brown fox jumps over the lazy dog", 0xa31615e9bc1c727full, 0x722e216089af8d32ull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(byte_hash(std::string_view(c.text)), c.bytes) << c.text;
    EXPECT_EQ(text_hash(c.text), c.text_hash) << c.text;
  }
}

TEST(FxHash, RunningStateRotatesOnlyAtTheEnd) {
  FxHasher h;
  h.add(1).add(2);
  const std::uint64_t k = FxHasher::kMultiplier;
  // Each add computes (state + value) * k modulo 2^64, starting from zero, so 1 then 2 gives (1 *
  // k + 2) * k. Rotating after each add as well would give a different result.
  const std::uint64_t state = ((1 * k) + 2) * k;
  EXPECT_EQ(h.finish(), std::rotl(state, 26));
}

}  // namespace
}  // namespace velkor::docengine
