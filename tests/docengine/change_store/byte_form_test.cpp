/*
 * Exercises how a change store's history turns into bytes and back: a flush writes blocks and
 * version entries to a key-value store, an export gives one table, and an import into a fresh
 * store rebuilds versions and changes from it. The same import is then fed hand-built tables with
 * entries missing, damaged or under a wrong key. Other cases cover the compact version vector, an
 * export that begins at a given version, and the writing of chosen counter ranges. Blocks are
 * encoded with the arena of the fixture that also supplies the fresh stores.
 */
#include <gtest/gtest.h>

#include "counting_kv.h"
#include "docengine/encoding/block_decode.h"
#include "platform/base/internal_fault.h"
#include "platform/codec/leb128.h"
#include "platform/log/log.h"
#include "store_fixture.h"

namespace velkor::docengine {
namespace {

using testing::key_of;
using testing::kOther;
using testing::kPeer;
using testing::StoreFixture;
using testing::table_of;
using testing::text_key;
using Kind = SorvError::Kind;

TEST(CompactVersionVector, ReadsTheCompactForm) {
  struct Case {
    Bytes bytes;
    std::optional<VersionVector> expected;
  };
  // The form is an entry count, then a peer and a counter for each entry, all of variable length.
  // Counters are zigzag-coded: 6 stands for 3, 1 for -1, and 0xFE 0xFF 0xFF 0xFF 0x0F is
  // 4294967294, which stands for INT32_MAX. Four bytes carry 28 bits, so a fifth has room for only
  // 4 more, hence the limit of 15.
  const std::vector<Case> cases = {
      {{0}, VersionVector{}},
      {{1, 7, 6}, VersionVector{{7, 3}}},
      {{1, 7, 1}, VersionVector{{7, -1}}},
      {{2, 7, 2, 7, 8}, VersionVector{{7, 4}}},  // the later entry wins
      {{1, 0x80, 0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0x0F}, VersionVector{{128, INT32_MAX}}},
      {{1, 7, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, std::nullopt},        // fifth counter byte above 15
      {{1, 7, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, std::nullopt},  // a sixth counter byte
      {{}, std::nullopt},
      {{2, 7, 2}, std::nullopt},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, std::nullopt},  // a forged count with nothing behind it
  };
  for (const Case& c : cases) {
    auto vv = VersionVector::decode(c.bytes);
    if (c.expected) {
      ASSERT_TRUE(vv.has_value());
      EXPECT_EQ(vv->debug_string(), c.expected->debug_string());
      // Values are compared here, not bytes, because the input need not be what encode writes: {2,
      // 7, 2, 7, 8} names peer 7 twice, while the decoded vector keeps one entry.
      EXPECT_EQ(VersionVector::decode(vv->encode())->debug_string(), vv->debug_string());
    } else {
      ASSERT_FALSE(vv.has_value());
      EXPECT_EQ(vv.error().kind(), Kind::DecodeVersionVectorError);
    }
  }
}

// A store with two peers' changes, flushed: the oplog bytes and versions.
struct Flushed {
  BytesSlice bytes;
  VersionVector vv;
  Frontiers frontiers;
};

Flushed flushed_store(StoreFixture& f) {
  f.store.insert_change(f.typing({kPeer, 0}, 0, "hello", 0, 0), false, true);
  f.store.insert_change(f.map_sets({kOther, 0}, 5, 3, 0), false, true);
  f.store.insert_change(f.typing({kPeer, 5}, 8, " world", 5, 0), false, true);
  // A version vector holds the first unused counter, the frontiers the last used one. "hello" and
  // " world" fill counters 0 to 10 of kPeer, giving 11 and 10; three map sets fill 0 to 2 of
  // kOther, giving 3 and 2.
  VersionVector vv{{kPeer, 11}, {kOther, 3}};
  Frontiers frontiers = Frontiers::from_ids({{kPeer, 10}, {kOther, 2}});
  f.store.flush_all(vv, frontiers);
  auto kv = f.store.external_kv()->lock();
  return {(*kv)->export_all(), vv, frontiers};
}

TEST(ChangeStoreByteForm, ImportsWhatAFlushWrote) {
  StoreFixture f;
  const Flushed out = flushed_store(f);
  for (const auto& b : f.store.mem_blocks()) {
    EXPECT_TRUE(b->flushed());
    // After a flush a block holds its encoded bytes, so later reads of it have to go through
    // decoding.
    EXPECT_EQ(b->content_kind(), ChangeBlock::ContentKind::Bytes);
  }
  EXPECT_EQ(f.store.external_vv(), out.vv);

  ChangeStore fresh = f.fresh_store();
  auto imported = fresh.import_all(out.bytes);
  ASSERT_TRUE(imported.has_value()) << imported.error().display();
  EXPECT_EQ(imported->vv, out.vv);
  EXPECT_EQ(imported->frontiers, out.frontiers);
  EXPECT_FALSE(imported->start_version.has_value());
  // One change for each peer: " world" continues "hello" at the same timestamp and was merged with
  // it, which is also why the change found at counter 7 has 11 atoms.
  EXPECT_EQ(fresh.change_num(), 2u);
  EXPECT_EQ(fresh.get_change(ID{kPeer, 7})->change().atom_len(), 11u);

  // A second flush in a row writes no block, only "vv" and "fr".
  const auto counts = testing::CountingKv::wrap(f.store.external_kv());
  // The counting wrapper went in after the first flush, so its count covers this flush alone.
  f.store.flush_all(out.vv, out.frontiers);
  EXPECT_EQ(counts->writes, 2);

  // This store already holds blocks, and importing into it stops with a fault instead of returning
  // an error value.
  EXPECT_THROW(f.store.import_all(out.bytes), InternalFault);
}

TEST(ChangeStoreByteForm, HostileTablesFailCleanly) {
  StoreFixture f;
  const Bytes block = [&] {
    const Change c = f.map_sets({kPeer, 0}, 0, 4);
    return encode_change_block(std::span(&c, 1), f.arena);
  }();
  // The four map sets use counters 0 to 3, so 4 and 3 are the matching version and frontier. Each
  // case below leaves out, spoils or mismatches one part of this good set, apart from the empty
  // table.
  const Bytes vv = VersionVector{{kPeer, 4}}.encode();
  const Bytes fr = Frontiers(ID{kPeer, 3}).encode();
  struct Case {
    const char* name;
    std::vector<std::pair<Bytes, Bytes>> entries;
    Kind kind;
  };
  // In the last two cases each entry decodes by itself and only the combination is wrong: the
  // frontier names counter 9 while the block ends at 3, and the key says counter 1 while the block
  // starts at 0.
  const std::vector<Case> cases = {
      {"empty table", {}, Kind::DecodeDataCorruptionError},
      {"no vv", {{key_of({kPeer, 0}), block}, {text_key("fr"), fr}}, Kind::DecodeDataCorruptionError},
      {"bad vv", {{key_of({kPeer, 0}), block}, {text_key("vv"), {3, 1}}, {text_key("fr"), fr}},
       Kind::DecodeDataCorruptionError},
      {"bad sv", {{key_of({kPeer, 0}), block}, {text_key("vv"), vv}, {text_key("sv"), {9}}, {text_key("fr"), fr}},
       Kind::DecodeDataCorruptionError},
      {"no fr", {{key_of({kPeer, 0}), block}, {text_key("vv"), vv}}, Kind::DecodeDataCorruptionError},
      {"bad fr", {{key_of({kPeer, 0}), block}, {text_key("vv"), vv}, {text_key("fr"), {2, 1}}},
       Kind::DecodeDataCorruptionError},
      {"bad sf",
       {{key_of({kPeer, 0}), block}, {text_key("vv"), vv}, {text_key("fr"), fr}, {text_key("sf"), {5}}},
       Kind::DecodeDataCorruptionError},
      {"fr without its change",
       {{key_of({kPeer, 0}), block}, {text_key("vv"), vv}, {text_key("fr"), Frontiers(ID{kPeer, 9}).encode()}},
       Kind::DecodeDataCorruptionError},
      {"block under another key",
       {{key_of({kPeer, 1}), block}, {text_key("vv"), vv}, {text_key("fr"), fr}},
       Kind::DecodeDataCorruptionError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case keeps whatever an earlier failed import left behind from affecting
    // the next one.
    ChangeStore store = f.fresh_store();
    auto imported = store.import_all(table_of(c.entries));
    ASSERT_FALSE(imported.has_value());
    EXPECT_EQ(imported.error().kind(), c.kind);
  }
  ChangeStore store = f.fresh_store();
  const Bytes not_a_table = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  auto imported = store.import_all(BytesSlice::copy_from(not_a_table));
  ASSERT_FALSE(imported.has_value());
  // The kind separates two stages: bytes that are no table at all give DecodeError, while a
  // readable table with wrong contents gives DecodeDataCorruptionError.
  EXPECT_EQ(imported.error().kind(), Kind::DecodeError);

  // "sv" with no entries is no start version.
  ChangeStore empty_start = f.fresh_store();
  auto ok = empty_start.import_all(table_of({{key_of({kPeer, 0}), block},
                                             {text_key("vv"), vv},
                                             {text_key("fr"), fr},
                                             {text_key("sv"), {0}},
                                             {text_key("sf"), {0}}}));
  ASSERT_TRUE(ok.has_value());
  EXPECT_FALSE(ok->start_version.has_value());
  EXPECT_TRUE(empty_start.start_vv().empty());
}

// Every cut and every flipped byte of a stored block: lookups answer or
// warn, counting reports an error, nothing stops.
TEST(ChangeStoreByteForm, DamagedBlocksAreSkipped) {
  StoreFixture f;
  // The text insert takes counters 0 to 2 and the map set counter 3, so the damage falls on the
  // encoding of both kinds of op.
  Bytes block = [&] {
    std::vector<Op> ops;
    ops.push_back(f.text_insert(0, "abc", 0));
    ops.push_back(f.map_set(3, "k", SorvValue::string("v")));
    const Change c = testing::make_change({kPeer, 0}, 0, Frontiers(), 5, std::move(ops));
    return encode_change_block(std::span(&c, 1), f.arena);
  }();
  // This block stays intact in every round and shows that damage to one block does not hide
  // another.
  const Bytes good_block = [&] {
    const Change c = f.map_sets({kOther, 0}, 0, 2);
    return encode_change_block(std::span(&c, 1), f.arena);
  }();
  std::vector<Bytes> damaged;
  // Yields each proper prefix, from the empty one to the block short of its last byte.
  for (std::size_t n = 0; n < block.size(); ++n) damaged.emplace_back(block.begin(), block.begin() + n);
  for (std::size_t i = 0; i < block.size(); ++i) {
    Bytes flipped = block;
    // Inverting all eight bits guarantees that the byte differs from the original, whatever its
    // value was.
    flipped[i] ^= 0xFF;
    damaged.push_back(flipped);
  }
  platform::log::ScopedCapture capture;
  for (const Bytes& bad : damaged) {
    ChangeStore store = f.fresh_store();
    auto imported = store.import_all(table_of({{key_of({kPeer, 0}), bad.empty() ? Bytes{0} : bad},
                                               {key_of({kOther, 0}), good_block},
                                               {text_key("vv"), VersionVector{{kPeer, 4}, {kOther, 2}}.encode()},
                                               {text_key("fr"), Frontiers(ID{kOther, 1}).encode()}}));
    // Import accepts every damaged block here: the frontier names counter 1 of kOther, which lies
    // in the intact block. The damage is therefore left for the lookups below to meet.
    ASSERT_TRUE(imported.has_value());
    (void)store.get_change(ID{kPeer, 2});
    (void)store.get_change_by_lamport_lte(kPeer, 2);
    (void)store.get_operation_by_id(ID{kPeer, 3});
    (void)store.get_blocks_in_range(IdSpan{kPeer, {0, 4}});
    std::size_t visited = 0;
    store.visit_all_changes([&](const Change&) { ++visited; });
    // A lower bound, because a flipped byte may still leave a block that decodes. Only the change
    // in the intact block is sure to be visited.
    EXPECT_GE(visited, 1u);
    (void)store.change_num();
    EXPECT_TRUE(store.get_change(ID{kOther, 1}).has_value());
  }
  // The cut blocks at least were refused with warnings.
  EXPECT_FALSE(capture.sink().records().empty());
  // The zero byte stored as "fr" names no change, so the import passes although the only block is
  // cut to ten bytes.
  ChangeStore store = f.fresh_store();
  ASSERT_TRUE(store
                  .import_all(table_of({{key_of({kPeer, 0}), Bytes(block.begin(), block.begin() + 10)},
                                        {text_key("vv"), VersionVector{{kPeer, 4}}.encode()},
                                        {text_key("fr"), Bytes{0}}}))
                  .has_value());
  // Drops the warnings gathered so far, so the single record expected below comes from change_num
  // alone.
  capture.sink().clear();
  EXPECT_EQ(store.change_num(), 0u);  // the block that does not decode is left out, with a warning
  EXPECT_EQ(capture.sink().records().size(), 1u);
}

TEST(ChangeStoreByteForm, ExportFromTheLatestVersionHoldsOnlyVersions) {
  StoreFixture f;
  const Flushed out = flushed_store(f);
  // Start and end are the same version, so no change lies between them. The table still carries
  // the end version in "vv" and "fr" and the start version in "sv" and "sf".
  const BytesSlice bytes = f.store.export_from(out.vv, out.frontiers, out.vv, out.frontiers);
  MemKvStore kv(4096, CompressionType::LZ4, false);
  ASSERT_TRUE(kv.import_all(bytes).has_value());
  std::vector<std::string> keys;
  auto iter = kv.scan(KeyBound::unbounded(), KeyBound::unbounded());
  while (auto e = iter->next()) keys.emplace_back(e->first.as_text());
  EXPECT_EQ(keys, (std::vector<std::string>{"fr", "sf", "sv", "vv"}));
}

TEST(ChangeStoreByteForm, ExportFromAVersionStartsThere) {
  StoreFixture f;
  const Flushed out = flushed_store(f);
  // Counters from 7 of kPeer and from 1 of kOther are wanted, so 7 to 10 remain for one (4 atoms)
  // and 1 to 2 for the other (2 atoms). The start frontiers are the counters just before, 6 and 0.
  const VersionVector start{{kPeer, 7}, {kOther, 1}};
  const Frontiers start_frontiers = Frontiers::from_ids({{kPeer, 6}, {kOther, 0}});
  ChangeStore fresh = f.fresh_store();
  auto imported = fresh.import_all(f.store.export_from(start, start_frontiers, out.vv, out.frontiers));
  ASSERT_TRUE(imported.has_value()) << imported.error().display();
  ASSERT_TRUE(imported->start_version.has_value());
  EXPECT_EQ(imported->start_version->first, start);
  EXPECT_EQ(imported->start_version->second, start_frontiers);
  EXPECT_EQ(fresh.start_vv().to_vv(), start);
  EXPECT_EQ(fresh.start_frontiers(), start_frontiers);
  std::vector<std::pair<ID, std::uint64_t>> changes;
  fresh.visit_all_changes([&](const Change& c) { changes.emplace_back(c.id, c.atom_len()); });
  // The change straddling the start is cut there.
  EXPECT_EQ(changes, (std::vector<std::pair<ID, std::uint64_t>>{{{kOther, 1}, 2}, {{kPeer, 7}, 4}}));
  // The merged change begins at lamport 0, so its counter 7 has lamport 7. Counted from " world"
  // as inserted, counter 5 at lamport 8, it would have been 10.
  EXPECT_EQ(fresh.get_change(ID{kPeer, 7})->change().lamport, 7u);  // the two typing changes merged
}

TEST(ChangeStoreByteForm, UpdatesInRangeTurnsReversedSpans) {
  StoreFixture f;
  f.store.insert_change(f.typing({kPeer, 0}, 0, "abcdefghij", 0), false, true);
  // Writes the spans and reads the result back as the counter ranges of the decoded changes. The
  // body is a row of blocks, each behind its length, with nothing after the last, so reading goes
  // on until the view is empty.
  const auto written = [&](std::vector<IdSpan> spans) {
    Bytes out;
    write_updates_in_range_body(f.store, spans, out);
    std::vector<CounterSpan> got;
    ByteView in = out;
    while (!in.empty()) {
      // Reading the length also moves the view past it, so the block starts at the view's new
      // beginning.
      const auto len = platform::codec::read_uleb128_u64(in).value();
      ChangeBlockBytes holder(Bytes(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(len)));
      in = in.subspan(len);
      const std::vector<Change> changes = decode_change_block(holder, f.arena).value();
      for (const Change& c : changes) got.push_back({c.id.counter, c.ctr_end()});
    }
    return got;
  };
  EXPECT_EQ(written({IdSpan{kPeer, {2, 5}}}), (std::vector<CounterSpan>{{2, 5}}));
  // A reversed span counts down from its first number and excludes its second: 5, 4, 3, which is
  // {3, 6} when turned.
  EXPECT_EQ(written({IdSpan{kPeer, {5, 2}}}), (std::vector<CounterSpan>{{3, 6}}));
  EXPECT_EQ(written({IdSpan{kPeer, {-3, 0}}}), (std::vector<CounterSpan>{}));
  // Turned, this covers 0, -1 and -2, of which only counter 0 exists. The forward span {-3, 0}
  // above ends before 0 and so writes nothing.
  EXPECT_EQ(written({IdSpan{kPeer, {0, -3}}}), (std::vector<CounterSpan>{{0, 1}}));
  EXPECT_EQ(written({IdSpan{kPeer, {-5, 3}}}), (std::vector<CounterSpan>{{0, 3}}));
  // The stored change ends at 10, so the span is clipped there.
  EXPECT_EQ(written({IdSpan{kPeer, {8, 50}}}), (std::vector<CounterSpan>{{8, 10}}));
}

}  // namespace
}  // namespace velkor::docengine
