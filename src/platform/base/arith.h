// Saturating and wrapping arithmetic on unsigned types, and saturating
// float-to-integer casts (NaN becomes 0). Pure functions.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

namespace velkor {

// Unsigned addition can only overflow upwards, so the maximum is the one clamp: for 8 bits, 250 +
// 10 gives 255.
template <std::unsigned_integral T>
constexpr T saturating_add(T a, T b) {
  T r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<T>::max() : r;
}

// Compares before subtracting, since the difference would wrap: 3 - 5 gives 0.
template <std::unsigned_integral T>
constexpr T saturating_sub(T a, T b) {
  return a > b ? static_cast<T>(a - b) : T{0};
}

template <std::unsigned_integral T>
constexpr T saturating_mul(T a, T b) {
  T r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<T>::max() : r;
}

// Signed addition overflows only when both operands have the same sign, so b alone picks the
// bound: for 8 bits, 100 + 100 gives 127 and -100 + -100 gives -128.
template <std::signed_integral T>
constexpr T saturating_add(T a, T b) {
  T r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

// Overflow needs operands of opposite sign, so a negative b means the result was too large: for 8
// bits, 100 - (-100) gives 127.
template <std::signed_integral T>
constexpr T saturating_sub(T a, T b) {
  T r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

// Adds in the unsigned type, where wrapping is defined: for 8 bits, 127 + 1 gives -128.
template <std::integral T>
constexpr T wrapping_add(T a, T b) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
}

template <std::integral T>
constexpr T wrapping_sub(T a, T b) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(static_cast<U>(a) - static_cast<U>(b)));
}

template <std::integral T>
constexpr T wrapping_mul(T a, T b) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(static_cast<U>(a) * static_cast<U>(b)));
}

// Float to integer the way a saturating `as` cast does it: NaN → 0,
// out-of-range values clamp to the type's bounds, fractions truncate.
template <std::integral T, std::floating_point F>
constexpr T saturating_cast(F value) {
  // NaN fails both comparisons below and would reach the final cast, which is undefined for it.
  if (std::isnan(value)) return T{0};
  if (value <= static_cast<F>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  // Equality clamps too: the 64-bit signed maximum rounds up to 2^63 as a double, which no longer
  // fits.
  if (value >= static_cast<F>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(value);
}

// Integer narrowing that clamps instead of wrapping.
template <std::integral To, std::integral From>
constexpr To clamp_cast(From value) {
  // std::cmp_less compares by value across signedness, so -1 to an unsigned 8-bit type gives 0,
  // and 300 gives 255.
  if (std::cmp_less(value, std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
  if (std::cmp_greater(value, std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
  return static_cast<To>(value);
}

}  // namespace velkor
