/*
 * Fixes the stored form of a table and what parsing does with damaged input. Tables go from
 * SsTableBuilder through finish_sstable to bytes, which are compared with golden hex or handed to
 * parse_sstable. Bad input is made by editing a good table or by assembling blocks and metas by
 * hand with valid checksums, so that structural checks are reached separately from checksum
 * checks. Further tests cap how much the blocks may decode to, measure peak allocation, and feed
 * in truncated and bit-flipped tables.
 */
#include <gtest/gtest.h>

#include <random>

#include "docengine/kv_store/sstable_iter.h"
#include "docengine/snapshot/counting_allocator.h"
#include "platform/codec/hex.h"
#include "table_helpers.h"

namespace velkor::docengine {
namespace {

using namespace test;

std::string hex(const BytesSlice& s) { return platform::codec::hex_encode(s.bytes()); }

BytesSlice slice(const Bytes& b) { return concat_slice(b); }

// Folds success and failure into one string, so that a case table can list "ok" beside the exact
// error texts.
std::string parse_error(const Bytes& bytes, bool verify = true) {
  auto r = parse_sstable(slice(bytes), verify);
  return r ? std::string("ok") : r.error().display();
}

TEST(SsTableFormat, EmptyTableGoldenBytes) {
  // With no blocks, the meta region follows the 5 header bytes directly. The whole table is 4 + 1
  // + 4 + 4 + 4 = 17 bytes.
  const SsTable table = finish_sstable(SsTableBuilder(4096, CompressionType::LZ4, false));
  // Magic, version 0, count 0, the checksum of nothing, meta offset 5.
  EXPECT_EQ(hex(table.data()), "534f525600000000001f8cba2a05000000");
  auto parsed = parse_sstable(table.data(), true);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->block_count(), 0u);
  EXPECT_TRUE(parsed->first_key().empty());
  EXPECT_TRUE(parsed->last_key().empty());
  EXPECT_EQ(parsed->meta_offset(), 5u);
}

TEST(SsTableFormat, OneEntryGoldenBytes) {
  // LZ4 would enlarge the 5-byte payload, so both settings store it raw.
  for (CompressionType type : {CompressionType::None, CompressionType::LZ4}) {
    const SsTable table = build_table({{"a", "b"}}, 4096, type);
    // Numbers are stored little-endian. The block takes 5 payload bytes and 4 checksum bytes after
    // the 5-byte header, which puts the metas at 14. The block holds only the value "b": the key
    // of its first entry is stored in the meta alone.
    EXPECT_EQ(hex(table.data()),
              "534f5256"                  // magic
              "00"                        // version
              "6200000100"                // value "b", offset 0, count 1
              "43749edc"                  // block checksum
              "01000000"                  // one block
              "05000000" "0100" "61" "00" "0100" "61"  // offset 5, first key, flags, last key
              "978f756a"                  // meta checksum
              "0e000000");                // meta offset 14
    ASSERT_EQ(table.meta().size(), 1u);
    EXPECT_EQ(table.meta()[0].compression_type, CompressionType::None);
    EXPECT_EQ(table.meta()[0].debug_string(),
              "BlockMeta { offset: 5, is_large: false, compression_type: None, first_key: [97], last_key: Some([97]) }");
  }
}

// The 5000-byte value exceeds the block size of 4096, so the block holding a and b is closed, c
// gets a block to itself, and d starts a third.
TEST(SsTableFormat, LargeValueClosesBlockAndGetsItsOwn) {
  std::map<std::string, std::string> entries{{"a", "1"}, {"b", "2"}, {"c", std::string(5000, 'x')}, {"d", "4"}};
  const SsTable table = build_table(entries, 4096, CompressionType::None);
  ASSERT_EQ(table.meta().size(), 3u);
  EXPECT_FALSE(table.meta()[0].is_large);
  EXPECT_EQ(to_string(*table.meta()[0].last_key), "b");
  EXPECT_TRUE(table.meta()[1].is_large);
  EXPECT_FALSE(table.meta()[1].last_key.has_value());
  EXPECT_EQ(to_string(table.meta()[1].first_key), "c");
  EXPECT_EQ(to_string(table.meta()[2].first_key), "d");
  // Flags byte 0x80 for the large block, and no last key after it.
  const ByteView data = table.data().bytes();
  const std::size_t m = table.meta_offset();
  // Skips the 4-byte count and the first meta entry: offset 4, key length 2, key 1, flags 1, last
  // key length 2, last key 1. The flags of the second entry then follow its own offset, key length
  // and one-byte key.
  const std::size_t second = m + 4 + (4 + 2 + 1 + 1 + 2 + 1);
  EXPECT_EQ(data[second + 4 + 2 + 1], 0x80);

  // A large block records no last key, so when it ends the table, the table's last key has to come
  // from that block's first key. This must hold for the built table and for the parsed one.
  const SsTable last_large = build_table({{"a", "1"}, {"z", std::string(5000, 'x')}}, 4096, CompressionType::LZ4);
  ASSERT_EQ(last_large.meta().size(), 2u);
  EXPECT_EQ(to_string(last_large.last_key()), "z");
  EXPECT_EQ(last_large.meta()[1].compression_type, CompressionType::LZ4);
  auto parsed = parse_sstable(last_large.data(), true);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(to_string(parsed->last_key()), "z");
  EXPECT_EQ(parsed->get(as_bytes("z"))->len(), 5000u);
}

TEST(SsTableFormat, EmptyValuesAndKeys) {
  // The third argument says whether entries with empty values are kept. When it is false, such an
  // entry is ignored, and here so is the entry with an empty key, leaving the builder empty.
  SsTableBuilder dropping(4096, CompressionType::None, false);
  dropping.add(as_bytes("a"), {});
  dropping.add({}, as_bytes("v"));
  EXPECT_TRUE(dropping.is_empty());
  dropping.add(as_bytes("b"), as_bytes("v"));
  EXPECT_FALSE(dropping.is_empty());
  const SsTable t = finish_sstable(std::move(dropping));
  EXPECT_EQ(to_string(t.first_key()), "b");

  SsTableBuilder keeping(4096, CompressionType::None, true);
  keeping.add(as_bytes("a"), {});
  const SsTable k = finish_sstable(std::move(keeping));
  // A kept removal is found as a present key with an empty value, which differs from a key that is
  // absent.
  ASSERT_TRUE(k.get(as_bytes("a")).has_value());
  EXPECT_TRUE(k.get(as_bytes("a"))->empty());
  EXPECT_TRUE(k.contains_key(as_bytes("a")));

  // A whole old block holding a removed key is re-added entry by entry so
  // the removal is dropped even though the block is big enough to copy.
  std::map<std::string, std::string> entries;
  for (int i = 0; i < 200; ++i) entries["k" + std::to_string(1000 + i)] = i == 5 ? "" : std::string(30, 'v');
  const SsTable old = build_table(entries, 4096, CompressionType::None, true);
  SsTableBuilder rewrite(4096, CompressionType::None, false);
  // Only the first old block is passed on. It holds k1004 and k1005, so the two checks below show
  // that the neighbour survives while the removal goes.
  rewrite.add_block(old.read_block(0));
  const SsTable fresh = finish_sstable(std::move(rewrite));
  EXPECT_FALSE(fresh.contains_key(as_bytes("k1005")));
  EXPECT_TRUE(fresh.contains_key(as_bytes("k1004")));
}

TEST(SsTableFormat, AddBlockCopiesBigBlocksAndMergesSmallOnes) {
  std::map<std::string, std::string> entries;
  for (int i = 0; i < 300; ++i) entries["key" + std::to_string(10000 + i)] = std::string(40, 'a' + i % 3);
  const SsTable old = build_table(entries, 4096, CompressionType::LZ4);
  ASSERT_GE(old.block_count(), 3u);

  SsTableBuilder builder(4096, CompressionType::LZ4, false);
  // The final block may be short and be added entry by entry. It still starts a fresh block when
  // those before it were copied whole, so its bytes come out the same either way.
  for (std::size_t i = 0; i < old.block_count(); ++i) builder.add_block(old.read_block(i));
  const SsTable copy = finish_sstable(std::move(builder));
  // Full blocks are copied as stored: identical block bytes.
  EXPECT_EQ(hex(copy.data().slice(0, static_cast<std::uint32_t>(copy.meta_offset()))),
            hex(old.data().slice(0, static_cast<std::uint32_t>(old.meta_offset()))));

  // A small block merges into the block being filled.
  const SsTable tiny = build_table({{"m1", "x"}, {"m2", "y"}});
  // Everything is added in ascending key order: a, then m1 and m2 from the block, then z. All four
  // entries must end up in one block.
  SsTableBuilder merging(4096, CompressionType::LZ4, false);
  merging.add(as_bytes("a"), as_bytes("1"));
  merging.add_block(tiny.read_block(0));
  merging.add(as_bytes("z"), as_bytes("2"));
  const SsTable merged = finish_sstable(std::move(merging));
  ASSERT_EQ(merged.block_count(), 1u);
  EXPECT_EQ(merged.read_block(0)->len(), 4u);
  EXPECT_EQ(to_string(merged.last_key()), "z");
}

TEST(SsTableFormat, ParseErrors) {
  const SsTable good_table = build_table({{"a", "b"}, {"c", "d"}}, 4096);
  const Bytes good = to_bytes(good_table.data().as_text());
  const std::size_t good_meta_offset = good_table.meta_offset();
  // Counts back from the end: 4 bytes of meta offset and 4 of checksum, then the entry (4 + 2 + 1
  // + 1 + 2 + 1 = 11), then the 4-byte count. The result is the low byte of the count.
  const std::size_t count_at = good.size() - 8 - 11 - 4;  // one meta entry of 11 bytes
  const std::string bad = "Decode error: (Invalid bytes)";
  const std::string checksum = "Decode error: Checksum mismatch. The data is corrupted.";
  const Bytes block = stored_normal_block(Bytes{'b'}, {0});
  const Bytes block2 = stored_normal_block(Bytes{'d'}, {0});
  Bytes two_blocks = block;
  two_blocks.insert(two_blocks.end(), block2.begin(), block2.end());
  // Blocks start right after the 5-byte header, so the second one lies at 5 plus the stored size
  // of the first, checksum included.
  const std::size_t second = 5 + block.size();

  // Applies an edit to a fresh copy of the good table, which keeps the cases independent of each
  // other.
  auto with = [&](auto edit) {
    Bytes b = good;
    edit(b);
    return b;
  };
  auto set_meta_offset = [](Bytes& b, std::size_t v) {
    for (int i = 0; i < 4; ++i) b[b.size() - 4 + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  // meta region of r bytes holding count `n` and then `rest`.
  auto region = [](std::size_t n, Bytes rest) {
    Bytes b = to_bytes("SORV");
    b.push_back(0);
    put_u32(b, n);
    b.insert(b.end(), rest.begin(), rest.end());
    put_u32(b, 5);
    return b;
  };

  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  // The expected texts also fix the order of checks. Raising the count to 2 makes the entries run
  // out, which is reported as invalid bytes before the checksum is compared, while lowering it to
  // 0 still reads and fails on the checksum. In "entries cannot fit", 13 bytes remain after count
  // and checksum, but two entries need at least 7 each for offset, key length and flags. Flags
  // 0x82 report type 2, so the large bit is removed before the type is judged.
  const std::vector<Case> cases = {
      {"8 bytes", to_bytes("SORV\0\0\0\0"), "Decode error: (Invalid sstable bytes)"},
      {"magic", with([](Bytes& b) { b[0] = 'X'; }), "Decode error: (Invalid magic number)"},
      {"version 1", with([](Bytes& b) { b[4] = 1; }),
       "Decode error: (Invalid schema version 1, current support max version is 0)"},
      {"meta offset at length - 4", with([&](Bytes& b) { set_meta_offset(b, b.size() - 4); }), bad},
      {"meta offset past the end", with([&](Bytes& b) { set_meta_offset(b, 0xFFFFFFFF); }), bad},
      {"region under 4", with([&](Bytes& b) { set_meta_offset(b, b.size() - 7); }), bad},
      {"more than 10 million blocks", region(10'000'001, Bytes(8, 0)), bad},
      {"region under 8", region(0, Bytes(2, 0)), bad},
      {"entries cannot fit", region(2, Bytes(4 + 13, 0)), bad},
      {"key runs past the region", region(1, Bytes{5, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0}), bad},
      {"no room for the checksum", region(1, Bytes{5, 0, 0, 0, 1, 0, 'a', 0, 1, 0, 'a', 0, 0}), bad},
      {"flags 0x02", assemble_table(block, {{5, "a", 0x02, "a"}}), "Decode error: (Invalid compression type: 2)"},
      {"flags 0x82", assemble_table(block, {{5, "a", 0x82, std::nullopt}}),
       "Decode error: (Invalid compression type: 2)"},
      {"meta key changed", with([&](Bytes& b) { b[b.size() - 13] ^= 1; }), checksum},
      {"count lowered", with([&](Bytes& b) { b[count_at] = 0; }), checksum},
      {"count raised", with([&](Bytes& b) { b[count_at] = 2; }), bad},
      {"offset below 5", assemble_table(two_blocks, {{4, "a", 0, "a"}, {second, "c", 0, "c"}}), bad},
      {"same offsets", assemble_table(two_blocks, {{5, "a", 0, "a"}, {5, "c", 0, "c"}}), bad},
      {"block of 3 bytes", assemble_table(two_blocks, {{5, "a", 0, "a"}, {8, "c", 0, "c"}}), bad},
      {"block byte changed", with([](Bytes& b) { b[5] ^= 1; }), checksum},
      {"block trailer changed", with([&](Bytes& b) { b[good_meta_offset - 1] ^= 1; }), checksum},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_error(c.bytes), c.error);
  }
  EXPECT_EQ(parse_error(good), "ok");
  // Only the checksum-verifying parse sees a changed block byte that still
  // decodes; a change that breaks decoding is refused either way.
  EXPECT_EQ(parse_error(with([](Bytes& b) { b[5] ^= 1; }), false), "ok");
  // Byte 5 is the first value, byte 6 the shared prefix length of the next key, and byte 7 the low
  // byte of its suffix length. A suffix of 9 bytes runs past the entry, so decoding fails even
  // without checksums.
  EXPECT_EQ(parse_error(with([](Bytes& b) { b[5 + 2] = 9; }), false), bad);
}

// Every checksum here matches, so the verify flag must make no difference: key order, agreement
// between metas and blocks, and key lengths have to be checked in both modes.
TEST(SsTableFormat, MalformedTablesWithGoodChecksumsAreRefused) {
  const std::string bad = "Decode error: (Invalid bytes)";
  const Bytes b1 = stored_normal_block(Bytes{'1'}, {0});
  const Bytes b2 = stored_normal_block(Bytes{'2'}, {0});
  Bytes both = b1;
  both.insert(both.end(), b2.begin(), b2.end());
  const std::size_t second = 5 + b1.size();
  // Holds two entries. The value "1" belongs to the first key, which the meta supplies. At offset
  // 1 come 0 shared bytes, a suffix length of 1, the suffix "c" and the value "x". With first key
  // a the block spans a to c, so a following block at b overlaps it.
  const Bytes ac = stored_normal_block(Bytes{'1', 0, 1, 0, 'c', 'x'}, {0, 1});
  Bytes overlap = ac;
  overlap.insert(overlap.end(), b2.begin(), b2.end());
  const std::size_t overlap_second = 5 + ac.size();
  Bytes lz_garbage = with_checksum(to_bytes("not an lz4 frame"));
  // Its middle key is 255 + 65281 = 65536 bytes long: no table can write it back.
  const std::string long_first(255, 'a');
  Bytes long_area{};
  // Shares all 255 bytes of the first key, then gives the suffix length as 0x01, 0xFF, which is
  // 0xFF01 or 65281.
  long_area.insert(long_area.end(), {255, 0x01, 0xFF});
  long_area.insert(long_area.end(), 65281, 'b');
  long_area.insert(long_area.end(), {0, 1, 0, 'b'});
  // The first two offsets are both 0 because the first value is empty. The third entry starts
  // after 3 header bytes and 65281 suffix bytes, at 65284.
  const Bytes long_key = stored_normal_block(long_area, {0, 0, 65284});
  Bytes fitting_area = long_area;
  fitting_area[1] = 0x00;  // 65280 suffix bytes: a key of 65535
  // Drops one suffix byte to match the shortened length, which moves the third entry to 65283. At
  // 65535 bytes the key is the longest that a 2-byte length can express.
  fitting_area.erase(fitting_area.begin() + 3);
  const Bytes fitting_key = stored_normal_block(fitting_area, {0, 0, 65283});

  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  // Most cases differ from a good table in one respect. The payload of two zero bytes reads as an
  // entry count of 0, and a block without entries is refused. Flag value 1 marks an LZ4 block, so
  // the text that is not a frame fails inside the decoder and its error name is passed on.
  const Case cases[] = {
      {"blocks in order", assemble_table(both, {{5, "a", 0, "a"}, {second, "b", 0, "b"}}), "ok"},
      {"blocks out of order", assemble_table(both, {{5, "b", 0, "b"}, {second, "a", 0, "a"}}), bad},
      {"block overlaps the next", assemble_table(overlap, {{5, "a", 0, "c"}, {overlap_second, "b", 0, "b"}}), bad},
      {"same key in two blocks", assemble_table(both, {{5, "a", 0, "a"}, {second, "a", 0, "a"}}), bad},
      {"meta last key is not the block's", assemble_table(b1, {{5, "a", 0, "b"}}), bad},
      {"empty meta last key", assemble_table(b1, {{5, "a", 0, ""}}), bad},
      {"empty first key", assemble_table(b1, {{5, "", 0, "a"}}), bad},
      {"large block after a bigger key", assemble_table(both, {{5, "c", 0, "c"}, {second, "b", 0x80, std::nullopt}}),
       bad},
      {"payload is not a block", assemble_table(with_checksum(Bytes{0, 0}), {{5, "a", 0, "a"}}), bad},
      {"frame is not a frame", assemble_table(lz_garbage, {{5, "a", 1, "a"}}),
       "Decode error: (ERROR_frameType_unknown)"},
      {"key of 65536 bytes", assemble_table(long_key, {{5, long_first, 0, "b"}}), bad},
      {"key of 65535 bytes", assemble_table(fitting_key, {{5, long_first, 0, "b"}}), "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_error(c.bytes, true), c.error);
    EXPECT_EQ(parse_error(c.bytes, false), c.error);
  }
}

// A parse decodes every block, so what the blocks may decode to is capped
// per table: a frame past what is left stops decoding at the cap.
TEST(SsTableFormat, BlocksDecodingPastTheBudgetAreRefused) {
  const std::string zeros(1 << 20, '\0');
  const std::string limit = "Decode error: (Decompressed size exceeds limit)";
  const std::string bad = "Decode error: (Invalid bytes)";
  struct Case {
    const char* name;
    CompressionType compression;
    std::size_t budget;
    std::string result;
  };
  // Each value is 1 MiB and fills a large block, so the pair decodes to exactly 2097152 bytes.
  // That budget passes and one byte less fails on the second block. Stored blocks are charged to
  // the same budget but are refused with the general error, since no decompression takes place.
  const Case cases[] = {
      {"both blocks fit", CompressionType::LZ4, 2 * zeros.size(), "ok"},
      {"the second goes past", CompressionType::LZ4, 2 * zeros.size() - 1, limit},
      {"the first goes past", CompressionType::LZ4, 4096, limit},
      {"stored blocks count too", CompressionType::None, 2 * zeros.size() - 1, bad},
      {"the default ceiling holds both", CompressionType::LZ4, kMaxTableDecodedBytes, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SsTable table = build_table({{"a", zeros}, {"b", zeros}}, 4096, c.compression);
    ASSERT_EQ(table.block_count(), 2u);
    if (c.compression == CompressionType::LZ4) {
      // Two MiB of output come from under 16 KiB of input, so the size of the table itself says
      // nothing about what it decodes to.
      ASSERT_LT(table.data().len(), 16'384u);
    }
    auto parsed = parse_sstable(table.data(), true, c.budget);
    EXPECT_EQ(parsed ? std::string("ok") : parsed.error().display(), c.result);
  }
}

// What a parse holds at its peak is what its blocks decode to, each once: a
// frame past the budget is refused before anything of its size is made, and
// one within it fills a buffer of its own size, neither grown by doubling
// nor copied again.
TEST(SsTableFormat, DecodingHoldsNoMoreThanTheBudget) {
  const std::string zeros(8 << 20, '\0');
  const SsTable table = build_table({{"a", zeros}}, 4096, CompressionType::LZ4);
  ASSERT_LT(table.data().len(), 64'000u);
  ASSERT_TRUE(parse_sstable(table.data(), true));  // the decoder's own buffers are made once per thread
  constexpr std::size_t kMetaAndKeys = 64 * 1024;
  // The budgets are 4 MiB, one byte under 8 MiB, exactly 8 MiB and 32 MiB. The last one shows that
  // the allocation follows the decoded size and not the budget.
  for (const std::size_t budget : {zeros.size() / 2, zeros.size() - 1, zeros.size(), 4 * zeros.size()}) {
    testing::reset_allocation_peak();
    // Only the flag is kept. The parsed table is destroyed at the end of this statement, so the
    // next round does not start with its memory still held.
    const bool parsed = parse_sstable(table.data(), true, budget).has_value();
    EXPECT_EQ(parsed, budget >= zeros.size()) << budget;
    EXPECT_LE(testing::allocation_peak_growth(), (parsed ? zeros.size() : 0) + kMetaAndKeys) << budget;
  }
}

// Reads everything a parsed table offers; must not crash whatever it holds.
std::size_t read_all(const SsTable& table) {
  std::size_t n = 0;
  auto it = SsTableIter::new_scan(table, KeyBound::unbounded(), KeyBound::unbounded());
  while (auto e = it.next()) {
    n += e->second.len();
    EXPECT_TRUE(table.get(e->first.bytes()).has_value());
  }
  return n;
}

TEST(SsTableFormat, TruncatedAndBitFlippedTablesFailCleanly) {
  std::map<std::string, std::string> entries;
  std::mt19937 rng(3);
  for (int i = 0; i < 30; ++i) entries["key" + std::to_string(100 + i * 7)] = std::string(rng() % 30, 'a' + i % 5);
  entries["large"] = std::string(300, 'L');
  // The small block size yields several normal blocks, and the 300-byte value is over it and
  // becomes a large block, so the damage below reaches both kinds.
  const SsTable table = build_table(entries, 128, CompressionType::LZ4);
  ASSERT_GE(table.block_count(), 4u);
  const Bytes good(table.data().bytes().begin(), table.data().bytes().end());

  // Covers every proper prefix, including the empty one. After a cut, the last four bytes left are
  // read as the meta offset, whatever they held before.
  for (std::size_t len = 0; len < good.size(); ++len) {
    auto r = parse_sstable(concat_slice(ByteView(good).first(len)), true);
    EXPECT_FALSE(r.has_value()) << len;
  }
  std::size_t accepted = 0;
  for (std::size_t at = 0; at < good.size(); ++at) {
    Bytes flipped = good;
    // One random bit is flipped in each byte, so every field of the format is hit once. The fixed
    // seed makes a reported bit number reproducible.
    const std::size_t bit = at * 8 + rng() % 8;
    flipped[at] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    for (bool verify : {true, false}) {
      auto r = parse_sstable(concat_slice(flipped), verify);
      if (!r) continue;
      ++accepted;
      read_all(*r);
      ASSERT_FALSE(verify) << bit;  // every flip breaks a checksum
    }
  }
  EXPECT_GT(accepted, 0u);  // some flips in values still decode without checksums
}

}  // namespace
}  // namespace velkor::docengine
