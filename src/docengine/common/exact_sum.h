// The exact sum of doubles: a fixed-point integer wide enough for every
// finite double and 2^64 of them added up, so that additions are exact and
// their order never matters; read back as the correctly rounded double.
// Infinities and NaNs are kept aside and win as IEEE addition says. A
// value; the words are allocated on the first non-zero addition.
#pragma once

#include <cstdint>
#include <vector>

namespace velkor::docengine {

class ExactSum {
 public:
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
  // Holds an infinity or a NaN: the finite part no longer counts.
  bool has_special() const { return nan_ || pos_inf_ || neg_inf_; }
  bool is_zero() const { return !has_special() && words_.empty(); }
  // Finite doubles, largest first, whose exact sum is this one's finite
  // part (none when it is zero); each part but the first is below half an
  // ulp of the one before, so a sum needs few.
  std::vector<double> parts() const;

  friend bool operator==(const ExactSum&, const ExactSum&) = default;

 private:
  void add_scaled(std::uint64_t mantissa, unsigned shift, bool negative);
  bool negative() const;
  void trim();

  // Two's complement, least significant word first, in units of 2^-1074;
  // empty for zero.
  std::vector<std::uint64_t> words_;
  bool nan_ = false;
  bool pos_inf_ = false;
  bool neg_inf_ = false;
};

}  // namespace velkor::docengine
