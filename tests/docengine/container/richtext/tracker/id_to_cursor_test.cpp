// The id-to-cursor map: fragment stores and their range update, records, merging,
// lookups, re-pointing and iteration.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "docengine/container/richtext/tracker/id_to_cursor.h"

namespace velkor::docengine {
namespace {

// These handles point into no tree. The tests that use them only compare handles for equality, so
// a fixed generation of 1 is enough.
LeafIndex leaf(std::uint32_t slot) { return LeafIndex{GenIndex{slot, 1}}; }
const LeafIndex A = leaf(1), B = leaf(2), C = leaf(3);

TEST(FragmentStore, ListUpdateCases) {
  struct Case {
    std::uint32_t a, b;
    LeafIndex cursor;
    std::vector<InsertFragment> want;
  };
  // Every case starts from A5 B5, ten ids long. The range 3..7 cuts both fragments and leaves A3
  // C4 B3; a range past the end and an empty range change nothing. With A as the new leaf for
  // 5..10 the result is A5 A5: a list does not join equal neighbours.
  const Case cases[] = {
      {3, 7, C, {{A, 3}, {C, 4}, {B, 3}}},
      {0, 10, C, {{C, 10}}},
      {10, 12, C, {{A, 5}, {B, 5}}},
      {5, 10, C, {{A, 5}, {C, 5}}},
      {0, 5, C, {{C, 5}, {B, 5}}},
      {5, 10, A, {{A, 5}, {A, 5}}},
      {4, 4, C, {{A, 5}, {B, 5}}},
  };
  for (const Case& c : cases) {
    FragmentStore s(InsertFragment{A, 5});
    s.push({B, 5});
    s.update(c.a, c.b, c.cursor);
    EXPECT_EQ(s.fragments(), c.want) << c.a << ".." << c.b;
    EXPECT_FALSE(s.is_tree());
  }
}

TEST(FragmentStore, AListAtTheThresholdBecomesATreeAtTheNextUpdate) {
  constexpr std::size_t kAt = FragmentStore::kTreeThreshold;
  // One fragment below the threshold must stay a list, and exactly at the threshold must convert.
  for (const std::size_t n : {kAt - 1, kAt}) {
    FragmentStore s;
    for (std::size_t i = 0; i < n; ++i) s.push({i < 2 ? A : leaf(static_cast<std::uint32_t>(10 + i)), 2});
    // The range is empty, so no id changes its leaf, yet the call still triggers the conversion.
    s.update(3, 3, C);
    EXPECT_EQ(s.is_tree(), n == kAt) << n;
    if (s.is_tree()) {
      EXPECT_EQ(s.tree()->leaf_arena().len(), kAt - 1);  // the two A fragments joined
      // Each fragment covers two ids, so leaf(12) holds 4..6 and leaf(13) holds 6..8. The update
      // keeps id 4 in leaf(12), takes over id 5 and replaces leaf(13) whole; leaf(14) still starts
      // at 8.
      s.update(5, 8, C);  // inside one fragment and across a boundary
      EXPECT_EQ(s.len(), 2 * kAt);
      EXPECT_EQ(s.leaf_at(4), leaf(12));
      EXPECT_EQ(s.leaf_at(5), C);
      EXPECT_EQ(s.leaf_at(7), C);
      EXPECT_EQ(s.leaf_at(8), leaf(14));
      EXPECT_EQ(s.leaf_at(3), A);
      // The last valid offset is 2 * kAt - 1, and the one after it gives no leaf.
      EXPECT_FALSE(s.leaf_at(static_cast<std::uint32_t>(2 * kAt)).has_value());
      const std::size_t leaves = s.tree()->leaf_arena().len();
      // The fragment 8..10 is swapped in place. The unchanged leaf count also means that it is not
      // joined with the C piece ending at 8.
      s.update(8, 10, C);  // on fragment boundaries: cuts nothing
      EXPECT_EQ(s.tree()->leaf_arena().len(), leaves);
      s.tree()->check_invariants();
    }
  }
}

TEST(FragmentStore, IterFragmentsClipsInBothForms) {
  FragmentStore list;
  // Pushing does not convert, so the list can grow past the threshold and still be read as a list.
  for (std::uint32_t i = 0; i < FragmentStore::kTreeThreshold + 8; ++i) list.push({leaf(100 + i), 3});
  FragmentStore tree = list.clone();
  // The copy is taken before this call, so both stores hold the same fragments and must report the
  // same pieces.
  tree.update(0, 0, A);  // converts
  ASSERT_TRUE(tree.is_tree());
  for (FragmentStore* s : {&list, &tree}) {
    std::vector<std::tuple<std::int64_t, std::int64_t, LeafIndex>> got;
    // The first argument is the id of offset 0, the next two bound the range. Fragment 2 covers
    // 1006..1009 and is clipped to start at 1007; fragment 4 covers 1012..1015 and is clipped to
    // end at 1013.
    s->iter_fragments(1000, 1007, 1013, [&](std::int64_t lo, std::int64_t hi, LeafIndex l) { got.emplace_back(lo, hi, l); });
    EXPECT_EQ(got, (std::vector<std::tuple<std::int64_t, std::int64_t, LeafIndex>>{
                       {1007, 1009, leaf(102)}, {1009, 1012, leaf(103)}, {1012, 1013, leaf(104)}}));
    got.clear();
    // A range that begins before the store is clipped to the store's first id, 1000.
    s->iter_fragments(1000, 990, 1002, [&](std::int64_t lo, std::int64_t hi, LeafIndex l) { got.emplace_back(lo, hi, l); });
    EXPECT_EQ(got, (std::vector<std::tuple<std::int64_t, std::int64_t, LeafIndex>>{{1000, 1002, leaf(100)}}));
  }
}

TEST(IdToCursor, InsertRecordsSplitAndMerge) {
  IdToCursor m;
  m.push(ID{1, 0}, IdCursor::insert(A, 600));
  // A long insert is stored in pieces of at most 256 ids: 256 + 256 + 88 = 600, with the third
  // piece starting at 512.
  ASSERT_EQ(m.fragments(1)->size(), 3u);
  EXPECT_EQ((*m.fragments(1))[0].cursor.rle_len(), 256u);
  EXPECT_EQ((*m.fragments(1))[1].cursor.rle_len(), 256u);
  EXPECT_EQ((*m.fragments(1))[2].cursor.rle_len(), 88u);
  EXPECT_EQ((*m.fragments(1))[2].first, 512);
  EXPECT_EQ(m.get_insert(ID{1, 599}), A);
  // The end of a run is exclusive. An id past it, or a peer with no records, gives an empty result
  // and no fault.
  EXPECT_FALSE(m.get_insert(ID{1, 600}).has_value());
  EXPECT_FALSE(m.get_insert(ID{9, 0}).has_value());

  IdToCursor t;
  t.push(ID{2, 0}, IdCursor::insert(A, 1));
  // A single atom that follows in counter and names the same leaf extends the last record; a
  // different leaf starts a new one.
  t.push(ID{2, 1}, IdCursor::insert(A, 1));
  EXPECT_EQ(t.fragments(2)->size(), 1u);
  t.push(ID{2, 2}, IdCursor::insert(B, 1));
  EXPECT_EQ(t.fragments(2)->size(), 2u);
  t.push(ID{2, 3}, IdCursor::insert(B, 2));  // two atoms never merge
  EXPECT_EQ(t.fragments(2)->size(), 3u);
  IdToCursor full;
  full.push(ID{3, 0}, IdCursor::insert(A, 254));
  full.push(ID{3, 254}, IdCursor::insert(A, 1));
  EXPECT_EQ(full.fragments(3)->back().cursor.rle_len(), 255u);
  // Merging stops at 255 ids: 254 + 1 still fits, while this atom would make 256 and opens a
  // second record.
  full.push(ID{3, 255}, IdCursor::insert(A, 1));
  EXPECT_EQ(full.fragments(3)->size(), 2u);
}

TEST(IdToCursor, ManyRecordsFoundInAnyOrder) {
  // Enough records to fill several storage chunks; lookups jump back and forth
  // (each search starts where the last one ended) and past both ends.
  IdToCursor m;
  constexpr Counter kRecords = 300;
  for (Counter i = 0; i < kRecords; ++i) {
    // Each record covers two ids and the next begins three later, so every third id belongs to
    // none and no two records can merge.
    m.push(ID{4, 10 + 3 * i}, IdCursor::insert(leaf(static_cast<std::uint32_t>(100 + i)), 2));
  }
  ASSERT_EQ(m.fragments(4)->size(), static_cast<std::size_t>(kRecords));
  EXPECT_EQ(m.fragments(4)->back().first, 10 + 3 * (kRecords - 1));
  for (const Counter i : {299, 0, 150, 64, 63, 65, 298, 1, 128, 127}) {
    EXPECT_EQ(m.get_insert(ID{4, 10 + 3 * i}), leaf(static_cast<std::uint32_t>(100 + i))) << i;
    EXPECT_EQ(m.get_insert(ID{4, 11 + 3 * i}), leaf(static_cast<std::uint32_t>(100 + i))) << i;
    EXPECT_FALSE(m.get_insert(ID{4, 12 + 3 * i}).has_value()) << i;  // the gap between records
  }
  EXPECT_FALSE(m.get_insert(ID{4, 9}).has_value());
  // The last record starts at 907 and covers 907 and 908, so 910 lies beyond it.
  EXPECT_FALSE(m.get_insert(ID{4, 10 + 3 * kRecords}).has_value());
  // The range runs from 11 up to 220. The first record, 10..12, is clipped to 11..12; record 69
  // starts at 217 and is the last one inside, since record 70 starts at 220.
  std::vector<IdCursorItem> items = m.iter(IdSpan{4, {11, 10 + 3 * 70}});
  ASSERT_EQ(items.size(), 70u);
  EXPECT_EQ(items.front().span, (IdSpan{4, {11, 12}}));
  EXPECT_EQ(items.back().leaf, leaf(169));
}

// A walk that loads the targets of its deletions ahead keeps their answers
// for the lookups that follow: lookups in another order, twice, or of ids
// outside the batch still find their own records.
TEST(IdToCursor, LookupsDuringALoadingWalkFindTheirOwnRecords) {
  IdToCursor m;
  constexpr Counter kRecords = 300;
  for (Counter i = 0; i < kRecords; ++i) {
    m.push(ID{5, 3 * i}, IdCursor::insert(leaf(static_cast<std::uint32_t>(1000 + i)), 2));
  }
  constexpr Counter kDeletions = 70;  // more than one batch
  // The targets jump about: 11, 48, 85 and so on. As 37 and 300 share no factor, the 70 targets
  // are all different.
  const auto target = [](Counter j) { return (j * 37 + 11) % kRecords; };
  for (Counter j = 0; j < kDeletions; ++j) {
    // Neighbouring deletions name ids far apart, so they do not merge and each keeps a record of
    // its own.
    m.push(ID{6, j}, IdCursorDelete{IdSpan{5, {3 * target(j), 3 * target(j) + 1}}});
  }
  ASSERT_EQ(m.fragments(6)->size(), static_cast<std::size_t>(kDeletions));
  const auto expect_found = [&](Counter record) {
    // The lookup asks for the second id of a record, while the deletion names the first. An answer
    // kept for a deletion must therefore hold for the record, not just for the exact id.
    EXPECT_EQ(m.get_insert(ID{5, 3 * record + 1}), leaf(static_cast<std::uint32_t>(1000 + record))) << record;
  };
  Counter j = 0;
  m.for_each_loading_targets(IdSpan{6, {0, kDeletions}}, [&](const IdCursorItem& item) {
    ASSERT_EQ(item.kind, IdCursorItem::Kind::Delete);
    EXPECT_EQ(item.span, (IdSpan{5, {3 * target(j), 3 * target(j) + 1}}));
    // This target belongs to the mirrored position in the walk, so it may not be loaded yet or may
    // be long past. After it come the current target, twice, and a record chosen without regard to
    // the deletions.
    expect_found(target(kDeletions - 1 - j));
    expect_found(target(j));
    expect_found(target(j));
    expect_found(j % kRecords);
    ++j;
  });
  // The count proves that the callback ran once for every deletion, so the checks inside were not
  // skipped.
  EXPECT_EQ(j, kDeletions);
}

TEST(IdToCursor, DeleteRecordsMergeOnlyInOneDirection) {
  struct Case {
    CounterSpan first, second;
    bool merged;
    CounterSpan want;
  };
  // A span whose end is below its start runs downwards with an exclusive end: 9..6 means 9, 8, 7.
  // A single atom has no direction of its own, so 9..6 can take 6..5 and become 9..5, while 5..8
  // and 8..6 run opposite ways and stay apart.
  const Case cases[] = {
      {{5, 8}, {8, 10}, true, {5, 10}},
      {{5, 6}, {6, 7}, true, {5, 7}},     // single atoms counting up
      {{5, 4}, {4, 3}, true, {5, 3}},     // single atoms counting down
      {{9, 6}, {6, 5}, true, {9, 5}},     // a single atom after a backward span
      {{5, 8}, {8, 6}, false, {}},        // forward then backward
      {{5, 8}, {9, 11}, false, {}},       // not adjacent
  };
  for (const Case& c : cases) {
    IdToCursor m;
    m.push(ID{1, 0}, IdCursorDelete{IdSpan{7, c.first}});
    // The second deletion starts at the counter right after the first one's last, so the
    // operations themselves are adjacent and only the deleted ids decide about the merge.
    m.push(ID{1, static_cast<Counter>(c.first.content_len())}, IdCursorDelete{IdSpan{7, c.second}});
    EXPECT_EQ(m.fragments(1)->size(), c.merged ? 1u : 2u) << c.first.debug_string();
    if (c.merged) {
      EXPECT_EQ(m.fragments(1)->front().cursor.get<IdCursorDelete>()->span.counter, c.want);
    }
  }
}

// Deletions and moves are stored packed: every bit of a peer, counters at
// both ends of their range and reversed spans come back as they went in.
TEST(IdToCursor, PackedRecordsKeepExtremeIds) {
  // The values set the high half, the low half, both halves or just the outermost bits, so losing
  // any part of a peer in packing would show.
  const PeerID peers[] = {kPeerIdMax, kPeerIdMax - 2, PeerID{1} << 63 | 1, PeerID{0xFFFFFFFF}, PeerID{1} << 32};
  const CounterSpan spans[] = {
      {INT32_MAX - 3, INT32_MAX}, {INT32_MAX, INT32_MAX - 5}, {INT32_MIN + 1, INT32_MIN + 4}, {2, -1}, {-3, -7}};
  const LeafIndex far{GenIndex{UINT32_MAX, UINT32_MAX}};
  // The start leaves room below the counter limit: the longest span has five ids, so the deletion
  // at kAt + 1 ends at INT32_MAX - 2.
  constexpr Counter kAt = INT32_MAX - 8;
  for (const PeerID peer : peers) {
    for (const CounterSpan& span : spans) {
      IdToCursor m;
      m.push(ID{peer, kAt}, IdCursorMove{ID{peer, INT32_MAX}, far});
      m.push(ID{peer, kAt + 1}, IdCursorDelete{IdSpan{peer, span}});
      const auto& list = *m.fragments(peer);
      ASSERT_EQ(list.size(), 2u);
      EXPECT_EQ(list[1].cursor.get<IdCursorDelete>()->span, (IdSpan{peer, span})) << peer;
      EXPECT_EQ(list[1].cursor.rle_len(), span.content_len());
      EXPECT_EQ(list[0].cursor.get<IdCursorMove>()->from, (ID{peer, INT32_MAX}));
      EXPECT_EQ(m.get_insert(ID{peer, kAt}), far);
      // Three ids are asked for. The move takes the first, which leaves the first two ids of the
      // deletion, counted in the span's own direction.
      const std::vector<IdCursorItem> items = m.iter(IdSpan{peer, {kAt, kAt + 3}});
      ASSERT_EQ(items.size(), 2u);
      EXPECT_EQ(items[0].from, (ID{peer, INT32_MAX}));
      EXPECT_EQ(items[0].leaf, far);
      EXPECT_EQ(items[1].span, (IdSpan{peer, span.slice(0, 2)})) << peer;
    }
  }
  // Peers equal in their low half only are different peers.
  IdToCursor m;
  m.push(ID{1, 0}, IdCursorDelete{IdSpan{PeerID{1} << 32 | 7, {5, 6}}});
  // The counters 5 and 6 would continue each other, so only the upper half of the peer keeps these
  // two records from merging.
  m.push(ID{1, 1}, IdCursorDelete{IdSpan{7, {6, 7}}});
  EXPECT_EQ(m.fragments(1)->size(), 2u);
  m.push(ID{1, 2}, IdCursorInsert{FragmentStore(InsertFragment{far, 1})});
  EXPECT_EQ(m.get_insert(ID{1, 2}), far);
}

// A record cut into two fragments, or into three on the heap, still grows by
// merges: its length is kept apart from its fragments.
TEST(IdToCursor, CutRecordsGrowByMerges) {
  for (const Counter cut_end : {9, 6}) {  // A3 B6, or A3 B3 A3
    IdToCursor m;
    m.push(ID{1, 0}, IdCursor::insert(A, 9));
    m.update_insert_span(IdSpan{1, {3, cut_end}}, B);
    // A pushed atom merges only if it names the leaf of the record's last fragment, and that leaf
    // depends on where the cut ended.
    const LeafIndex last = cut_end == 9 ? B : A;
    m.push(ID{1, 9}, IdCursor::insert(last, 1));
    m.push(ID{1, 10}, IdCursor::insert(last, 1));
    ASSERT_EQ(m.fragments(1)->size(), 1u) << cut_end;
    EXPECT_EQ(m.fragments(1)->back().cursor.rle_len(), 11u);
    EXPECT_EQ(m.get_insert(ID{1, 10}), last);
    EXPECT_FALSE(m.get_insert(ID{1, 11}).has_value());
    const FragmentStore& set = m.fragments(1)->front().cursor.get<IdCursorInsert>()->set;
    // Both new atoms went into the last fragment: 6 + 2 = 8 for A3 B6, and 3 + 2 = 5 for A3 B3 A3.
    EXPECT_EQ(set.list().back().len, cut_end == 9 ? 8u : 5u);
    EXPECT_EQ(set.len(), 11u);
  }
}

TEST(IdToCursor, MovesLookupsAndIteration) {
  IdToCursor m;
  m.push(ID{1, 0}, IdCursor::insert(A, 4));
  m.push(ID{1, 4}, IdCursorMove{ID{2, 7}, C});
  m.push(ID{1, 5}, IdCursorDelete{IdSpan{3, {20, 17}}});
  EXPECT_EQ(m.get_insert(ID{1, 4}), C);
  // The ids 2 and 3 come from the insert, 4 is the move, and 5 and 6 are the first two of the
  // deletion, which are the ids 20 and 19.
  const auto forward = m.iter(IdSpan{1, {2, 7}});
  // A reversed range names the same ids, 6 down to 2, and the items still come in ascending order
  // of operation.
  const auto backward = m.iter(IdSpan{1, {6, 1}});
  ASSERT_EQ(forward.size(), 3u);
  ASSERT_EQ(backward.size(), 3u);
  EXPECT_EQ(forward[0].span, (IdSpan{1, {2, 4}}));
  EXPECT_EQ(forward[0].leaf, A);
  EXPECT_EQ(forward[1].kind, IdCursorItem::Kind::Move);
  EXPECT_EQ(forward[1].op, (ID{1, 4}));
  EXPECT_EQ(forward[1].from, (ID{2, 7}));
  EXPECT_EQ(forward[2].kind, IdCursorItem::Kind::Delete);
  EXPECT_EQ(forward[2].span, (IdSpan{3, {20, 18}}));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(forward[i].span, backward[i].span);
  // Asking for the leaf of a deletion's id is a fault, unlike a gap, which gives an empty result.
  EXPECT_THROW(m.get_insert(ID{1, 5}), InternalFault);
}

TEST(IdToCursor, RepointingKeepsTheOuterParts) {
  IdToCursor m;
  m.push(ID{1, 0}, IdCursor::insert(A, 9));
  m.update_insert_span(IdSpan{1, {3, 6}}, B);  // A3 B3 A3
  // The new range covers all of B and one id of each A beside it, so the result is A2 C5 A2 with
  // no empty fragment left behind.
  m.update_insert_span(IdSpan{1, {2, 7}}, C);
  const auto& set = (*m.fragments(1))[0].cursor.get<IdCursorInsert>()->set;
  EXPECT_EQ(set.fragments(), (std::vector<InsertFragment>{{A, 2}, {C, 5}, {A, 2}}));
  // The record ends at 9, so a range that runs on to 12 is refused.
  EXPECT_THROW(m.update_insert_span(IdSpan{1, {5, 12}}, C), InternalFault);
  m.push(ID{1, 9}, IdCursorMove{ID{2, 0}, C});
  try {
    m.update_insert_span(IdSpan{1, {9, 10}}, C);
    FAIL();
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), "internal error: entered unreachable code: update_insert on Move");
  }
}

TEST(IdToCursor, UpdateInsertRebuildsFragmentsFromRopeLeaves) {
  CrdtRope rope;
  FugueSpan s;
  s.id = IdFull{1, 0, 0};
  s.real_id = ID{1, 0}.compact();
  s.content = RichtextChunk::text(0, 10);
  const LeafIndex whole = rope.push(s);
  IdToCursor m;
  m.push(ID{1, 0}, IdCursor::insert(whole, 10));
  // Cut the span into three leaves: [0,3) stays, [3,6) and [6,10) are new.
  auto& tree = rope.tree_mut();
  // The cut at 6 comes before the cut at 3, so both offsets count from the start of the original
  // leaf. That leaf keeps its handle and the left part each time.
  const LeafSplit first = tree.split_leaf_if_needed(BTreeCursor{whole, 6});
  const LeafSplit second = tree.split_leaf_if_needed(BTreeCursor{whole, 3});
  ASSERT_TRUE(first.new_leaf && second.new_leaf);
  // Only the new leaves are passed: the ids still in the old leaf already name it.
  const std::vector<LeafIndex> leaves{*second.new_leaf, *first.new_leaf};
  m.update_insert(tree, leaves);
  EXPECT_EQ(m.get_insert(ID{1, 2}), whole);
  EXPECT_EQ(m.get_insert(ID{1, 3}), *second.new_leaf);
  EXPECT_EQ(m.get_insert(ID{1, 9}), *first.new_leaf);
  const auto& set = (*m.fragments(1))[0].cursor.get<IdCursorInsert>()->set;
  EXPECT_EQ(set.list().size(), 3u);
}

// Rope leaves cut at random places, several per repoint: every id of one run
// must then name the leaf that holds it, whatever the order of the leaves.
TEST(IdToCursor, SeededRepointsOfManyLeavesMatchTheLeafOfEveryId) {
  constexpr Counter kLen = 200;
  for (const unsigned seed : {1u, 2u, 3u, 4u}) {
    std::mt19937 rng(seed);
    CrdtRope rope;
    FugueSpan s;
    s.id = IdFull{1, 0, 0};
    s.real_id = ID{1, 0}.compact();
    s.content = RichtextChunk::text(0, kLen);
    const LeafIndex whole = rope.push(s);
    IdToCursor m;
    m.push(ID{1, 0}, IdCursor::insert(whole, kLen));
    // A plain table of the leaf of every id, kept up to date beside the real map and used as the
    // expected answer.
    std::vector<LeafIndex> owner(kLen, whole);
    auto& tree = rope.tree_mut();
    for (int round = 0; round < 60; ++round) {
      std::vector<LeafIndex> fresh;
      const int cuts = 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < cuts; ++k) {
        // The place lies between 1 and 199, so a cut leaves at least one id on either side.
        const Counter at = 1 + static_cast<Counter>(rng() % (kLen - 1));
        if (owner[at] != owner[at - 1]) continue;  // already a leaf boundary
        const LeafIndex cut = owner[at];
        // Cuts need an offset inside the leaf, so the leaf's own first counter is taken off the
        // absolute place.
        const Counter first = tree.get_elem(cut)->id.counter;
        const LeafSplit split = tree.split_leaf_if_needed(BTreeCursor{cut, static_cast<std::size_t>(at - first)});
        ASSERT_TRUE(split.new_leaf.has_value());
        const FugueSpan& right = *tree.get_elem(*split.new_leaf);
        // Only the right half gets a new owner. The left half stays under the old handle, so its
        // table entries remain correct.
        for (Counter c = right.id.counter; c < right.id.counter + static_cast<Counter>(right.rle_len()); ++c) {
          owner[c] = *split.new_leaf;
        }
        fresh.push_back(*split.new_leaf);
      }
      std::shuffle(fresh.begin(), fresh.end(), rng);
      // A leaf made earlier in the round may have been cut again since. The update comes after all
      // cuts, so each leaf is read with its final extent.
      m.update_insert(tree, fresh);
      for (Counter c = 0; c < kLen; ++c) ASSERT_EQ(m.get_insert(ID{1, c}), owner[c]) << seed << " " << round << " " << c;
    }
    std::uint32_t covered = 0;
    // Lookups alone could miss an empty or surplus fragment, so the lengths are checked to be
    // positive and to add up to 200.
    for (const InsertFragment& f : (*m.fragments(1))[0].cursor.get<IdCursorInsert>()->set.fragments()) {
      EXPECT_GT(f.len, 0u);
      covered += f.len;
    }
    EXPECT_EQ(covered, static_cast<std::uint32_t>(kLen));
  }
}

}  // namespace
}  // namespace velkor::docengine
