/*
 * Checks how a change store finds changes by id, by Lamport, by frontier and by id range. Most
 * tests import an oplog table built by hand from three_blocks, so that some blocks sit in memory
 * and others only in the key-value store; the rest insert changes directly. Lookups load blocks as
 * a side effect, so the order of calls within a test decides which blocks the next call finds in
 * memory. Log output is captured just before the call under test and reduced by warnings() to
 * pairs that can be compared.
 */
#include <gtest/gtest.h>

#include "counting_kv.h"
#include "platform/base/internal_fault.h"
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

constexpr std::string_view kTarget = "sorv_internal::oplog::change_store::mut_inner_kv";

// A block of one change of `n` map sets at `counter`, Lamport = counter.
Bytes map_block(StoreFixture& f, Counter counter, int n) {
  // With Lamport equal to counter, one number serves for both in the tests: the map set at counter
  // 150 also has Lamport 150.
  const Change change = f.map_sets({kPeer, counter}, static_cast<Lamport>(counter), n);
  return encode_change_block(std::span(&change, 1), f.arena);
}

Bytes vv_bytes(std::initializer_list<VersionVector::Map::value_type> entries) { return VersionVector(entries).encode(); }

// Blocks [0, 100), [100, 200), [200, 300) of one peer; `middle` replaces the
// middle block's bytes when given.
BytesSlice three_blocks(StoreFixture& f, std::optional<Bytes> middle = std::nullopt) {
  // The "vv" and "fr" entries must agree with the blocks: 300 is the exclusive end of the peer's
  // counters and 299 its last atom. Both stay the same when `middle` is given, so the table still
  // claims the counters of the replaced block.
  return table_of({{key_of({kPeer, 0}), map_block(f, 0, 100)},
                   {key_of({kPeer, 100}), middle ? *middle : map_block(f, 100, 100)},
                   {key_of({kPeer, 200}), map_block(f, 200, 100)},
                   {text_key("vv"), vv_bytes({{kPeer, 300}})},
                   {text_key("fr"), Frontiers(ID{kPeer, 299}).encode()}});
}

std::vector<std::pair<std::string, std::string>> warnings(const platform::log::CaptureSink& sink) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : sink.records()) {
    // Skipped before the target check, so records of other levels may come from elsewhere.
    if (r.level != platform::log::Level::Warn) continue;
    EXPECT_EQ(r.target, kTarget);
    std::string fields;
    // Fields are joined in record order as name=value; pairs, so a warning without fields yields
    // an empty string.
    for (const auto& fld : r.fields) fields += fld.name + "=" + fld.value + ";";
    out.emplace_back(r.message, fields);
  }
  return out;
}

TEST(ChangeStoreLookup, StoredBlockIsReadFromTheKvStoreOnce) {
  StoreFixture f;
  ASSERT_TRUE(f.store.import_all(three_blocks(f)).has_value());
  // Wrapped after the import, so the reads made by the import do not enter the count.
  const auto counts = testing::CountingKv::wrap(f.store.external_kv());
  const auto first = f.store.get_change(ID{kPeer, 150});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->change().id, (ID{kPeer, 100}));
  const int after_first = counts->reads;
  EXPECT_GT(after_first, 0);
  // Counters 150 and 120 both lie in [100, 200). The second lookup must return the same block
  // pointer and leave the read count unchanged.
  const auto second = f.store.get_change(ID{kPeer, 120});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->block, first->block);
  EXPECT_EQ(counts->reads, after_first);
  // The block came from the table and was parsed in place.
  EXPECT_EQ(first->block->content_kind(), ChangeBlock::ContentKind::Both);
  // 300 is one past the last stored atom, and kOther has no block in the table.
  EXPECT_FALSE(f.store.get_change(ID{kPeer, 300}).has_value());
  EXPECT_FALSE(f.store.get_change(ID{kOther, 0}).has_value());
}

TEST(ChangeStoreLookup, LamportLookupAcrossAHoleReadsTheStoredBlock) {
  StoreFixture f;
  ASSERT_TRUE(f.store.import_all(three_blocks(f)).has_value());
  ASSERT_TRUE(f.store.get_change(ID{kPeer, 0}).has_value());  // [200, 300) came with the "fr" check
  // Blocks 0 and 200 are in memory and 100 is not. This is the hole the next lookup has to notice;
  // a third loaded block here would make the test pointless.
  ASSERT_EQ(f.store.mem_blocks().size(), 2u);

  platform::log::ScopedCapture capture;
  // Among the loaded blocks the nearest one starting at or below Lamport 150 is [0, 100), which
  // ends too early. The right answer, the change at 100, has to come from the store.
  const auto ref = f.store.get_change_by_lamport_lte(kPeer, 150);
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(ref->change().id, (ID{kPeer, 100}));
  EXPECT_EQ(warnings(capture.sink()),
            (std::vector<std::pair<std::string, std::string>>{
                {"There is a hole between the last block and the current block", ""}}));
  EXPECT_EQ(f.store.mem_blocks().size(), 3u);
  // The Lamport is turned into a counter through its offset in the change: 100 + (150 - 100) =
  // 150. Lamport 300 lies past the last change and has no id.
  EXPECT_EQ(f.store.idlp_to_id(IdLp{kPeer, 150}), (ID{kPeer, 150}));
  EXPECT_EQ(f.store.idlp_to_id(IdLp{kPeer, 299}), (ID{kPeer, 299}));
  EXPECT_FALSE(f.store.idlp_to_id(IdLp{kPeer, 300}).has_value());
}

TEST(ChangeStoreLookup, FallbackSkipsABlockCutInsideItsLeadingNumbers) {
  StoreFixture f;
  // 0x80 has its continuation bit set but no byte follows, so the second LEB128 number never ends.
  const Bytes cut = {100, 0x80};  // counter start 100, counter length cut short
  // The import accepts the broken middle block; its bytes are first complained about when a lookup
  // reaches them.
  ASSERT_TRUE(f.store.import_all(three_blocks(f, cut)).has_value());

  platform::log::ScopedCapture capture;
  const auto ref = f.store.get_change_by_lamport_lte(kPeer, 150);
  ASSERT_TRUE(ref.has_value());
  // With the middle block unreadable, the search goes on to the earlier block, whose change covers
  // Lamports 0 to 99.
  EXPECT_EQ(ref->change().id, (ID{kPeer, 0}));
  EXPECT_EQ(warnings(capture.sink()),
            (std::vector<std::pair<std::string, std::string>>{
                {"failed to decode external change block range",
                 "block_id=100@4660;err=Decode error: (Failed to read counter length: failed to fill whole buffer);"}}));
  // The fallback change does not contain Lamport 150, so the exact lookup must return nothing
  // instead of extrapolating an id from it.
  EXPECT_FALSE(f.store.idlp_to_id(IdLp{kPeer, 150}).has_value());

  // Cleared so that the count below covers the lookup by id alone, which reports its own message
  // for a block it cannot decode.
  capture.sink().clear();
  EXPECT_FALSE(f.store.get_change(ID{kPeer, 150}).has_value());
  ASSERT_EQ(warnings(capture.sink()).size(), 1u);
  EXPECT_EQ(warnings(capture.sink())[0].first, "failed to decode external change block");
}

TEST(ChangeStoreLookup, LeadingNumberErrors) {
  // The numbers come in the order counter start, counter length, Lamport start, Lamport length,
  // and each short case stops before the next one. In the overlong case four 0xFF bytes give 28
  // one bits and 0x7F gives 7 more, which makes 35 bits and cannot fit a 32-bit Lamport.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{}, "Failed to read counter start: failed to fill whole buffer"},
      {{1}, "Failed to read counter length: failed to fill whole buffer"},
      {{1, 2}, "Failed to read lamport start: failed to fill whole buffer"},
      {{1, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, "Failed to read lamport start: The number being read is larger than can be represented"},
      {{1, 2, 3}, "Failed to read lamport length: failed to fill whole buffer"},
  };
  for (const auto& [bytes, text] : cases) {
    auto r = read_block_ranges(bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "Decode error: (" + text + ")");
  }
  // The trailing 9 must be ignored: the reader takes four numbers and leaves the rest of the block
  // alone.
  auto ok = read_block_ranges(Bytes{1, 2, 3, 4, 9});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->lamport_len, 4u);
}

TEST(ChangeStoreLookup, ByLamportInsideAndBetweenChanges) {
  StoreFixture f;
  // Five atoms take Lamports 10 to 14 and the next change takes 30 and 31, so 15 to 29 belong to
  // no atom.
  f.store.insert_change(f.typing({kPeer, 0}, 10, "abcde", 0, 0), false, false);
  // A later change of the same block whose Lamport jumps (other peers moved on).
  f.store.insert_change(f.typing({kPeer, 5}, 30, "fg", 0, 1), false, false);
  EXPECT_FALSE(f.store.get_change_by_lamport_lte(kPeer, 9).has_value());
  // Lamport 20 falls in the gap. The search for "at or below" answers with the earlier change,
  // while the exact lookup after it finds no atom.
  EXPECT_EQ(f.store.get_change_by_lamport_lte(kPeer, 20)->change().id, (ID{kPeer, 0}));
  EXPECT_FALSE(f.store.idlp_to_id(IdLp{kPeer, 20}).has_value());
  EXPECT_EQ(f.store.idlp_to_id(IdLp{kPeer, 12}), (ID{kPeer, 2}));
  EXPECT_EQ(f.store.idlp_to_id(IdLp{kPeer, 31}), (ID{kPeer, 6}));
  // Above the signed 32-bit maximum, so a signed comparison would see a negative Lamport and miss
  // the change.
  EXPECT_EQ(f.store.get_change_by_lamport_lte(kPeer, 4'000'000'000u)->change().id, (ID{kPeer, 5}));
}

TEST(ChangeStoreLookup, FrontierBoundsAndTimestamps) {
  StoreFixture f;
  std::vector<Op> ops;
  ops.push_back(f.text_insert(0, "abc", 0));
  ops.push_back(f.map_set(3, "k", SorvValue::i64(1)));
  // The text covers counters 0 to 2 with Lamports 7 to 9, and the map set is counter 3 with
  // Lamport 10.
  f.store.insert_change(testing::make_change({kPeer, 0}, 7, Frontiers(), -50, std::move(ops)), false, false);
  f.store.insert_change(f.typing({kOther, 0}, 2, "z", 0, 40), false, false);

  EXPECT_EQ(f.store.last_op_lamport(ID{kPeer, 1}), 10u);  // the map set's Lamport, not the id's
  EXPECT_EQ(f.store.last_op_lamport(ID{kPeer, 4}), UINT32_MAX);
  // An empty frontier gives the widest bounds, UINT32_MAX above and 0 below. One unknown head, as
  // in `unknown` further down, has the same effect even when the other head is known.
  EXPECT_EQ(f.store.frontiers_max_last_op_lamport(Frontiers()), UINT32_MAX);
  EXPECT_EQ(f.store.frontiers_min_change_lamport(Frontiers()), 0u);
  const Frontiers both = Frontiers::from_ids({{kPeer, 3}, {kOther, 0}});
  EXPECT_EQ(f.store.frontiers_max_last_op_lamport(both), 10u);
  // The minimum uses the start of each change, min(7, 2) = 2, whereas the maximum uses the last
  // op, max(10, 2) = 10.
  EXPECT_EQ(f.store.frontiers_min_change_lamport(both), 2u);
  const Frontiers unknown = Frontiers::from_ids({{kPeer, 3}, {kOther, 9}});
  EXPECT_EQ(f.store.frontiers_max_last_op_lamport(unknown), UINT32_MAX);
  EXPECT_EQ(f.store.frontiers_min_change_lamport(unknown), 0u);

  EXPECT_EQ(f.store.latest_timestamp_of(Frontiers()), 0);
  EXPECT_EQ(f.store.latest_timestamp_of(Frontiers(ID{kPeer, 3})), 0);  // -50 never lowers below 0
  EXPECT_EQ(f.store.latest_timestamp_of(both), 40);
  // The two timestamp queries differ on an unknown head: this one tolerates it and still starts
  // from 0, the other one throws.
  EXPECT_EQ(f.store.latest_known_timestamp_of(unknown), 0);
  EXPECT_THROW(f.store.latest_timestamp_of(unknown), InternalFault);

  // One op can span several counters: 0 to 2 are all inside the text insertion, so counter 2 still
  // maps to op 0.
  const auto op = f.store.get_operation_by_id(ID{kPeer, 2});
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(op->op_index, 0u);
  EXPECT_EQ(f.store.get_operation_by_id(ID{kPeer, 3})->op_index, 1u);
  EXPECT_FALSE(f.store.get_operation_by_id(ID{kPeer, 4}).has_value());
}

TEST(ChangeStoreLookup, RangeLoadsIncludeTheBlockReachingIn) {
  StoreFixture f;
  ASSERT_TRUE(f.store.import_all(three_blocks(f)).has_value());
  f.store.load_blocks_in_range(IdBound::included(ID{kPeer, 50}), IdBound::excluded(ID{kPeer, 120}));
  std::vector<ID> loaded;
  for (const auto& b : f.store.mem_blocks()) loaded.push_back(b->first_id());
  // Block 0 starts before 50 but reaches into the range. Block 200 lies outside it and is here
  // because the import had already loaded it.
  EXPECT_EQ(loaded, (std::vector<ID>{{kPeer, 0}, {kPeer, 100}, {kPeer, 200}}));
  // Loaded by range, the blocks stay encoded until read.
  EXPECT_EQ(f.store.mem_blocks()[0]->content_kind(), ChangeBlock::ContentKind::Bytes);

  const auto refs = f.store.get_blocks_in_range(IdSpan{kPeer, {50, 120}});
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].change().id, (ID{kPeer, 0}));
  EXPECT_EQ(refs[1].change().id, (ID{kPeer, 100}));
  // An empty span returns early with no blocks, so the assertion tested next fires for a reversed
  // span and not for an equal start and end.
  EXPECT_TRUE(f.store.get_blocks_in_range(IdSpan{kPeer, {7, 7}}).empty());
  try {
    f.store.get_blocks_in_range(IdSpan{kPeer, {9, 7}});
    FAIL() << "no fault";
  } catch (const InternalFault& e) {
    EXPECT_STREQ(e.what(), "assertion failed: id_span.counter.start < id_span.counter.end");
  }
}

}  // namespace
}  // namespace velkor::docengine
