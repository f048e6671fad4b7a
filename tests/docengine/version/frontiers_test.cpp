/*
 * Checks that a set of heads holds at most one id per peer, the one with the largest counter,
 * however it is built: by pushes, from a list, from decoded bytes or by applying a change. The
 * remaining cases cover removal, copies that stay independent once written, and the exact byte
 * form. Bytes are a head count followed by a peer and a signed counter for each head.
 */
#include "docengine/version/frontiers.h"

#include <gtest/gtest.h>

namespace velkor::docengine {
namespace {

constexpr PeerID A = 1;
constexpr PeerID B = 2;
constexpr PeerID C = 3;

Frontiers many(std::vector<ID> ids) { return Frontiers::from_ids(ids); }

// A push with a lower counter for a known peer is ignored: after {A, 3}, pushing {A, 1} leaves 3.
TEST(Frontiers, PushKeepsOneHeadPerPeer) {
  Frontiers f;
  f.push({A, 3});
  f.push({A, 1});
  EXPECT_EQ(f.as_single(), (ID{A, 3}));
  f.push({B, 2});
  EXPECT_TRUE(f.is_many());
  EXPECT_EQ(f, many({{A, 3}, {B, 2}}));
  f.push({B, 9});
  f.push({B, 4});
  EXPECT_EQ(f, many({{A, 3}, {B, 9}}));
}

// Removal needs the exact counter, so {A, 1} does not take away the head {A, 3}. Dropping from two
// heads to one must also restore the single form, which is_many and as_single report.
TEST(Frontiers, RemoveOnlyExactHeads) {
  Frontiers one(ID{A, 3});
  one.remove({A, 1});
  EXPECT_EQ(one.as_single(), (ID{A, 3}));
  one.remove({A, 3});
  EXPECT_TRUE(one.is_empty());

  Frontiers two = many({{A, 3}, {B, 2}});
  two.remove({B, 2});
  EXPECT_FALSE(two.is_many());
  EXPECT_EQ(two.as_single(), (ID{A, 3}));
}

TEST(Frontiers, ClonesShareUntilWritten) {
  const Frontiers original = many({{A, 3}, {B, 2}, {C, 1}});
  Frontiers copy = original;
  copy.remove({C, 1});
  copy.push({A, 10});
  EXPECT_EQ(original, many({{A, 3}, {B, 2}, {C, 1}}));
  EXPECT_EQ(copy, many({{A, 10}, {B, 2}}));
}

// A new change replaces the heads it depends on and leaves the others. With no dependencies it
// becomes a further head, and with both heads as dependencies it is the only one left.
TEST(Frontiers, UpdateOnNewChange) {
  Frontiers line(ID{A, 4});
  line.update_on_new_change({A, 9}, Frontiers(ID{A, 4}));
  EXPECT_EQ(line.as_single(), (ID{A, 9}));

  Frontiers branches = many({{A, 4}, {B, 7}});
  branches.update_on_new_change({B, 8}, Frontiers(ID{B, 7}));
  EXPECT_EQ(branches, many({{A, 4}, {B, 8}}));

  Frontiers fork(ID{A, 4});
  fork.update_on_new_change({C, 2}, Frontiers());
  EXPECT_EQ(fork, many({{A, 4}, {C, 2}}));

  Frontiers merged = many({{A, 4}, {B, 7}});
  merged.update_on_new_change({C, 0}, many({{A, 4}, {B, 7}}));
  EXPECT_EQ(merged.as_single(), (ID{C, 0}));

  // Past 8 heads the equality shortcut is skipped; removal gives the same.
  std::vector<ID> nine;
  for (PeerID p = 1; p <= 9; ++p) nine.push_back({p, 1});
  Frontiers wide = many(nine);
  wide.update_on_new_change({20, 0}, many(nine));
  EXPECT_EQ(wide.as_single(), (ID{20, 0}));
}

TEST(Frontiers, FromIds) {
  EXPECT_TRUE(Frontiers::from_ids({}).is_empty());
  EXPECT_EQ(Frontiers::from_ids({{A, 1}, {A, 5}, {A, 2}}).as_single(), (ID{A, 5}));
  EXPECT_EQ(Frontiers::from_ids({{A, 1}, {B, 5}, {A, 2}}).len(), 2u);
  EXPECT_NE(many({{A, 1}, {B, 2}}), many({{A, 1}, {B, 3}}));
  EXPECT_NE(Frontiers(ID{A, 1}), many({{A, 1}, {B, 3}}));
}

// Counters are zigzag varints: 2 becomes 0x04 and -1 becomes 0x01. Peers are plain varints, so 300
// takes the two bytes 0xAC 0x02.
TEST(Frontiers, EncodeBytes) {
  EXPECT_EQ(Frontiers().encode(), (Bytes{0x00}));
  EXPECT_EQ(Frontiers(ID{1, 2}).encode(), (Bytes{0x01, 0x01, 0x04}));
  EXPECT_EQ(Frontiers(ID{1, -1}).encode(), (Bytes{0x01, 0x01, 0x01}));
  // Sorted by peer, then counter.
  EXPECT_EQ(many({{300, 0}, {2, 1}}).encode(), (Bytes{0x02, 0x02, 0x02, 0xAC, 0x02, 0x00}));
}

TEST(Frontiers, DecodeBytes) {
  EXPECT_TRUE(Frontiers::decode(Bytes{0x00})->is_empty());
  EXPECT_EQ(Frontiers::decode(Bytes{0x01, 0x01, 0x04})->as_single(), (ID{1, 2}));
  // Bytes after the announced number of heads are ignored.
  EXPECT_EQ(Frontiers::decode(Bytes{0x01, 0x01, 0x04, 0xFF})->as_single(), (ID{1, 2}));
  EXPECT_EQ(Frontiers::decode(Bytes{0x01, 0x01, 0x01})->as_single(), (ID{1, -1}));
  // Two ids of one peer collapse to the larger counter.
  EXPECT_EQ(Frontiers::decode(Bytes{0x02, 0x01, 0x04, 0x01, 0x08})->as_single(), (ID{1, 4}));
  EXPECT_EQ(*Frontiers::decode(many({{A, 3}, {B, 2}, {C, 0}}).encode()), many({{A, 3}, {B, 2}, {C, 0}}));

  // Covers missing input, ids cut short, a counter beyond 32 bits, a peer beyond 64 bits and a
  // huge head count. The count comes from the input, so decoding must fail on the first absent
  // head.
  const Bytes bad[] = {
      {},
      {0x02, 0x01, 0x04},
      {0x01, 0x01},
      {0x01, 0x01, 0x80, 0x80, 0x80, 0x80, 0x10},  // fifth counter byte above 15
      {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00},
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},  // 2^64 - 1 heads, none present
  };
  for (const Bytes& bytes : bad) {
    auto decoded = Frontiers::decode(bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().display(), "Decode error: (Decode Frontiers error)");
  }
}

TEST(Frontiers, DebugForm) {
  EXPECT_EQ(many({{B, 2}, {A, 3}}).debug_string(), "Frontiers([3@1, 2@2])");
}

}  // namespace
}  // namespace velkor::docengine
