#include "docengine/common/exact_sum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

namespace velkor::docengine {
namespace {

double sum_of(const std::vector<double>& values) {
  ExactSum sum;
  for (double v : values) sum.add(v);
  return sum.rounded();
}

TEST(ExactSum, RoundsTheExactSumOnceWhateverTheOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> values;
    double expected;
  };
  const std::vector<Case> cases{
      {{}, 0.0},
      {{0.1, 0.2, 0.3}, 0.6},
      {{1.0, std::ldexp(1.0, -53)}, 1.0},                                             // a tie goes to even
      {{1.0, std::ldexp(1.0, -53), std::ldexp(1.0, -105)}, std::nextafter(1.0, 2.0)},  // past the tie
      {{1e308, 1e308, -1e308}, 1e308},                                                // no intermediate overflow
      {{DBL_MAX, DBL_MAX}, inf},
      {{std::ldexp(1.0, -1074), std::ldexp(1.0, -1074), std::ldexp(-1.0, -1073)}, 0.0},  // subnormals
      {{5e-324, 1.0, -1.0}, 5e-324},
      {{-2.5, 1e-30, 2.5}, 1e-30},
      {{inf, 1.0}, inf},
  };
  for (const Case& c : cases) {
    std::vector<double> values = c.values;
    std::sort(values.begin(), values.end());
    do {
      EXPECT_EQ(sum_of(values), c.expected) << values.size();
    } while (std::next_permutation(values.begin(), values.end()));
  }
  EXPECT_TRUE(std::isnan(sum_of({inf, -inf, 1.0})));
  EXPECT_TRUE(std::isnan(sum_of({std::nan(""), 1.0})));
}

TEST(ExactSum, PartsAndNegationKeepTheSumExactly) {
  ExactSum sum;
  for (double v : {0.1, 0.2, 0.3, 1e-300, -7e20, DBL_MAX, DBL_MAX}) sum.add(v);
  ExactSum rebuilt;
  for (double part : sum.parts()) rebuilt.add(part);
  EXPECT_EQ(rebuilt, sum);
  ExactSum zero = sum;
  zero.add(sum.negated());
  EXPECT_TRUE(zero.is_zero());
  EXPECT_TRUE(ExactSum().parts().empty());
}

}  // namespace
}  // namespace velkor::docengine
