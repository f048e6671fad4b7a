/*
 * Checks BlockIter, a pair of cursors over one Block, from both ends: plain draining, seeks that
 * place the front or the back, and mixed use until the cursors meet. Blocks are made with a
 * BlockBuilder and held in a shared BlockPtr, so several iterators can read the same one. Small
 * cases have their results written out by hand, while the random test compares with binary
 * searches over a sorted vector of the same keys.
 */
#include "docengine/kv_store/block_iter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace velkor::docengine {
namespace {

std::string text(const BytesSlice& s) { return std::string(s.as_text()); }

// Callers pass keys that are sorted, unique and not empty. The value is "v" plus its key, so "k"
// is stored with "vk" and a mixed-up pair would show.
BlockPtr build(const std::vector<std::string>& keys, std::size_t block_size = 1 << 16) {
  BlockBuilder builder(block_size);
  for (const auto& k : keys) EXPECT_TRUE(builder.add(as_bytes(k), as_bytes("v" + k)));
  return std::make_shared<const Block>(std::move(builder).build());
}

BlockPtr large_block() {
  // The 100-byte value is above the block size of 16, which makes this single entry a large block.
  BlockBuilder builder(16);
  EXPECT_TRUE(builder.add(as_bytes("m"), Bytes(100, 'L')));
  return std::make_shared<const Block>(std::move(builder).build());
}

std::vector<std::string> drain_front(BlockIter it) {
  std::vector<std::string> out;
  while (auto e = it.next()) out.push_back(text(e->first) + "=" + text(e->second));
  return out;
}

TEST(BlockIter, LargeBlock) {
  const BlockPtr block = large_block();
  ASSERT_TRUE(block->is_large());
  EXPECT_EQ(drain_front(BlockIter(block)), std::vector<std::string>{"m=" + std::string(100, 'L')});

  // A front seek lands on the first key at or above the target: past "m" there is nothing for "n",
  // while "m" and "a" both reach the entry.
  EXPECT_FALSE(BlockIter::new_seek_to_key(block, as_bytes("n")).front_is_valid());
  EXPECT_TRUE(BlockIter::new_seek_to_key(block, as_bytes("m")).front_is_valid());
  EXPECT_TRUE(BlockIter::new_seek_to_key(block, as_bytes("a")).front_is_valid());
  // A back seek lands on the last key at or below the target, so "l" finds nothing and "z" finds
  // "m".
  EXPECT_FALSE(BlockIter::new_back_seek_to_key(block, as_bytes("l")).back_is_valid());
  BlockIter back = BlockIter::new_back_seek_to_key(block, as_bytes("z"));
  ASSERT_TRUE(back.back_is_valid());
  EXPECT_EQ(back.back_value()->len(), 100u);
}

TEST(BlockIter, SeeksByKey) {
  const BlockPtr block = build({"b", "d", "f"});
  struct Case {
    const char* key;
    const char* front;  // "" when exhausted
    const char* back;
  };
  // Probe "c" lies between two keys: the front goes up to "d", the back goes down to "b". An exact
  // hit puts both on the same key.
  const Case cases[] = {
      {"a", "b", ""}, {"b", "b", "b"}, {"c", "d", "b"}, {"d", "d", "d"},
      {"e", "f", "d"}, {"f", "f", "f"}, {"g", "", "f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    BlockIter f = BlockIter::new_seek_to_key(block, as_bytes(c.key));
    EXPECT_EQ(f.front_is_valid() ? text(f.front_key()) : "", c.front);
    BlockIter b = BlockIter::new_back_seek_to_key(block, as_bytes(c.key));
    EXPECT_EQ(b.back_is_valid() ? text(b.back_key()) : "", c.back);
    EXPECT_EQ(b.back_value().has_value(), b.back_is_valid());
  }
}

TEST(BlockIter, OneEntryAndMeetingCursors) {
  BlockIter one(build({"k"}));
  auto e = one.next();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(text(e->first), "k");
  EXPECT_EQ(text(e->second), "vk");
  // Both cursors share the one entry, so after next() took it, next_back() must not hand it out
  // again.
  EXPECT_FALSE(one.next().has_value());
  EXPECT_FALSE(one.next_back().has_value());

  BlockIter it(build({"a", "b", "c", "d"}));
  EXPECT_EQ(text(it.next()->first), "a");
  EXPECT_EQ(text(it.next_back()->first), "d");
  // After "a", "d" and "c" only "b" is left with both cursors on it; taking it from the front has
  // to end the back as well.
  EXPECT_EQ(text(it.next_back()->first), "c");
  EXPECT_EQ(text(it.next()->first), "b");
  EXPECT_FALSE(it.front_is_valid());
  EXPECT_FALSE(it.back_is_valid());
  EXPECT_FALSE(it.next().has_value());
  EXPECT_FALSE(it.next_back().has_value());

  // A back seek never lands before the front.
  BlockIter seek(build({"a", "b", "c"}));
  seek.seek_front_to_key(as_bytes("c"));
  seek.seek_back_to_key(as_bytes("b"));
  EXPECT_FALSE(seek.back_is_valid());
  EXPECT_FALSE(seek.front_is_valid());
}

TEST(BlockIter, RandomBlocksAgainstSortedVector) {
  std::mt19937 rng(5);
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> keys;
    const int n = 1 + static_cast<int>(rng() % 60);
    // Zero to three letters out of three give at most 1 + 3 + 9 + 27 = 40 different keys, so
    // duplicates are common among up to 60 draws.
    for (int i = 0; i < n; ++i) {
      std::string k = "pre";
      const int len = static_cast<int>(rng() % 4);
      for (int j = 0; j < len; ++j) k.push_back(static_cast<char>('a' + rng() % 3));
      keys.push_back(k);
    }
    // The block needs ascending keys without duplicates, so its length is compared with
    // keys.size() and not with n.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    const BlockPtr block = build(keys);
    ASSERT_EQ(block->len(), keys.size());
    EXPECT_EQ(text(block->last_key()), keys.back());

    for (const char* probe : {"pr", "pre", "prea", "preb", "prebb", "prec", "precccc", "q"}) {
      const std::string p(probe);
      const auto lo = std::lower_bound(keys.begin(), keys.end(), p);
      BlockIter f = BlockIter::new_seek_to_key(block, as_bytes(p));
      EXPECT_EQ(f.front_is_valid() ? text(f.front_key()) : "<end>", lo == keys.end() ? "<end>" : *lo);
      // upper_bound gives the first key above the probe, so the entry before it is the last one at
      // or below. At begin() there is no such entry, as for "pr", which sorts before "pre".
      const auto up = std::upper_bound(keys.begin(), keys.end(), p);
      BlockIter b = BlockIter::new_back_seek_to_key(block, as_bytes(p));
      EXPECT_EQ(b.back_is_valid() ? text(b.back_key()) : "<none>", up == keys.begin() ? "<none>" : *(up - 1));
    }

    // Random interleaving of both ends yields every key once, ascending
    // from the front and descending from the back.
    BlockIter it(block);
    std::vector<std::string> front, back;
    for (;;) {
      const bool from_front = rng() % 2 == 0;
      auto e = from_front ? it.next() : it.next_back();
      // An empty result from either side means the cursors have met, so the loop can stop
      // whichever end was drawn.
      if (!e) break;
      (from_front ? front : back).push_back(text(e->first));
    }
    EXPECT_FALSE(it.next().has_value());
    EXPECT_FALSE(it.next_back().has_value());
    std::vector<std::string> all = front;
    // The back keys were collected in descending order and are appended reversed, which joins them
    // to the front keys without a gap or an overlap.
    all.insert(all.end(), back.rbegin(), back.rend());
    EXPECT_EQ(all, keys);
  }
}

}  // namespace
}  // namespace velkor::docengine
