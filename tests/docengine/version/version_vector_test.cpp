/*
 * Checks version vectors, which map each peer to a counter, on the rule that a counter of zero or
 * below means the same as no entry. Equality, the partial order, merging and the spans one side
 * has beyond the other all follow that rule.
 */
#include "docengine/version/version_vector.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace velkor::docengine {
namespace {

constexpr PeerID kPeerA = 1;
constexpr PeerID kPeerB = 2;

TEST(VersionVector, ZeroAndNegativeCountAsMissing) {
  EXPECT_EQ((VersionVector{{kPeerA, 0}}), VersionVector{});
  EXPECT_EQ((VersionVector{{kPeerA, -3}}), VersionVector{});
  EXPECT_EQ(VersionVector{}, (VersionVector{{kPeerA, -3}, {kPeerB, 0}}));
  EXPECT_NE((VersionVector{{kPeerA, 1}}), (VersionVector{{kPeerB, 1}}));
  EXPECT_NE((VersionVector{{kPeerA, 1}}), (VersionVector{{kPeerA, 2}}));
}

// One vector is less than another only if no peer is ahead in it and at least one is behind. When
// each side leads on some peer, as with 1 and 2 against 2 and 1, the result is unordered.
TEST(VersionVector, PartialCmp) {
  struct Case {
    VersionVector self, other;
    std::partial_ordering expected;
  };
  const Case cases[] = {
      {{{kPeerA, 2}}, {{kPeerA, 1}}, std::partial_ordering::greater},
      {{{kPeerA, 1}}, {{kPeerA, 1}, {kPeerB, 0}}, std::partial_ordering::equivalent},
      {{{kPeerA, 1}}, {{kPeerB, 1}}, std::partial_ordering::unordered},
      {{}, {{kPeerA, 1}}, std::partial_ordering::less},
      {{{kPeerA, 1}}, {}, std::partial_ordering::greater},
      {{{kPeerA, -1}}, {}, std::partial_ordering::equivalent},
      {{}, {{kPeerA, 0}}, std::partial_ordering::equivalent},
      {{{kPeerA, 1}, {kPeerB, 2}}, {{kPeerA, 2}, {kPeerB, 1}}, std::partial_ordering::unordered},
      {{{kPeerA, 1}, {kPeerB, 2}}, {{kPeerA, 1}, {kPeerB, 3}}, std::partial_ordering::less},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.self.partial_cmp(c.other), c.expected) << c.self.debug_string() << " vs " << c.other.debug_string();
  }
}

// Merging keeps the larger counter per peer, so 5 survives 3 and then gives way to 7. The zero
// entry must not be inserted, which the size shows.
TEST(VersionVector, MergeSkipsNonPositiveEntries) {
  VersionVector v{{kPeerB, 5}};
  v.merge(VersionVector{{kPeerA, 0}, {kPeerB, 3}});
  EXPECT_EQ(v.size(), 1u);
  EXPECT_EQ(v.get(kPeerB), 5);
  v.merge(VersionVector{{kPeerA, 4}, {kPeerB, 7}});
  EXPECT_EQ(v.get(kPeerA), 4);
  EXPECT_EQ(v.get(kPeerB), 7);
}

// Spans are half open and start at the other side's counter: 5 against 3 gives 3 to 5, and a peer
// the other side lacks starts at 0. A peer on which the other side is ahead gives no span.
TEST(VersionVector, IterAhead) {
  const VersionVector v{{kPeerA, 5}, {kPeerB, 2}};
  auto spans = v.iter_ahead(VersionVector{{kPeerA, 3}});
  // Sorted here so that the checks do not depend on the order in which the spans are returned.
  std::sort(spans.begin(), spans.end(), [](const IdSpan& x, const IdSpan& y) { return x.peer < y.peer; });
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0], (IdSpan{kPeerA, {3, 5}}));
  EXPECT_EQ(spans[1], (IdSpan{kPeerB, {0, 2}}));
  EXPECT_TRUE(v.iter_ahead(VersionVector{{kPeerA, 7}, {kPeerB, 2}}).empty());
  // kPeerA negative counter on the other side counts as 0.
  EXPECT_EQ(VersionVector({{kPeerA, 2}}).iter_ahead(VersionVector{{kPeerA, -4}}), (std::vector<IdSpan>{{kPeerA, {0, 2}}}));
}

TEST(VersionVector, DebugForm) {
  EXPECT_EQ((VersionVector{{kPeerB, 5}, {kPeerA, 3}}).debug_string(), "VersionVector({1: 3, 2: 5})");
}

}  // namespace
}  // namespace velkor::docengine
