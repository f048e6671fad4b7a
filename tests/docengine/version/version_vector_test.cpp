#include "docengine/version/version_vector.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace velkor::docengine {
namespace {

constexpr PeerID A = 1;
constexpr PeerID B = 2;

TEST(VersionVector, ZeroAndNegativeCountAsMissing) {
  EXPECT_EQ((VersionVector{{A, 0}}), VersionVector{});
  EXPECT_EQ((VersionVector{{A, -3}}), VersionVector{});
  EXPECT_EQ(VersionVector{}, (VersionVector{{A, -3}, {B, 0}}));
  EXPECT_NE((VersionVector{{A, 1}}), (VersionVector{{B, 1}}));
  EXPECT_NE((VersionVector{{A, 1}}), (VersionVector{{A, 2}}));
}

TEST(VersionVector, PartialCmp) {
  struct Case {
    VersionVector self, other;
    std::partial_ordering expected;
  };
  const Case cases[] = {
      {{{A, 2}}, {{A, 1}}, std::partial_ordering::greater},
      {{{A, 1}}, {{A, 1}, {B, 0}}, std::partial_ordering::equivalent},
      {{{A, 1}}, {{B, 1}}, std::partial_ordering::unordered},
      {{}, {{A, 1}}, std::partial_ordering::less},
      {{{A, 1}}, {}, std::partial_ordering::greater},
      {{{A, -1}}, {}, std::partial_ordering::equivalent},
      {{}, {{A, 0}}, std::partial_ordering::equivalent},
      {{{A, 1}, {B, 2}}, {{A, 2}, {B, 1}}, std::partial_ordering::unordered},
      {{{A, 1}, {B, 2}}, {{A, 1}, {B, 3}}, std::partial_ordering::less},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.self.partial_cmp(c.other), c.expected) << c.self.debug_string() << " vs " << c.other.debug_string();
  }
}

TEST(VersionVector, MergeSkipsNonPositiveEntries) {
  VersionVector v{{B, 5}};
  v.merge(VersionVector{{A, 0}, {B, 3}});
  EXPECT_EQ(v.size(), 1u);
  EXPECT_EQ(v.get(B), 5);
  v.merge(VersionVector{{A, 4}, {B, 7}});
  EXPECT_EQ(v.get(A), 4);
  EXPECT_EQ(v.get(B), 7);
}

TEST(VersionVector, IterAhead) {
  const VersionVector v{{A, 5}, {B, 2}};
  auto spans = v.iter_ahead(VersionVector{{A, 3}});
  std::sort(spans.begin(), spans.end(), [](const IdSpan& x, const IdSpan& y) { return x.peer < y.peer; });
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0], (IdSpan{A, {3, 5}}));
  EXPECT_EQ(spans[1], (IdSpan{B, {0, 2}}));
  EXPECT_TRUE(v.iter_ahead(VersionVector{{A, 7}, {B, 2}}).empty());
  // A negative counter on the other side counts as 0.
  EXPECT_EQ(VersionVector({{A, 2}}).iter_ahead(VersionVector{{A, -4}}), (std::vector<IdSpan>{{A, {0, 2}}}));
}

TEST(VersionVector, DebugForm) {
  EXPECT_EQ((VersionVector{{B, 5}, {A, 3}}).debug_string(), "VersionVector({1: 3, 2: 5})");
}

}  // namespace
}  // namespace velkor::docengine
