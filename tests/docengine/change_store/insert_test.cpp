/*
 * Covers what a change store does with an incoming change: cut it into parts, merge it into the
 * last change, append it to the block, or open a new block. The outcome is read from the blocks in
 * memory, through their counter ranges, change counts and estimated sizes, which are held against
 * a budget of 4096. Further cases cover copies of blocks kept from before a change, a gap in
 * counters, blocks built from a header alone, and a budget for root container names.
 */
#include <gtest/gtest.h>

#include "docengine/encoding/block_header.h"
#include "platform/base/internal_fault.h"
#include "store_fixture.h"

namespace velkor::docengine {
namespace {

using testing::kPeer;
using testing::StoreFixture;

// The parts of a block that a split or merge decision affects. Equality lets whole lists be
// compared at once, and PrintTo makes a mismatch readable.
struct BlockShape {
  ID first;
  std::size_t changes;
  std::size_t estimate;
  friend bool operator==(const BlockShape&, const BlockShape&) = default;
  friend void PrintTo(const BlockShape& b, std::ostream* os) {
    *os << b.first.to_string() << " changes " << b.changes << " estimate " << b.estimate;
  }
};

std::vector<BlockShape> shapes(const ChangeStore& store) {
  std::vector<BlockShape> out;
  for (const auto& b : store.mem_blocks()) out.push_back({b->first_id(), b->changes().size(), b->estimated_size()});
  return out;
}

TEST(ChangeStoreInsert, SplitsLargeChanges) {
  {
    StoreFixture f;
    // 2,000 map sets (3 bytes each) after a One dependency: the first part
    // takes ops while 3 < 4096 - running, the rest opens a second block.
    Change change = f.map_sets({kPeer, 10}, 50, 2000);
    // The second argument allows splitting and the third marks the change as local.
    f.store.insert_change(std::move(change), true, true);
    // A change counts 4 before its ops. After 1,362 ops the total is 4090 and 3 < 6 admits one
    // more; at 4093 the test 3 < 3 fails. The remaining 637 ops start at counter 10 + 1363 = 1373.
    ASSERT_EQ(shapes(f.store),
              (std::vector<BlockShape>{{{kPeer, 10}, 1, 4 + 1363 * 3}, {{kPeer, 1373}, 1, 4 + 637 * 3}}));
    const auto blocks = f.store.mem_blocks();
    const Change& second = blocks[1]->changes()[0];
    EXPECT_EQ(second.lamport, 50u + 1363);
    // The second part depends on the last counter of the first, which keeps the two in order once
    // they are separate changes.
    EXPECT_EQ(second.deps, Frontiers(ID{kPeer, 1372}));
    EXPECT_EQ(blocks[0]->changes()[0].ops.size(), 1363u);
    EXPECT_EQ(second.ops.size(), 637u);
  }
  {
    StoreFixture f;
    // 10,000 characters: parts of 4,092, 4,092 and 1,816 that merge back.
    f.store.insert_change(f.typing({kPeer, 0}, 0, std::string(10000, 'x'), 0), true, true);
    // A part that continues the last op is merged without adding to the estimate, so it stays at
    // the first part's 4 + 4092 although the block now holds 10,000 characters.
    ASSERT_EQ(shapes(f.store), (std::vector<BlockShape>{{{kPeer, 0}, 1, 4096}}));
    const Change& only = f.store.mem_blocks()[0]->changes()[0];
    EXPECT_EQ(only.ops.size(), 1u);
    EXPECT_EQ(only.atom_len(), 10000u);
    EXPECT_EQ(f.store.mem_blocks()[0]->counter_range(), (CounterSpan{0, 10000}));
    EXPECT_EQ(f.store.mem_blocks()[0]->lamport_end(), 10000u);
  }
  {
    StoreFixture f;
    // The same without splitting is one oversized block.
    f.store.insert_change(f.typing({kPeer, 0}, 0, std::string(10000, 'x'), 0), false, true);
    EXPECT_EQ(shapes(f.store), (std::vector<BlockShape>{{{kPeer, 0}, 1, 10004}}));
  }
  {
    StoreFixture f;
    // A list insert in a list container counts 4 bytes an element: parts of
    // 1,023 elements, which merge back as continuing inserts.
    std::vector<SorvValue> values(3000, SorvValue::i64(1));
    Change change = testing::make_change({kPeer, 0}, 0, Frontiers(), 0, {f.list_insert(0, f.list, values, 0)});
    f.store.insert_change(std::move(change), true, true);
    // (4096 - 4) / 4 gives 1,023 elements for a part. As with text, the estimate stays that of the
    // first part.
    ASSERT_EQ(shapes(f.store), (std::vector<BlockShape>{{{kPeer, 0}, 1, 4 + 1023 * 4}}));
    EXPECT_EQ(f.store.mem_blocks()[0]->changes()[0].ops.size(), 1u);
  }
}

TEST(ChangeStoreInsert, ChoosesMergeAppendOrNewBlock) {
  struct Case {
    const char* name;
    std::size_t second_bytes;
    bool from_local;
    std::int64_t interval;
    std::int64_t second_timestamp;
    std::uint32_t second_pos;  // 2000 continues the first insertion
    std::vector<std::size_t> changes_per_block;
  };
  // Each change adds 4 to its text, so 2004 + 2092 is exactly 4096 and one byte more opens a
  // block. In those two rows the later timestamp with interval 0 rules out merging. The imported
  // rows show that the interval helps only local changes: a difference of 5 within 1000 still
  // appends.
  const std::vector<Case> cases = {
      {"exactly 4096 appends", 2088, false, 0, 1, 0, {2}},
      {"4097 opens a block", 2089, false, 0, 1, 0, {1, 1}},
      {"imported, same time, merges", 10, false, 0, 0, 2000, {1}},
      {"imported, later, appends", 10, false, 1000, 5, 2000, {2}},
      {"local within the interval merges", 10, true, 1000, 500, 2000, {1}},
      {"local past the interval appends", 10, true, 1000, 1500, 2000, {2}},
      {"over budget, not continuing, new block", 3000, false, 0, 0, 0, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    f.merge_interval->store(c.interval);
    f.store.insert_change(f.typing({kPeer, 0}, 0, std::string(2000, 'a'), 0), false, true);
    f.store.insert_change(f.typing({kPeer, 2000}, 2000, std::string(c.second_bytes, 'b'), c.second_pos,
                                   c.second_timestamp),
                          false, c.from_local);
    std::vector<std::size_t> got;
    for (const auto& b : f.store.mem_blocks()) got.push_back(b->changes().size());
    EXPECT_EQ(got, c.changes_per_block);
    const auto last = f.store.mem_blocks().back();
    // Whichever way was chosen, the last block has to end where the second change ends.
    EXPECT_EQ(last->counter_range().end, static_cast<Counter>(2000 + c.second_bytes));
    EXPECT_EQ(last->lamport_end(), 2000 + c.second_bytes);
    EXPECT_FALSE(last->flushed());
  }
}

TEST(ChangeStoreInsert, MergedContinuingOpDoesNotGrowTheEstimate) {
  StoreFixture f;
  f.store.insert_change(f.typing({kPeer, 0}, 0, std::string(4092, 'a'), 0), false, true);
  // The block is already at 4092 + 4 = 4096, but a continuing insertion is merged all the same, so
  // a full block does not force a new one here.
  f.store.insert_change(f.typing({kPeer, 4092}, 4092, "bc", 4092), false, true);
  ASSERT_EQ(f.store.mem_blocks().size(), 1u);
  EXPECT_EQ(f.store.mem_blocks()[0]->estimated_size(), 4096u);
  EXPECT_EQ(f.store.mem_blocks()[0]->changes()[0].ops.size(), 1u);
}

TEST(ChangeStoreInsert, RecordsPreimagesOnce) {
  StoreFixture f;
  f.store.insert_change(f.typing({kPeer, 0}, 0, "abc", 0, 0), false, false);
  BlockPreimages pre;
  // The block starts at counter 0, below 2, so its state from before the next insertion is kept.
  // The rising timestamps make "d" and "e" separate changes.
  pre.vv.insert(kPeer, 2);
  f.store.insert_change(f.typing({kPeer, 3}, 3, "d", 0, 1), false, false, &pre);
  // The block is already recorded under its first ID. Recording it again would replace the earlier
  // state with one that contains "d".
  f.store.insert_change(f.typing({kPeer, 4}, 4, "e", 0, 2), false, false, &pre);
  ASSERT_EQ(pre.blocks.size(), 1u);
  const auto& before = pre.blocks.at(ID{kPeer, 0});
  EXPECT_EQ(before->changes().size(), 1u);
  EXPECT_EQ(before->counter_range(), (CounterSpan{0, 3}));
  EXPECT_EQ(f.store.mem_blocks()[0]->changes().size(), 3u);

  // A block starting at or after the version is not recorded.
  StoreFixture g;
  g.store.insert_change(g.typing({kPeer, 0}, 0, "abc", 0, 0), false, false);
  BlockPreimages later;
  later.vv.insert(kPeer, 0);
  g.store.insert_change(g.typing({kPeer, 3}, 3, "d", 0, 1), false, false, &later);
  EXPECT_TRUE(later.blocks.empty());
}

TEST(ChangeStoreInsert, RefusesAGapInCounters) {
  StoreFixture f;
  f.store.insert_change(f.typing({kPeer, 0}, 0, "abc", 0), false, true);
  try {
    // The stored block ends at counter 3, so a change starting at 5 would leave 3 and 4 without an
    // owner.
    f.store.insert_change(f.typing({kPeer, 5}, 5, "x", 0), false, true);
    FAIL() << "no fault";
  } catch (const InternalFault& e) {
    EXPECT_STREQ(e.what(), "counter should be continuous");
  }
}

TEST(ChangeStoreInsert, SplitChangePartContinuesWhereThePartEnds) {
  StoreFixture f;
  Change part = f.typing({kPeer, 7}, 17, "abc", 0, 99);
  part.commit_msg = std::make_shared<const std::string>("m");
  std::uint64_t flushed = 5;
  std::size_t running = 1000;
  // The part covers counters 7 to 9 and lamports 17 to 19, so the rest starts at 10 and 20 and
  // depends on 9. Both numbers are updated in place: flushed grows by the 3 atoms stored, and
  // running starts over at the 4 a change counts before its ops.
  const Change next = f.store.split_change_part(part, flushed, running, nullptr);
  EXPECT_EQ(next.id, (ID{kPeer, 10}));
  EXPECT_EQ(next.lamport, 20u);
  EXPECT_EQ(next.deps, Frontiers(ID{kPeer, 9}));
  EXPECT_EQ(next.timestamp, 99);
  // This compares pointers, so both changes share one message object.
  EXPECT_EQ(next.commit_msg, part.commit_msg);
  EXPECT_TRUE(next.ops.empty());
  EXPECT_EQ(flushed, 8u);
  EXPECT_EQ(running, 4u);
  ASSERT_EQ(f.store.mem_blocks().size(), 1u);

  // An empty part comes back unchanged and nothing is stored.
  Change empty = next;
  const Change same = f.store.split_change_part(empty, flushed, running, nullptr);
  EXPECT_EQ(same.id, next.id);
  EXPECT_EQ(flushed, 8u);
  EXPECT_EQ(f.store.mem_blocks().size(), 1u);
}

TEST(ChangeStoreInsert, OversizedOpOfAnotherKindGetsAPartOfItsOwn) {
  StoreFixture f;
  BlockValue big;
  big.kind = ValueTypeCode::Opaque;
  // At 6004 the op is over the budget by itself, and with a single counter it cannot be cut. The
  // part before it is closed and the op after it starts another, which gives three blocks.
  big.payload = BlockValue::Opaque{40, Bytes(3000, 0x5A)};  // estimate 6004
  std::vector<Op> ops;
  ops.push_back(f.map_set(0, "a", SorvValue::i64(1)));
  ops.push_back(Op{1, f.unknown, OpContent(UnknownOp(7, big))});
  ops.push_back(f.map_set(2, "b", SorvValue::i64(2)));
  f.store.insert_change(testing::make_change({kPeer, 0}, 0, Frontiers(), 0, std::move(ops)), true, true);
  std::vector<CounterSpan> ranges;
  for (const auto& b : f.store.mem_blocks()) ranges.push_back(b->counter_range());
  EXPECT_EQ(ranges, (std::vector<CounterSpan>{{0, 1}, {1, 2}, {2, 3}}));
}

TEST(ChangeBlockFromBytes, RefusesHeadersWithoutRanges) {
  struct Case {
    std::vector<Counter> counters;
    std::vector<Lamport> lamports;
    const char* error;
  };
  // Counters are boundaries: {5, 9} is one change covering 5 to 8, while {5} encloses nothing. The
  // lamport end adds the last change's length, so UINT32_MAX - 4 plus 4 just fits and UINT32_MAX -
  // 2 plus 4 overflows.
  const std::vector<Case> cases = {
      {{5}, {1}, "Decode error: (Decode block error: missing counters)"},
      {{5, 9}, {}, "Decode error: (Decode block error: missing lamports)"},
      {{5, 9}, {UINT32_MAX - 2}, "Decode error: (Decode block error: lamport overflow)"},
      {{5, 9}, {UINT32_MAX - 4}, nullptr},
  };
  for (const Case& c : cases) {
    BlockHeader header;
    header.peer = kPeer;
    header.counter_start = c.counters.front();
    header.counters = c.counters;
    header.lamports = c.lamports;
    // The three bytes are no real block and are not decoded here. The ranges come from the header,
    // and the estimate is simply the byte count, 3.
    auto block = ChangeBlock::from_header(std::make_shared<const ChangeBlockBytes>(Bytes{1, 2, 3}), header);
    if (c.error == nullptr) {
      ASSERT_TRUE(block.has_value()) << block.error().display();
      EXPECT_EQ(block->lamport_end(), UINT32_MAX);
      EXPECT_EQ(block->counter_range(), (CounterSpan{5, 9}));
      EXPECT_TRUE(block->flushed());
      EXPECT_EQ(block->estimated_size(), 3u);
      EXPECT_EQ(block->content_kind(), ChangeBlock::ContentKind::Bytes);
    } else {
      ASSERT_FALSE(block.has_value());
      EXPECT_EQ(block.error().display(), c.error);
    }
  }
}

TEST(ChangeStoreInsert, RootNameBudgetGivesUpWithoutBlocking) {
  StoreFixture f;
  EXPECT_EQ(f.store.root_name_state(), RootNameBudget::State::Unchecked);
  RootNameTracking tracking;
  // Leaves room for 10 bytes: "map" takes 3, and the 20-byte name that follows no longer fits in
  // the remaining 7.
  tracking.total_bytes = RootNameTracking::kMaxTotalBytes - 10;
  f.store.start_root_name_tracking(tracking);
  f.store.insert_change(f.map_sets({kPeer, 0}, 0, 1), false, true);  // "map": 3 bytes, admitted
  EXPECT_EQ(f.store.root_name_state(), RootNameBudget::State::Tracking);
  const ContainerIdx big = f.reg(ContainerID::root(std::string(20, 'n'), ContainerType::kMap));
  Change change = testing::make_change({kPeer, 1}, 1, Frontiers(ID{kPeer, 0}), 0,
                                       {Op{1, big, MapSet{InternalString("k"), SorvValue::i64(1)}}});
  f.store.insert_change(std::move(change), false, true);
  EXPECT_EQ(f.store.root_name_state(), RootNameBudget::State::Exceeded);
  // Running out of name budget ends the tracking only; the change itself is stored.
  EXPECT_TRUE(f.store.get_change(ID{kPeer, 1}).has_value());

  // An index the arena does not know gives up as well.
  StoreFixture g;
  g.store.start_root_name_tracking({});
  Change unknown = testing::make_change({kPeer, 0}, 0, Frontiers(), 0,
                                        {Op{0, ContainerIdx::from_parts(ContainerType::kMap, 4000),
                                            MapSet{InternalString("k"), SorvValue::i64(1)}}});
  g.store.insert_change(std::move(unknown), false, true);
  EXPECT_EQ(g.store.root_name_state(), RootNameBudget::State::Exceeded);
}

}  // namespace
}  // namespace velkor::docengine
