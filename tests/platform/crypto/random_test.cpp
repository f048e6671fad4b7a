/*
 * Checks the random source in two ways. The system generator can be tested just for properties
 * such as range and non-repetition, while a scripted source with known draws lets next_u64 and
 * uniform be checked for exact results.
 */
#include "platform/crypto/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "platform/base/internal_fault.h"

namespace velkor::platform::crypto {
namespace {

// Hands out the queued 64-bit values, little-endian.
class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(std::deque<std::uint64_t> values) : values_(std::move(values)) {}
  // An ASSERT in here returns from fill alone, so the caller goes on with an unwritten buffer and
  // the test is marked failed.
  void fill(std::span<std::uint8_t> out) override {
    ASSERT_EQ(out.size(), 8u);
    ASSERT_FALSE(values_.empty());
    const std::uint64_t value = values_.front();
    values_.pop_front();
    for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  std::size_t left() const { return values_.size(); }

 private:
  std::deque<std::uint64_t> values_;
};

TEST(CryptoRandom, SystemSourceFills) {
  std::array<std::uint8_t, 64> a{};
  std::array<std::uint8_t, 64> b{};
  random_bytes(a);
  system_random().fill(b);
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::any_of(a.begin(), a.end(), [](std::uint8_t x) { return x != 0; }));
  random_bytes({});
  EXPECT_NE(system_random().next_u64(), system_random().next_u64());
  for (int i = 0; i < 100; ++i) EXPECT_LT(system_random().uniform(7), 7u);
}

TEST(CryptoRandom, NextU64IsLittleEndian) {
  ScriptedRandom source({0x0102030405060708ULL});
  EXPECT_EQ(source.next_u64(), 0x0102030405060708ULL);
}

TEST(CryptoRandom, UniformRejectsTheBiasedLowRange) {
  // For bound 10, 2^64 mod 10 = 6: draws 0..5 are refused.
  ScriptedRandom source({0, 5, 6, 25});
  EXPECT_EQ(source.uniform(10), 6u);
  EXPECT_EQ(source.uniform(10), 5u);
  EXPECT_EQ(source.left(), 0u);

  // Bounds that are powers of two divide 2^64 evenly, so no draw is refused: 3 stays 3 for bound
  // 2^63.
  ScriptedRandom powers({~0ULL, 3});
  EXPECT_EQ(powers.uniform(1), 0u);
  EXPECT_EQ(powers.uniform(std::uint64_t{1} << 63), 3u);
  // With bound 2^64 - 1 the remainder of 2^64 is 1, so just the draw 0 would be refused; the
  // largest draw equals the bound and reduces to 0.
  ScriptedRandom full({~0ULL});
  EXPECT_EQ(full.uniform(~0ULL), 0u);
}

TEST(CryptoRandom, ZeroBoundIsAFault) { EXPECT_THROW(system_random().uniform(0), InternalFault); }

}  // namespace
}  // namespace velkor::platform::crypto
