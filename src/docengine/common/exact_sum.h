// The exact sum of doubles: a fixed-point integer wide enough for every
// finite double and 2^64 of them added up, so that additions are exact and
// their order never matters; read back as the correctly rounded double.
// Infinities and NaNs are counted aside, a count below zero being one taken
// away (as a checkout back past it does): while any is counted it wins as
// IEEE addition says and the finite part waits beside it, and adding a
// sum's negation always gives zero. A value; the words are allocated on the
// first non-zero addition.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkor::docengine {

class ExactSum {
 public:
  // 2^2098 units of 2^-1074 hold the largest double; 64 more bits hold 2^64
  // of them, and one more the sign.
  static constexpr std::size_t kWords = 34;
  using Words = std::array<std::uint64_t, kWords>;

  ExactSum() = default;
  static ExactSum of(double value) {
    ExactSum sum;
    sum.add(value);
    return sum;
  }

  void add(double value);
  void add(const ExactSum& other);
  ExactSum negated() const;

  // The sum rounded to the nearest double, ties to even: ±inf when it
  // passes the largest double; NaN after a NaN or both infinities.
  double rounded() const;
  // Counts an infinity or a NaN: the finite part does not show.
  bool has_special() const { return nan_ != 0 || pos_inf_ != 0 || neg_inf_ != 0; }
  bool is_zero() const { return !has_special() && words_.empty(); }
  // Finite doubles, largest first, whose exact sum is this one's finite
  // part (none when it is zero); each part but the first is below half an
  // ulp of the one before, so a sum needs at most 41.
  // REQUIRES: the finite part rounds to a finite double (else InternalFault).
  std::vector<double> parts() const;
  // The finite part as the accumulator holds it: two's complement in units
  // of 2^-1074, least significant word first; all zero for zero.
  Words words() const;
  static ExactSum from_words(const Words& words);

  friend bool operator==(const ExactSum&, const ExactSum&) = default;

 private:
  void add_scaled(std::uint64_t mantissa, unsigned shift, bool negative);
  bool negative() const;
  void trim();

  // As words(), but empty for zero.
  std::vector<std::uint64_t> words_;
  std::int64_t nan_ = 0;
  std::int64_t pos_inf_ = 0;
  std::int64_t neg_inf_ = 0;
};

}  // namespace velkor::docengine
