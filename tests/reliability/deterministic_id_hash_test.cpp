#include "reliability/deterministic_id_hash.h"

#include <gtest/gtest.h>

namespace velkor::reliability {
namespace {

// Values worked out by hand from the SipHash-1-3 definition (zero key) over
// the texts each followed by 0xFF.
TEST(DeterministicIdHash, MatchesHandComputedValues) {
  EXPECT_EQ(deterministic_id_hash({"abc", "alice"}), 0x33fcd9f15952d655ULL);
  EXPECT_EQ(deterministic_id_hash({""}), 0x30406ea523c53defULL);
  EXPECT_EQ(deterministic_id_hash({}), 0xd1fba762150c532cULL);
  // The separator keeps the split between texts significant.
  EXPECT_NE(deterministic_id_hash({"ab", "calice"}), deterministic_id_hash({"abc", "alice"}));
}

}  // namespace
}  // namespace velkor::reliability
