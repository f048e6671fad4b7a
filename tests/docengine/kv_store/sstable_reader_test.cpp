/*
 * Checks reading from a table: point lookups, range scans from both ends, walking by whole blocks,
 * and the cache of decoded blocks. Most tests share a fixture with a known layout, so a key's
 * number divided by 20 gives its block, and the cache length shows how many blocks a read touched.
 * A randomized test compares scans with a plain filter over a std::map.
 */
#include <gtest/gtest.h>

#include <random>

#include "docengine/kv_store/sstable_iter.h"
#include "table_helpers.h"

namespace velkor::docengine {
namespace {

using namespace test;

// Ten blocks of 20 keys each: k000 .. k199, values "v" + key.
std::map<std::string, std::string> ten_blocks_entries() {
  std::map<std::string, std::string> entries;
  for (int i = 0; i < 200; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "k%03d", i);
    entries[key] = "v" + std::string(key) + std::string(187, 'p');
  }
  return entries;
}

// Takes the iterator by value and drains it, so callers move theirs in and cannot go on using it.
// Backward draining returns the keys in descending order.
std::vector<std::string> keys_of(SsTableIter it, bool backward = false) {
  std::vector<std::string> out;
  while (auto e = backward ? it.next_back() : it.next()) out.push_back(to_string(e->first));
  return out;
}

TEST(SsTableReader, TableWithoutBlocks) {
  const SsTable table = build_table({});
  for (const char* key : {"", "a"}) {
    EXPECT_FALSE(table.get(as_bytes(key)).has_value());
    EXPECT_FALSE(table.contains_key(as_bytes(key)));
  }
  auto it = SsTableIter::new_scan(table, KeyBound::unbounded(), KeyBound::unbounded());
  EXPECT_FALSE(it.next().has_value());
  EXPECT_FALSE(it.next_back().has_value());
  EXPECT_EQ(it.front_block(), nullptr);
  EXPECT_FALSE(it.has_more_blocks());
  // The result is 0 although there is no block 0, so the index is usable only after checking that
  // the table has blocks.
  EXPECT_EQ(table.block_index_for_end(as_bytes("a")), 0u);
}

TEST(SsTableReader, PointLookups) {
  const SsTable table = build_table(ten_blocks_entries(), 4096, CompressionType::None);
  ASSERT_EQ(table.block_count(), 10u);
  EXPECT_EQ(to_string(table.meta()[3].first_key), "k060");

  // Above the last key: answered from the metas without reading a block.
  EXPECT_FALSE(table.get(as_bytes("l")).has_value());
  // A key below the first one is also answered without reading a block, as the empty cache
  // confirms.
  EXPECT_FALSE(table.get(as_bytes("a")).has_value());
  EXPECT_EQ(table.block_cache().len(), 0u);

  EXPECT_EQ(to_string(*table.get(as_bytes("k060"))).substr(0, 5), "vk060");  // first key of a block
  EXPECT_EQ(to_string(*table.get(as_bytes("k059"))).substr(0, 5), "vk059");  // last key of a block
  // The start index names the last block whose first key is not above the key. The key k059a sorts
  // after k059, the end of block 2, and before k060, so block 2 is chosen although it does not
  // hold the key.
  EXPECT_EQ(table.block_index_for_start(as_bytes("k059a")), 2u);
  EXPECT_FALSE(table.get(as_bytes("k059a")).has_value());  // between two blocks
  EXPECT_FALSE(table.contains_key(as_bytes("k059a")));
  EXPECT_TRUE(table.contains_key(as_bytes("k199")));
  // A prefix of existing keys is not a match.
  EXPECT_FALSE(table.contains_key(as_bytes("k1")));
  // The end index names the first block that starts above the key, capped at the last block: k059
  // gives 3, and zzz gives 9 instead of 10.
  EXPECT_EQ(table.block_index_for_end(as_bytes("k059")), 3u);
  EXPECT_EQ(table.block_index_for_end(as_bytes("zzz")), 9u);
  // Values share the block's bytes.
  const BytesSlice v1 = *table.get(as_bytes("k061"));
  const BytesSlice v2 = *table.get(as_bytes("k062"));
  EXPECT_TRUE(v1.same_block(v2));
}

TEST(SsTableReader, ScanBoundsAndBlocksRead) {
  const SsTable table = build_table(ten_blocks_entries(), 4096, CompressionType::LZ4);
  ASSERT_EQ(table.block_count(), 10u);
  // Blocks 2 to 5 only.
  auto it = SsTableIter::new_scan(table, KeyBound::included(as_bytes("k045")), KeyBound::excluded(as_bytes("k115")));
  const auto keys = keys_of(std::move(it));
  // The keys run from 45 to 114, which is 70 of them, and 45 / 20 = 2 and 114 / 20 = 5 give the
  // four blocks expected in the cache.
  ASSERT_EQ(keys.size(), 70u);
  EXPECT_EQ(keys.front(), "k045");
  EXPECT_EQ(keys.back(), "k114");
  EXPECT_EQ(table.block_cache().len(), 4u);

  auto excl = SsTableIter::new_scan(table, KeyBound::excluded(as_bytes("k045")), KeyBound::included(as_bytes("k050")));
  EXPECT_EQ(keys_of(std::move(excl)), (std::vector<std::string>{"k046", "k047", "k048", "k049", "k050"}));
  auto back = SsTableIter::new_scan(table, KeyBound::included(as_bytes("k038")), KeyBound::excluded(as_bytes("k041")));
  EXPECT_EQ(keys_of(std::move(back), true), (std::vector<std::string>{"k040", "k039", "k038"}));

  // Start and end inside one block with nothing between them.
  for (auto [s, e] : {std::pair{"k0455", "k0459"}, std::pair{"k045a", "k046"}}) {
    auto none = SsTableIter::new_scan(table, KeyBound::included(as_bytes(s)), KeyBound::excluded(as_bytes(e)));
    EXPECT_FALSE(none.front_key().has_value());
    EXPECT_FALSE(none.next_back().has_value());
    EXPECT_FALSE(none.next().has_value());
  }
  // Between two blocks, nothing in range.
  auto gap = SsTableIter::new_scan(table, KeyBound::included(as_bytes("k019a")), KeyBound::included(as_bytes("k019b")));
  EXPECT_FALSE(gap.next().has_value());
  EXPECT_FALSE(gap.next_back().has_value());
  // Excluded start and end on one key.
  auto same = SsTableIter::new_scan(table, KeyBound::excluded(as_bytes("k010")), KeyBound::excluded(as_bytes("k010")));
  EXPECT_FALSE(same.next().has_value());
  EXPECT_FALSE(same.next_back().has_value());
}

TEST(SsTableReader, ParsedTableCachesOnlyTheBlocksItReads) {
  const SsTable built = build_table(ten_blocks_entries(), 4096, CompressionType::LZ4);
  auto parsed = parse_sstable(built.data(), true);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->block_count(), 10u);
  // Parsing leaves the cache empty, so the four blocks counted after the scan are exactly those
  // the scan loaded.
  EXPECT_EQ(parsed->block_cache().len(), 0u);
  EXPECT_EQ(parsed->block_cache().weight(), 0u);
  auto it = SsTableIter::new_scan(*parsed, KeyBound::included(as_bytes("k045")), KeyBound::excluded(as_bytes("k115")));
  EXPECT_EQ(keys_of(std::move(it)).size(), 70u);
  EXPECT_EQ(parsed->block_cache().len(), 4u);
}

TEST(SsTableReader, AlternatingEndsAgainstModel) {
  std::mt19937 rng(21);
  for (int round = 0; round < 60; ++round) {
    std::map<std::string, std::string> entries;
    const int n = static_cast<int>(rng() % 300);
    for (int i = 0; i < n; ++i) {
      std::string key = "k" + std::to_string(rng() % 1000);
      // Repeated keys overwrite each other and n can be 0, so the table may be smaller than n or
      // have no blocks. The 600-byte values are larger than some of the block sizes chosen below
      // and then get large blocks of their own.
      entries[key] = std::string(rng() % 3 == 0 ? 600 : 1 + rng() % 50, 'v');  // empty values are not written
    }
    const std::size_t block_size = 64 + rng() % 1024;
    const SsTable table = build_table(entries, block_size, rng() % 2 ? CompressionType::LZ4 : CompressionType::None);

    // Keys are not padded, so they compare as text. A start of k99 lies above an end of k600
    // although 99 is less than 600, and such reversed ranges must come out empty, just as the
    // filter below yields them.
    auto bound = [&](bool is_start) {
      const int kind = static_cast<int>(rng() % 3);
      const std::string key = "k" + std::to_string(is_start ? rng() % 500 : 500 + rng() % 600);
      if (kind == 0) return std::pair{KeyBound::unbounded(), key};
      return std::pair{kind == 1 ? KeyBound::included(as_bytes(key)) : KeyBound::excluded(as_bytes(key)), key};
    };
    const auto [start, skey] = bound(true);
    const auto [end, ekey] = bound(false);
    std::vector<std::string> expected;
    for (const auto& [k, v] : entries) {
      if (start.kind() == KeyBound::Kind::Included && k < skey) continue;
      if (start.kind() == KeyBound::Kind::Excluded && k <= skey) continue;
      if (end.kind() == KeyBound::Kind::Included && k > ekey) continue;
      if (end.kind() == KeyBound::Kind::Excluded && k >= ekey) continue;
      expected.push_back(k);
    }

    auto it = SsTableIter::new_scan(table, start, end);
    std::vector<std::string> front, back;
    for (;;) {
      const bool from_front = rng() % 2 == 0;
      auto e = from_front ? it.next() : it.next_back();
      // The first miss from either end stops the loop. The checks that follow require both ends to
      // be finished by then.
      if (!e) break;
      EXPECT_EQ(to_string(e->second), entries.at(to_string(e->first)));
      (from_front ? front : back).push_back(to_string(e->first));
    }
    EXPECT_FALSE(it.next().has_value());
    EXPECT_FALSE(it.next_back().has_value());
    front.insert(front.end(), back.rbegin(), back.rend());
    EXPECT_EQ(front, expected) << "round " << round;
  }
}

TEST(SsTableReader, WalkingBlockByBlock) {
  const SsTable table = build_table(ten_blocks_entries(), 4096, CompressionType::None);
  auto it = SsTableIter::new_scan(table, KeyBound::unbounded(), KeyBound::unbounded());
  std::vector<std::string> firsts;
  // A null front block marks the end of the walk. Moving by blocks must also use up the back end,
  // even though nothing was taken from there.
  while (BlockPtr block = it.front_block()) {
    firsts.push_back(to_string(block->first_key()));
    it.next_block();
  }
  ASSERT_EQ(firsts.size(), 10u);
  EXPECT_EQ(firsts[9], "k180");
  EXPECT_FALSE(it.next().has_value());
  EXPECT_FALSE(it.next_back().has_value());

  // Skipping the rest of the front block keeps the back where it is.
  auto mixed = SsTableIter::new_scan(table, KeyBound::unbounded(), KeyBound::unbounded());
  EXPECT_EQ(to_string(mixed.next_back()->first), "k199");
  // Nine skips bring the front from block 0 to block 9, where the back has already taken k199.
  // Both ends then share that block: the front starts at k180 and the back continues with k198.
  for (int i = 0; i < 9; ++i) mixed.next_block();
  EXPECT_EQ(to_string(mixed.next()->first), "k180");
  EXPECT_EQ(to_string(mixed.next_back()->first), "k198");
}

TEST(SsTableReader, CacheEvictsButIteratorsKeepTheirBlocks) {
  std::map<std::string, std::string> entries;
  // Each 1 MiB value gets its own block, and the six together exceed what the cache may hold.
  for (int i = 0; i < 6; ++i) entries["big" + std::to_string(i)] = std::string(1 << 20, static_cast<char>('a' + i));
  const SsTable table = build_table(entries, 4096, CompressionType::None);
  ASSERT_EQ(table.block_count(), 6u);
  // The iterator is created before the cache is filled and overrun. It must still return the right
  // bytes from both ends, whichever blocks have been evicted.
  auto it = SsTableIter::new_scan(table, KeyBound::unbounded(), KeyBound::unbounded());
  for (std::size_t i = 0; i < 6; ++i) table.read_block(i);
  EXPECT_LE(table.block_cache().weight(), BlockCache::kWeightCapacity);
  EXPECT_LT(table.block_cache().len(), 6u);
  auto first = it.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(to_string(first->first), "big0");
  EXPECT_EQ(first->second.len(), 1u << 20);
  EXPECT_EQ(first->second.bytes()[12345], 'a');
  EXPECT_EQ(to_string(it.next_back()->first), "big5");
}

TEST(SsTableReader, CloneSharesBytesWithAFreshCache) {
  const SsTable table = build_table(ten_blocks_entries());
  // Puts a block in the original's cache, so that the empty cache of the copy shows that cached
  // blocks are not carried over.
  table.read_block(0);
  const SsTable copy = table.clone();
  EXPECT_TRUE(copy.data().same_block(table.data()));
  EXPECT_EQ(copy.block_cache().len(), 0u);
  EXPECT_EQ(copy.meta().size(), 10u);
  EXPECT_EQ(to_string(*copy.get(as_bytes("k100"))).substr(0, 5), "vk100");
  EXPECT_NE(copy.debug_string().find("SsTable { data: <"), std::string::npos);
}

}  // namespace
}  // namespace velkor::docengine
