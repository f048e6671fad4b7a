/*
 * Checks a sum of doubles that carries its exact value and rounds it once, when read. Values go in
 * one at a time through add, and rounded, parts or words read the total back out. Sums are also
 * added to each other: adding a negated sum must cancel what went in, and the outcome is compared
 * as a whole object as well as by its rounded value.
 */
#include "docengine/common/exact_sum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/base/internal_fault.h"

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
    // next_permutation stops after the descending order, so the walk meets all distinct orders
    // only when it starts from sorted values. The do-while still runs the body once for the empty
    // case.
    std::sort(values.begin(), values.end());
    do {
      EXPECT_EQ(sum_of(values), c.expected) << values.size();
    } while (std::next_permutation(values.begin(), values.end()));
  }
  // NaN is unequal to itself, so these results cannot sit in the table, which compares with
  // EXPECT_EQ.
  EXPECT_TRUE(std::isnan(sum_of({inf, -inf, 1.0})));
  EXPECT_TRUE(std::isnan(sum_of({std::nan(""), 1.0})));
}

TEST(ExactSum, PartsWordsAndNegationKeepTheSumExactly) {
  ExactSum sum;
  for (double v : {0.1, 0.2, 0.3, 1e-300, -7e20, DBL_MAX, -0.5 * DBL_MAX}) sum.add(v);
  ExactSum rebuilt;
  for (double part : sum.parts()) rebuilt.add(part);
  EXPECT_EQ(rebuilt, sum);
  EXPECT_TRUE(ExactSum().parts().empty());

  // The two forms differ here: words must still carry a total beyond the double range, 0.1
  // included, for either sign.
  for (double past : {DBL_MAX, -DBL_MAX}) {
    ExactSum beyond;
    for (double v : {past, past, 0.1}) beyond.add(v);
    EXPECT_EQ(ExactSum::from_words(beyond.words()), beyond);
    EXPECT_THROW((void)beyond.parts(), InternalFault);  // no finite doubles hold it
  }
  EXPECT_TRUE(ExactSum::from_words(ExactSum().words()).is_zero());
}

// An infinity or NaN taken away again (a checkout back past its increment)
// leaves the finite sum it hid; anything added and taken away is nothing.
TEST(ExactSum, InfinitiesAndNaNsTakenAwayLeaveTheFiniteSum) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::vector<double>> specials{{inf}, {-inf}, {nan}, {inf, -inf}, {inf, inf}};
  for (const std::vector<double>& hidden : specials) {
    ExactSum sum = ExactSum::of(5.0);
    ExactSum taken;
    for (double v : hidden) {
      sum.add(v);
      taken.add(v);
    }
    EXPECT_FALSE(std::isfinite(sum.rounded()));
    // Plain double arithmetic would give inf + -inf = NaN here. The finite part, 5.0, has to be
    // kept apart from the specials, and taking away as many as went in, two for {inf, inf}, must
    // bring it back.
    sum.add(taken.negated());
    EXPECT_EQ(sum.rounded(), 5.0) << hidden.size() << " " << hidden[0];
    EXPECT_EQ(sum, ExactSum::of(5.0));
  }
  // What is taken away shows as its opposite.
  EXPECT_EQ(ExactSum::of(inf).negated().rounded(), -inf);
  EXPECT_EQ(ExactSum::of(-inf).negated().rounded(), inf);
  EXPECT_TRUE(std::isnan(ExactSum::of(nan).negated().rounded()));
  ExactSum zero = ExactSum::of(DBL_MAX);
  for (double v : {DBL_MAX, 0.1, inf, nan}) zero.add(v);
  zero.add(zero.negated());
  EXPECT_TRUE(zero.is_zero());
}

}  // namespace
}  // namespace velkor::docengine
