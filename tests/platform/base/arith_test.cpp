/*
 * Pins the edge behaviour of the integer and floating-point helpers: saturating and wrapping
 * arithmetic, float-to-integer casts that saturate, and integer-to-integer casts that clamp.
 * Inputs mostly come in pairs, one landing exactly on a type's limit and one just past it, so an
 * off-by-one in a bounds check shows up. The saturating tests walk small tables, while the
 * wrapping and clamping ones state each case directly.
 */
#include "platform/base/arith.h"

#include <gtest/gtest.h>

namespace velkor {
namespace {

template <typename T>
constexpr T kMax = std::numeric_limits<T>::max();
// For the integer types used here this is the most negative value, or 0 when unsigned.
template <typename T>
constexpr T kMin = std::numeric_limits<T>::min();

// Operands and result share one type, so an expected value that does not fit, such as 256 for an
// 8-bit case, is a narrowing error at compile time.
template <typename T>
struct BinaryCase {
  T a;
  T b;
  T expected;
};

TEST(Arith, SaturatingUnsigned) {
  // 200 + 55 is exactly 255 and fits; 200 + 56 would be 256 and is held at 255.
  const BinaryCase<std::uint8_t> add8[] = {{0, 0, 0}, {200, 55, 255}, {200, 56, 255}, {255, 255, 255}, {1, 2, 3}};
  // The unary plus promotes the 8-bit operands to int, so a failure prints numbers instead of
  // characters.
  for (auto c : add8) EXPECT_EQ(saturating_add(c.a, c.b), c.expected) << +c.a << " + " << +c.b;
  // 2^63 + 2^62 equals 3 * 2^62, which still fits in 64 bits and must not be clamped.
  const BinaryCase<std::uint64_t> add64[] = {
      {kMax<std::uint64_t> - 1, 1, kMax<std::uint64_t>}, {kMax<std::uint64_t>, 1, kMax<std::uint64_t>},
      {kMax<std::uint64_t>, kMax<std::uint64_t>, kMax<std::uint64_t>}, {1ull << 63, 1ull << 62, 3ull << 62}};
  for (auto c : add64) EXPECT_EQ(saturating_add(c.a, c.b), c.expected) << c.a << " + " << c.b;

  // A result below zero stops at 0, as with 3 - 5, instead of wrapping to a huge value.
  const BinaryCase<std::uint32_t> sub32[] = {{5, 3, 2}, {3, 5, 0}, {0, kMax<std::uint32_t>, 0}, {7, 7, 0},
                                             {kMax<std::uint32_t>, 0, kMax<std::uint32_t>}};
  for (auto c : sub32) EXPECT_EQ(saturating_sub(c.a, c.b), c.expected) << c.a << " - " << c.b;

  // 255 * 257 is exactly 65535, while 256 * 256 is 65536, one too many, and clamps. 300 * 200 is
  // above the signed 16-bit limit but fits unsigned.
  const BinaryCase<std::uint16_t> mul16[] = {{255, 257, 65535}, {256, 256, 65535}, {0, 65535, 0}, {300, 200, 60000}};
  for (auto c : mul16) EXPECT_EQ(saturating_mul(c.a, c.b), c.expected) << c.a << " * " << c.b;
  // 2^32 * 2^32 is 2^64, the first value out of range; 2^31 * 2^32 is 2^63 and is kept.
  const BinaryCase<std::uint64_t> mul64[] = {{1ull << 32, 1ull << 32, kMax<std::uint64_t>},
                                             {1ull << 31, 1ull << 32, 1ull << 63},
                                             {kMax<std::uint64_t>, 1, kMax<std::uint64_t>},
                                             {kMax<std::uint64_t>, 0, 0}};
  for (auto c : mul64) EXPECT_EQ(saturating_mul(c.a, c.b), c.expected) << c.a << " * " << c.b;
}

TEST(Arith, SaturatingSigned) {
  // Both limits are approached from each side: 100 + 27 fits and 100 + 28 clamps, -100 - 28 fits
  // and -100 - 29 clamps. Operands of opposite sign cannot overflow.
  const BinaryCase<std::int8_t> add8[] = {
      {100, 27, 127}, {100, 28, 127}, {-100, -28, -128}, {-100, -29, -128}, {127, -128, -1}, {-128, 127, -1}};
  for (auto c : add8) EXPECT_EQ(saturating_add(c.a, c.b), c.expected) << +c.a << " + " << +c.b;
  const BinaryCase<std::int64_t> add64[] = {{kMax<std::int64_t>, 1, kMax<std::int64_t>},
                                            {kMin<std::int64_t>, -1, kMin<std::int64_t>},
                                            {kMax<std::int64_t>, kMin<std::int64_t>, -1}};
  for (auto c : add64) EXPECT_EQ(saturating_add(c.a, c.b), c.expected) << c.a << " + " << c.b;

  // The minimum has no positive counterpart, so subtraction cannot be done by negating b and
  // adding. 0 - min is 2^31, one past the maximum, and clamps; -1 - min is 2^31 - 1 and fits
  // exactly.
  const BinaryCase<std::int32_t> sub32[] = {{kMin<std::int32_t>, 1, kMin<std::int32_t>},
                                            {kMax<std::int32_t>, -1, kMax<std::int32_t>},
                                            {0, kMin<std::int32_t>, kMax<std::int32_t>},
                                            {-1, kMin<std::int32_t>, kMax<std::int32_t>},
                                            {-2, kMax<std::int32_t>, kMin<std::int32_t>},
                                            {5, 9, -4}};
  for (auto c : sub32) EXPECT_EQ(saturating_sub(c.a, c.b), c.expected) << c.a << " - " << c.b;
}

TEST(Arith, Wrapping) {
  // Results are taken modulo 256: 260 becomes 4, -2 becomes 254 and 272 becomes 16.
  EXPECT_EQ(wrapping_add<std::uint8_t>(250, 10), 4);
  EXPECT_EQ(wrapping_sub<std::uint8_t>(3, 5), 254);
  EXPECT_EQ(wrapping_mul<std::uint8_t>(16, 17), 16);
  EXPECT_EQ(wrapping_add(kMax<std::uint64_t>, std::uint64_t{2}), 1u);
  EXPECT_EQ(wrapping_sub(std::uint64_t{0}, std::uint64_t{1}), kMax<std::uint64_t>);
  EXPECT_EQ(wrapping_mul(std::uint64_t{1} << 63, std::uint64_t{2}), 0u);
  // Signed values wrap through two's complement instead of overflowing.
  EXPECT_EQ(wrapping_add<std::int8_t>(127, 1), -128);
  EXPECT_EQ(wrapping_sub<std::int8_t>(-128, 1), 127);
  EXPECT_EQ(wrapping_add(kMax<std::int64_t>, std::int64_t{1}), kMin<std::int64_t>);
  EXPECT_EQ(wrapping_sub(kMin<std::int64_t>, std::int64_t{1}), kMax<std::int64_t>);
  // The true product is 2^63, one above the maximum, so it wraps back to the minimum.
  EXPECT_EQ(wrapping_mul(kMin<std::int64_t>, std::int64_t{-1}), kMin<std::int64_t>);
  EXPECT_EQ(wrapping_mul(std::int32_t{65536}, std::int32_t{65536}), 0);
  EXPECT_EQ(wrapping_mul(std::int32_t{-3}, std::int32_t{7}), -21);
  // 32769 - 65536 is -32767. Being a static_assert, this also requires the helper to be usable in
  // constant expressions, where undefined behaviour is a compile error.
  static_assert(wrapping_add<std::int16_t>(32767, 2) == -32767);
}

TEST(Arith, SaturatingFloatCast) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    std::int64_t expected;
  };
  // NaN gives 0 whatever its sign, and fractions are cut toward zero. Doubles just below 2^63 are
  // 1024 apart, so the int64 maximum itself has no exact double; a bounds check against it really
  // compares with 2^63, which must already saturate.
  const Case to_i64[] = {
      {kNan, 0},
      {-kNan, 0},
      {kInf, kMax<std::int64_t>},
      {-kInf, kMin<std::int64_t>},
      {9.3e18, kMax<std::int64_t>},
      {9223372036854775807.0, kMax<std::int64_t>},  // rounds to 2^63
      {9223372036854774784.0, 9223372036854774784},  // largest double below 2^63
      {-9223372036854775808.0, kMin<std::int64_t>},
      {-9.3e18, kMin<std::int64_t>},
      {1.9, 1},
      {-1.9, -1},
      {-0.0, 0},
      {0.5, 0},
      {1e300, kMax<std::int64_t>},
      {-1e-300, 0},
  };
  for (auto c : to_i64) EXPECT_EQ((saturating_cast<std::int64_t>(c.value)), c.expected) << c.value;

  EXPECT_EQ(saturating_cast<std::uint64_t>(-1.0), 0u);
  EXPECT_EQ(saturating_cast<std::uint64_t>(-kInf), 0u);
  EXPECT_EQ(saturating_cast<std::uint64_t>(kInf), kMax<std::uint64_t>);
  // This is 2^64, the first value out of range. The next line uses 2^64 - 2048, the closest double
  // below it, which converts exactly.
  EXPECT_EQ(saturating_cast<std::uint64_t>(18446744073709551616.0), kMax<std::uint64_t>);
  EXPECT_EQ(saturating_cast<std::uint64_t>(18446744073709549568.0), 18446744073709549568u);
  EXPECT_EQ(saturating_cast<std::uint64_t>(kNan), 0u);
  EXPECT_EQ(saturating_cast<std::uint8_t>(255.9), 255);
  EXPECT_EQ(saturating_cast<std::uint8_t>(256.0), 255);
  EXPECT_EQ(saturating_cast<std::uint8_t>(-0.9), 0);
  // The fraction is dropped before the limit matters: 2147483647.5 becomes the maximum itself, and
  // -2147483648.9 becomes the minimum.
  EXPECT_EQ(saturating_cast<std::int32_t>(2147483647.5), kMax<std::int32_t>);
  EXPECT_EQ(saturating_cast<std::int32_t>(-2147483648.9), kMin<std::int32_t>);
  EXPECT_EQ(saturating_cast<std::int32_t>(2147483520.0f), 2147483520);  // largest float below 2^31
  EXPECT_EQ(saturating_cast<std::int32_t>(2147483648.0f), kMax<std::int32_t>);
  EXPECT_EQ(saturating_cast<std::int32_t>(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(saturating_cast<std::int16_t>(-std::numeric_limits<float>::infinity()), kMin<std::int16_t>);
}

TEST(Arith, ClampCast) {
  EXPECT_EQ(clamp_cast<std::int8_t>(std::int64_t{1000}), 127);
  EXPECT_EQ(clamp_cast<std::int8_t>(std::int64_t{-1000}), -128);
  EXPECT_EQ(clamp_cast<std::int8_t>(std::int64_t{-5}), -5);
  // A plain cast would turn -1 into 4294967295; clamping gives the nearest representable value, 0.
  EXPECT_EQ(clamp_cast<std::uint32_t>(std::int64_t{-1}), 0u);
  EXPECT_EQ(clamp_cast<std::uint32_t>(kMax<std::uint64_t>), kMax<std::uint32_t>);
  // Source and target have the same width but differ in sign, so comparing them after the usual
  // conversions would misjudge negative values.
  EXPECT_EQ(clamp_cast<std::int64_t>(kMax<std::uint64_t>), kMax<std::int64_t>);
  EXPECT_EQ(clamp_cast<std::uint64_t>(kMin<std::int64_t>), 0u);
  EXPECT_EQ(clamp_cast<std::uint64_t>(kMax<std::int64_t>), static_cast<std::uint64_t>(kMax<std::int64_t>));
  EXPECT_EQ(clamp_cast<std::int32_t>(std::uint8_t{200}), 200);
}

}  // namespace
}  // namespace velkor
