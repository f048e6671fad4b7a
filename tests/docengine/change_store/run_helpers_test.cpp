// Trimming changes against versions, Lamport search inside a block, change
// summaries and persistent version vectors.
#include <gtest/gtest.h>

#include "docengine/change_store/persistent_version_vector.h"
#include "docengine/oplog/change_meta.h"
#include "docengine/oplog/change_trim.h"
#include "store_fixture.h"

namespace velkor::docengine {
namespace {

using testing::kOther;
using testing::kPeer;
using testing::StoreFixture;

// A flat record of a trimming result, which lets functions with different return styles be checked
// against one table.
struct Trimmed {
  bool kept;
  ID id;
  Lamport lamport;
  std::uint64_t len;
  Frontiers deps;
  friend bool operator==(const Trimmed&, const Trimmed&) = default;
  friend void PrintTo(const Trimmed& t, std::ostream* os) {
    *os << (t.kept ? "kept " : "dropped ") << t.id.to_string() << " L" << t.lamport << " len " << t.len << " "
        << t.deps.debug_string();
  }
};

Trimmed describe(const std::optional<Change>& c) {
  // A dropped change always gets the same zeroed fields, so two dropped results compare equal.
  if (!c) return {false, {}, 0, 0, {}};
  return {true, c->id, c->lamport, c->atom_len(), c->deps};
}

// The same rule is exposed as a function returning an optional, as one that edits a list entry in
// place and returns whether it stays, and as one that appends to an output list. All three must
// agree on every case.
TEST(ChangeTrim, ThreeShapesOneRule) {
  StoreFixture f;
  // Counters 10..15, Lamport 20, depending on another peer.
  const Change change = f.typing({kPeer, 10}, 20, "abcde", 0);
  // Without ops the change spans no atoms, so its start is also its end. It is kept when exactly
  // that counter is known, and dropped once the peer is known beyond it.
  Change empty = change;
  empty.ops.clear();
  struct Case {
    const char* name;
    Change change;
    std::optional<Counter> known;  // none: the peer is absent
    Trimmed expected;
  };
  const Frontiers deps = change.deps;
  // Trimming moves counter and Lamport by the same amount. With 11 known, one atom goes: the
  // change starts at counter 11 with Lamport 21 and length 4, and depends on counter 10, the last
  // atom cut off. An untouched change keeps its original dependencies.
  const std::vector<Case> cases = {
      {"absent peer", change, std::nullopt, {true, {kPeer, 10}, 20, 5, deps}},
      {"known up to its start", change, 10, {true, {kPeer, 10}, 20, 5, deps}},
      {"known to its end", change, 15, {false, {}, 0, 0, {}}},
      {"known past its end", change, 40, {false, {}, 0, 0, {}}},
      {"one atom known", change, 11, {true, {kPeer, 11}, 21, 4, Frontiers(ID{kPeer, 10})}},
      {"all but one known", change, 14, {true, {kPeer, 14}, 24, 1, Frontiers(ID{kPeer, 13})}},
      {"no ops, start below", empty, 11, {false, {}, 0, 0, {}}},
      {"no ops, start at", empty, 10, {true, {kPeer, 10}, 20, 0, deps}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The entry for another peer, higher than any counter used here, must not influence the
    // result.
    VersionVector vv{{kOther, 99}};
    if (c.known) vv.insert(kPeer, *c.known);
    EXPECT_EQ(describe(trim_known_prefix(vv, c.change)), c.expected);

    std::vector<Change> list = {c.change};
    // Takes the known counter itself and not the vector, so an absent peer arrives here as 0.
    const bool stays = trim_known_prefix_for_updates(vv.get(kPeer), list, 0);
    EXPECT_EQ(describe(stays ? std::optional<Change>(list[0]) : std::nullopt), c.expected);

    std::vector<Change> out;
    push_unknown_part(vv, out, c.change);
    EXPECT_EQ(describe(out.empty() ? std::nullopt : std::optional<Change>(out[0])), c.expected);
    EXPECT_LE(out.size(), 1u);
  }
}

TEST(ChangeTrim, BackwardDeleteCountsItsAtoms) {
  // The sign of the length gives the direction; the atom count is its magnitude.
  const Op del{0, ContainerIdx(), InnerListOp(InnerListOp::Delete{{kPeer, 9}, {4, -5}})};
  EXPECT_EQ(del.atom_len(), 5u);
}

TEST(ChangeBlockSearch, FindsChangesByLamport) {
  StoreFixture f;
  f.store.insert_change(f.typing({kPeer, 0}, 10, "abc", 0, 0), false, false);
  f.store.insert_change(f.typing({kPeer, 3}, 50, "de", 0, 1), false, false);
  f.store.insert_change(f.typing({kPeer, 5}, 52, "f", 9, 2), false, false);
  const auto block = f.store.mem_blocks()[0];
  // The indices expected below rely on the three changes staying separate in one block.
  ASSERT_EQ(block->changes().size(), 3u);
  // The changes hold Lamports 10 to 12, 50 to 51, and 52. A value in the gap, such as 30, belongs
  // to the change before it, and one below 10 has no answer.
  const std::vector<std::pair<Lamport, std::optional<std::size_t>>> cases = {
      {0, std::nullopt}, {9, std::nullopt}, {10, 0}, {30, 0}, {50, 1}, {51, 1}, {52, 2}, {UINT32_MAX, 2}};
  for (const auto& [lamport, index] : cases) EXPECT_EQ(block->find_change_by_lamport(lamport), index) << lamport;

  // On a miss the index is where the counter would go: 0 before the first change, 3 after the
  // last.
  const std::vector<std::pair<Counter, ChangeIndex>> by_counter = {
      {-1, {0, false}}, {0, {0, true}}, {2, {0, true}}, {3, {1, true}}, {5, {2, true}}, {6, {3, false}}};
  for (const auto& [counter, at] : by_counter) {
    const ChangeIndex got = block->change_index_by_counter(counter);
    EXPECT_EQ(got.index, at.index) << counter;
    EXPECT_EQ(got.found, at.found) << counter;
  }
}

TEST(ChangeMeta, SummarisesAChange) {
  StoreFixture f;
  // Counter, Lamport and timestamp all differ, so a summary that mixed up two fields would fail.
  Change change = f.typing({kPeer, 4}, 9, "xyz", 0, -7);
  change.commit_msg = std::make_shared<const std::string>("note");
  const ChangeMeta meta = ChangeMeta::from_change(change);
  EXPECT_EQ(meta.id, change.id);
  EXPECT_EQ(meta.lamport, 9u);
  EXPECT_EQ(meta.timestamp, -7);
  EXPECT_EQ(meta.message, change.commit_msg);  // shared, not copied
  EXPECT_EQ(meta.deps, change.deps);
  EXPECT_EQ(meta.len, 3u);
}

TEST(PersistentVersionVector, CopiesShareUntilWritten) {
  const VersionVector vv{{1, 5}, {2, 0}, {3, -1}};
  const PersistentVersionVector p = PersistentVersionVector::from_vv(vv);
  EXPECT_EQ(p.size(), 3u);  // zero and negative counters kept
  EXPECT_EQ(p.get(2), 0);
  EXPECT_EQ(p.to_vv().debug_string(), vv.debug_string());
  // Writing to the copy must leave `p` as it was, both for the replaced key 1 and for the added
  // key 4.
  PersistentVersionVector copy = p;
  copy.insert(1, 9);
  copy.insert(4, 1);
  EXPECT_EQ(p.get(1), 5);
  EXPECT_FALSE(p.get(4).has_value());
  EXPECT_EQ(copy.get(1), 9);
  EXPECT_FALSE(p == copy);
  EXPECT_TRUE(PersistentVersionVector().empty());
  EXPECT_TRUE(PersistentVersionVector::from_vv(VersionVector()).empty());

  SorvMutex<VersionVector> cell(vv);
  // The copy outlives the lock and is independent of the guarded value: key 7 still reads as 0 in
  // the cell after being inserted here.
  VersionVector taken = copy_locked(cell);
  taken.insert(7, 7);
  EXPECT_EQ(cell.lock()->get(7), 0);
  EXPECT_EQ(taken.get(1), 5);
}

TEST(ChangeStoreCount, CountsParsedAndEncodedBlocks) {
  StoreFixture f;
  f.store.insert_change(f.typing({kPeer, 0}, 0, "ab", 0, 0), false, false);
  f.store.insert_change(f.typing({kPeer, 2}, 2, "cd", 0, 5), false, false);
  // Two map sets but a single change, so the total is 2 + 1 = 3.
  f.store.insert_change(f.map_sets({kOther, 0}, 0, 2), false, false);
  EXPECT_EQ(f.store.change_num(), 3u);
  // Flushing encodes the blocks, so the next count must come from the encoded form and still match
  // the one taken from the parsed changes.
  f.store.flush_all(VersionVector{{kPeer, 4}, {kOther, 2}}, Frontiers::from_ids({{kPeer, 3}, {kOther, 1}}));
  EXPECT_EQ(f.store.change_num(), 3u);  // from the encoded headers
  EXPECT_EQ(f.store.mem_blocks()[0]->bytes()->change_count(), 1u);
}

}  // namespace
}  // namespace velkor::docengine
