/*
 * Adds doubles without rounding by placing each mantissa at its bit offset in a wide two's
 * complement integer; rounding happens only on reading. Single values pass through add_scaled,
 * whole sums are added word by word, and both then call trim. words_ is thus either empty or
 * kWords long with a non-zero word in it, which the defaulted equality, is_zero and the scan in
 * rounded rely on. parts alternates rounding and exact subtraction to split a sum into doubles.
 */
#include "docengine/common/exact_sum.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "platform/base/arith.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {
namespace {

constexpr int kUnitExponent = -1074;

}  // namespace

void ExactSum::add_scaled(std::uint64_t mantissa, unsigned shift, bool negative) {
  if (words_.empty()) words_.assign(kWords, 0);
  const std::size_t word = shift / 64;
  // A shift of 116 gives word 1 and bit 52: the low 12 mantissa bits go to word 1, the rest to
  // word 2. Bit 0 is a separate case below because shifting a 64-bit value by 64 is undefined.
  const unsigned bit = shift % 64;
  // The mantissa has at most 53 bits: it spans two words at most.
  std::uint64_t parts[2] = {mantissa << bit, bit == 0 ? 0 : mantissa >> (64 - bit)};
  if (negative) {
    std::uint64_t borrow = 0;
    for (std::size_t i = word; i < kWords; ++i) {
      const std::uint64_t sub = (i - word < 2 ? parts[i - word] : 0);
      if (sub == 0 && borrow == 0) {
        // The first part can be zero while the second is not: 1.0 is 2^52 shifted by 1022, which
        // falls wholly in word 16, not word 15. So the loop may stop only from the second word on.
        if (i - word >= 1) break;
        continue;
      }
      const std::uint64_t before = words_[i];
      words_[i] = before - sub - borrow;
      borrow = (before < sub || (before == sub && borrow != 0)) ? 1 : 0;
    }
  } else {
    std::uint64_t carry = 0;
    for (std::size_t i = word; i < kWords; ++i) {
      const std::uint64_t add = (i - word < 2 ? parts[i - word] : 0);
      if (add == 0 && carry == 0) {
        if (i - word >= 1) break;
        continue;
      }
      const std::uint64_t sum = words_[i] + add;
      const std::uint64_t with_carry = sum + carry;
      // At most one of the two additions can wrap. A carry out of the top word is dropped, as
      // two's complement needs: -1 plus 1 leaves all words zero.
      carry = (sum < add || with_carry < sum) ? 1 : 0;
      words_[i] = with_carry;
    }
  }
  trim();
}

void ExactSum::add(double value) {
  if (std::isnan(value)) {
    nan_ = wrapping_add(nan_, std::int64_t{1});
    return;
  }
  if (std::isinf(value)) {
    std::int64_t& count = value > 0 ? pos_inf_ : neg_inf_;
    count = wrapping_add(count, std::int64_t{1});
    return;
  }
  // Either zero adds nothing and must not allocate words; a sum of -0.0 alone therefore reads back
  // as +0.0.
  if (value == 0) return;
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const auto exponent = static_cast<unsigned>((bits >> 52) & 0x7FF);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  // A subnormal is fraction * 2^-1074; a normal number (1.fraction) * 2^(exponent - 1075).
  if (exponent == 0) {
    add_scaled(fraction, 0, value < 0);
  } else {
    // Bit 52 is the implicit leading one. For 1.0 the exponent is 1023, and 2^52 shifted by 1022
    // is 2^1074 units of 2^-1074.
    add_scaled(fraction | (std::uint64_t{1} << 52), exponent - 1, value < 0);
  }
}

void ExactSum::add(const ExactSum& other) {
  nan_ = wrapping_add(nan_, other.nan_);
  pos_inf_ = wrapping_add(pos_inf_, other.pos_inf_);
  neg_inf_ = wrapping_add(neg_inf_, other.neg_inf_);
  if (other.words_.empty()) return;
  if (words_.empty()) words_.assign(kWords, 0);
  std::uint64_t carry = 0;
  for (std::size_t i = 0; i < kWords; ++i) {
    const std::uint64_t sum = words_[i] + other.words_[i];
    const std::uint64_t with_carry = sum + carry;
    // The carry is worked out before words_[i] is stored, so adding a sum to itself also works.
    carry = (sum < other.words_[i] || with_carry < sum) ? 1 : 0;
    words_[i] = with_carry;
  }
  trim();
}

ExactSum ExactSum::negated() const {
  ExactSum out;
  out.nan_ = wrapping_sub(std::int64_t{0}, nan_);
  out.pos_inf_ = wrapping_sub(std::int64_t{0}, pos_inf_);
  out.neg_inf_ = wrapping_sub(std::int64_t{0}, neg_inf_);
  if (words_.empty()) return out;
  out.words_.resize(kWords);
  // Negation inverts the bits and adds one; this carry is that one, and it moves on only past
  // words that wrap to zero.
  std::uint64_t carry = 1;
  for (std::size_t i = 0; i < kWords; ++i) {
    const std::uint64_t flipped = ~words_[i];
    out.words_[i] = flipped + carry;
    carry = (carry != 0 && out.words_[i] == 0) ? 1 : 0;
  }
  return out;
}

bool ExactSum::negative() const { return !words_.empty() && (words_.back() >> 63) != 0; }

void ExactSum::trim() {
  if (std::all_of(words_.begin(), words_.end(), [](std::uint64_t w) { return w == 0; })) words_.clear();
}

double ExactSum::rounded() const {
  // An infinity taken away weighs as the opposite one.
  const bool up = pos_inf_ > 0 || neg_inf_ < 0;
  const bool down = neg_inf_ > 0 || pos_inf_ < 0;
  if (nan_ != 0 || (up && down)) return std::numeric_limits<double>::quiet_NaN();
  if (up) return std::numeric_limits<double>::infinity();
  if (down) return -std::numeric_limits<double>::infinity();
  if (words_.empty()) return 0.0;
  const bool minus = negative();
  const std::vector<std::uint64_t> magnitude = minus ? negated().words_ : words_;
  // A non-empty words_ has a non-zero word, so the scan below stops at or before index 0.
  std::size_t top = kWords - 1;
  while (magnitude[top] == 0) --top;
  const std::size_t high = top * 64 + static_cast<std::size_t>(63 - std::countl_zero(magnitude[top]));
  const auto bit_at = [&](std::size_t i) { return (magnitude[i / 64] >> (i % 64)) & 1; };
  double result = 0;
  if (high < 53) {
    // Below 2^53 units every sum is a double (subnormal or the smallest normals).
    result = std::ldexp(static_cast<double>(magnitude[0]), kUnitExponent);
  } else {
    // The mantissa is the 53 bits from high down to low. Here high is at least 53, so low is at
    // least 1 and a round bit exists below it.
    const std::size_t low = high - 52;
    std::uint64_t mantissa = 0;
    for (std::size_t i = high + 1; i-- > low;) mantissa = (mantissa << 1) | bit_at(i);
    const bool round_bit = bit_at(low - 1) != 0;
    bool sticky = false;
    for (std::size_t w = 0; !sticky && w * 64 < low - 1; ++w) {
      const std::size_t below = low - 1 - w * 64;  // bits of word w below the round bit
      // With low at 70, 69 bits lie below the round bit: all of word 0 and the lowest 5 of word 1.
      // The full mask avoids an undefined shift by 64.
      const std::uint64_t mask = below >= 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << below) - 1);
      sticky = (magnitude[w] & mask) != 0;
    }
    int exponent = static_cast<int>(low) + kUnitExponent;
    // Rounds up above one half, or at exactly one half when the mantissa is odd. From 2^53 - 1
    // this gives 2^53, which is halved with the exponent raised to stay within 53 bits.
    if (round_bit && (sticky || (mantissa & 1) != 0)) {
      ++mantissa;
      if (mantissa == (std::uint64_t{1} << 53)) {
        mantissa >>= 1;
        ++exponent;
      }
    }
    // The value is at least 2^-1021, a normal double, so ldexp does not round a second time; past
    // the largest double it gives infinity.
    result = std::ldexp(static_cast<double>(mantissa), exponent);
  }
  return minus ? -result : result;
}

std::vector<double> ExactSum::parts() const {
  std::vector<double> out;
  ExactSum rest;
  // Only the finite words are copied, so counted infinities and NaNs do not affect the parts. A
  // finite part of 2^53 + 1 yields 2^53, then 1.
  rest.words_ = words_;
  while (!rest.words_.empty()) {
    const double part = rest.rounded();
    // Must precede the subtraction: adding an infinity only changes a count, so rest would never
    // empty and the loop would not end.
    fault_unless(std::isfinite(part), "an exact sum past the largest double has no finite parts");
    out.push_back(part);
    rest.add(-part);
  }
  return out;
}

ExactSum::Words ExactSum::words() const {
  Words out{};
  std::copy(words_.begin(), words_.end(), out.begin());
  return out;
}

ExactSum ExactSum::from_words(const Words& words) {
  ExactSum sum;
  sum.words_.assign(words.begin(), words.end());
  // An all-zero array must become the empty form, or rounded would scan past the lowest word.
  sum.trim();
  return sum;
}

}  // namespace velkor::docengine
