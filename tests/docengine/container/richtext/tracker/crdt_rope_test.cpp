// The tracker's chunk and span values and the Fugue insertion of its rope.
#include <gtest/gtest.h>

#include "docengine/container/richtext/tracker/crdt_rope.h"

namespace velkor::docengine {
namespace {

// The Lamport value is set equal to the counter, so two spans by one peer with consecutive
// counters also have consecutive Lamport values and can merge. The origins stay unset here; the
// rope fills them in when it inserts the span.
FugueSpan span_of(PeerID peer, Counter counter, std::uint32_t start, std::uint32_t len) {
  FugueSpan s;
  s.id = IdFull{peer, static_cast<Lamport>(counter), counter};
  s.real_id = ID{peer, counter}.compact();
  s.content = RichtextChunk::text(start, start + len);
  return s;
}

// The leaf holding an atom id, by a walk over every leaf.
LeafIndex find_leaf(const CrdtRopeTree& tree, ID id) {
  // The walk starts at the tree's last cursor and steps backwards, leaf by leaf. An empty tree
  // gives no cursor, so the loop is skipped and the lookup ends in the fault, as it does for an
  // unknown id.
  std::optional<ArenaIndex> node;
  if (const auto c = tree.last_cursor()) node = c->leaf.arena();
  while (node) {
    const LeafIndex leaf{node->unwrap_leaf()};
    if (tree.get_elem(leaf)->contains_id(id)) return leaf;
    node = tree.prev_same_level_node(*node);
  }
  throw InternalFault("no leaf holds " + id.to_string());
}

// Every atom in rope order as "peer:counter".
std::string order(const CrdtRope& rope) {
  // Hidden spans are listed too, because the status is not looked at. That lets the tests check
  // where deleted atoms sit, not just what is visible.
  std::string out;
  BTreeIter it = rope.tree().iter();
  while (const FugueSpan* s = rope.tree().iter_next(it)) {
    for (std::uint32_t k = 0; k < s->rle_len(); ++k) {
      if (!out.empty()) out += " ";
      out += std::to_string(s->id.peer) + ":" + std::to_string(s->id.counter + static_cast<Counter>(k));
    }
  }
  return out;
}

// The status goes to the whole leaf that holds the id, not to the one atom: with a two-atom span
// in the leaf, naming its first atom changes both.
void set_status(CrdtRope& rope, ID id, Status status) {
  const LeafIndex leaf = find_leaf(rope.tree(), id);
  rope.tree_mut().get_elem_mut(leaf)->status = status;
  // The write above goes straight to the element and leaves the cached lengths of the tree alone.
  // They have to be recomputed before the next insert, which finds its position by visible length.
  rope.tree_mut().recursive_update_cache(leaf.arena(), false, std::nullopt);
}

// The rope gets a callback that maps an atom id to its leaf. The callback holds the tree by
// reference, so it searches the rope as it stands at the moment of the call.
RopeInsert insert(CrdtRope& rope, std::uint32_t pos, FugueSpan span) {
  const CrdtRopeTree& tree = rope.tree();
  return rope.insert(pos, std::move(span), [&tree](ID id) { return find_leaf(tree, id); });
}

TEST(RichtextChunk, KindsSlicesMergesAndDebugText) {
  EXPECT_EQ(RichtextChunk::style_anchor(3, AnchorType::Start).debug_string(),
            "RichtextChunk { value: StyleAnchor { id: 3, anchor_type: Start } }");
  EXPECT_EQ(RichtextChunk::style_anchor(3, AnchorType::Start).start(), 0xFFFFFFFEu);
  EXPECT_EQ(RichtextChunk::style_anchor(4, AnchorType::End).debug_string(),
            "RichtextChunk { value: StyleAnchor { id: 4, anchor_type: End } }");
  EXPECT_EQ(RichtextChunk::text(2, 7).debug_string(), "RichtextChunk { value: Text(2..7) }");
  EXPECT_EQ(RichtextChunk::unknown(9).debug_string(), "RichtextChunk { value: Unknown(9) }");
  EXPECT_EQ(RichtextChunk::move_anchor().debug_string(), "RichtextChunk { value: MoveAnchor }");
  EXPECT_EQ(RichtextChunk::move_anchor().rle_len(), 1u);
  EXPECT_EQ(RichtextChunk::unknown(9).rle_len(), 9u);

  // Slice bounds are offsets from the start of the chunk: 2 + 1 = 3 and 2 + 3 = 5.
  EXPECT_EQ(RichtextChunk::text(2, 7).slice(1, 3), RichtextChunk::text(3, 5));
  // An unknown chunk has nothing but a length, so a slice keeps just the difference, 5 - 2 = 3.
  EXPECT_EQ(RichtextChunk::unknown(9).slice(2, 5), RichtextChunk::unknown(3));
  try {
    (void)RichtextChunk::text(2, 7).slice(1, 9);
    // The chunk has five units, so an end of 9 must fault before this line is reached.
    FAIL();
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), "range: 1..9, self: RichtextChunk { value: Text(2..7) }");
  }
  EXPECT_THROW((void)RichtextChunk::unknown(2).slice(0, 3), InternalFault);
  // An anchor is one indivisible unit: even the empty slice 0..0 faults, and the full 0..1 is
  // accepted.
  EXPECT_THROW((void)RichtextChunk::move_anchor().slice(0, 0), InternalFault);
  EXPECT_EQ(RichtextChunk::move_anchor().slice(0, 1), RichtextChunk::move_anchor());

  EXPECT_TRUE(RichtextChunk::can_merge(RichtextChunk::text(0, 3), RichtextChunk::text(3, 5)));
  // Text merges only when the ranges touch; here 3 is followed by 4, which leaves a gap.
  EXPECT_FALSE(RichtextChunk::can_merge(RichtextChunk::text(0, 3), RichtextChunk::text(4, 5)));
  EXPECT_TRUE(RichtextChunk::can_merge(RichtextChunk::unknown(3), RichtextChunk::unknown(1)));
  EXPECT_FALSE(RichtextChunk::can_merge(RichtextChunk::move_anchor(), RichtextChunk::move_anchor()));
  // Equal anchors stay apart as well, since a merged chunk of length one could not stand for two
  // of them.
  EXPECT_FALSE(RichtextChunk::can_merge(RichtextChunk::style_anchor(1, AnchorType::Start),
                                        RichtextChunk::style_anchor(1, AnchorType::Start)));
  RichtextChunk c = RichtextChunk::text(3, 5);
  // The left neighbour ends where this chunk starts, at 3, so the start moves back from 3 to 1.
  c.merge_left(RichtextChunk::text(1, 3));
  EXPECT_EQ(c, RichtextChunk::text(1, 5));
}

TEST(FugueSpan, SliceAndMergeRules) {
  FugueSpan s = span_of(7, 10, 100, 6);
  s.origin_left = ID{3, 4}.compact();
  s.origin_right = ID{5, 6}.compact();
  // Cutting three atoms off the front moves the counter and the Lamport value alike, from 10 to
  // 13, and the text start from 100 to 103.
  const FugueSpan tail = s.slice(3, 6);
  EXPECT_EQ(tail.id, (IdFull{7, 13, 13}));
  EXPECT_EQ(tail.real_id, (ID{7, 13}.compact()));
  // Inside a run, each atom has the one before it as its left origin. A tail starting at 7:13
  // therefore gets 7:12, while a slice from offset 0 keeps the origin of the span.
  EXPECT_EQ(tail.origin_left, (ID{7, 12}.compact()));
  EXPECT_EQ(tail.origin_right, s.origin_right);
  EXPECT_EQ(tail.content, RichtextChunk::text(103, 106));
  const FugueSpan head = s.slice(0, 3);
  EXPECT_EQ(head.origin_left, s.origin_left);
  EXPECT_TRUE(FugueSpan::can_merge(head, tail));

  // Each of the conditions broken on its own.
  const auto broken = [&](auto change) {
    // Each call changes a fresh copy of the tail, which merges with the head when untouched, so a
    // refusal can come only from the one field changed.
    FugueSpan t = tail;
    change(t);
    return FugueSpan::can_merge(head, t);
  };
  EXPECT_FALSE(broken([](FugueSpan& t) { t.id.peer = 8; }));
  EXPECT_FALSE(broken([](FugueSpan& t) { t.status.delete_times = 1; }));
  // A diff status holding the default value is not the same as no diff status.
  EXPECT_FALSE(broken([](FugueSpan& t) { t.diff_status = Status{}; }));
  // The head covers Lamport values 10 to 12, so the tail has to begin at 13; 14 breaks the run.
  EXPECT_FALSE(broken([](FugueSpan& t) { t.id.lamport += 1; }));
  EXPECT_FALSE(broken([](FugueSpan& t) { t.origin_left.reset(); }));
  EXPECT_FALSE(broken([](FugueSpan& t) { t.origin_right.reset(); }));
  EXPECT_FALSE(broken([](FugueSpan& t) { t.content = RichtextChunk::text(104, 107); }));
  EXPECT_FALSE(broken([](FugueSpan& t) { t.real_id.reset(); }));
  FugueSpan merged = head;
  merged.merge_right(tail);
  EXPECT_EQ(merged.content, s.content);
}

TEST(CrdtRope, EqualOriginsPutTheLowerPeerFirstInEitherOrder) {
  for (const bool low_first : {true, false}) {
    CrdtRope rope;
    insert(rope, 0, span_of(1, 0, 0, 2));  // "ab" by peer 1
    // Peers 2 and 3 insert between a and b without seeing each other.
    const PeerID first = low_first ? 2 : 3;
    const PeerID second = low_first ? 3 : 2;
    insert(rope, 1, span_of(first, 0, 10, 2));
    // Hiding the first insert makes position 1 fall between a and b again. The second insert then
    // gets the same two origins, 1:0 and 1:1, as if its peer had not seen the first.
    set_status(rope, ID{first, 0}, Status{true, 0});
    insert(rope, 1, span_of(second, 0, 20, 2));
    set_status(rope, ID{first, 0}, Status{false, 0});
    // With equal origins the peer number decides, so both rounds must give the same order.
    EXPECT_EQ(order(rope), "1:0 2:0 2:1 3:0 3:1 1:1") << low_first;
    rope.tree().check_invariants();
  }
}

TEST(CrdtRope, DeletedAndFutureSpansAsOrigins) {
  CrdtRope rope;
  insert(rope, 0, span_of(1, 0, 0, 1));  // A
  insert(rope, 1, span_of(2, 0, 1, 1));  // D
  insert(rope, 2, span_of(3, 0, 2, 1));  // B
  set_status(rope, ID{2, 0}, Status{false, 1});
  // Only A and B are visible, so position 1 lies between them, with the deleted D in the same gap.
  const RopeInsert at = insert(rope, 1, span_of(4, 0, 3, 1));
  EXPECT_EQ(order(rope), "1:0 4:0 2:0 3:0");
  const FugueSpan& x = *rope.tree().get_elem(at.leaf);
  EXPECT_EQ(x.origin_left, (ID{1, 0}.compact()));
  // A deleted atom still serves as right origin, so the new atom names D, not B, and lands in
  // front of D.
  EXPECT_EQ(x.origin_right, (ID{2, 0}.compact()));

  CrdtRope hidden;
  insert(hidden, 0, span_of(1, 0, 0, 1));
  insert(hidden, 1, span_of(2, 0, 1, 1));
  set_status(hidden, ID{1, 0}, Status{true, 0});
  set_status(hidden, ID{2, 0}, Status{false, 1});
  // Nothing is visible at this point, so 0 is the only valid position.
  const RopeInsert first = insert(hidden, 0, span_of(5, 0, 2, 1));
  const FugueSpan& y = *hidden.tree().get_elem(first.leaf);
  // The atom 1:0 stands before the new one in the rope but its status makes it unseen, so it is
  // passed over as left origin. The deleted 2:0 does count, as right origin.
  EXPECT_FALSE(y.origin_left.has_value());
  EXPECT_EQ(y.origin_right, (ID{2, 0}.compact()));
  EXPECT_EQ(order(hidden), "1:0 5:0 2:0");
  // One atom is visible by now, which makes 1 the last valid position.
  EXPECT_THROW(insert(hidden, 2, span_of(6, 0, 3, 1)), InternalFault);
}

TEST(CrdtRope, TypingRunIsOneSpan) {
  CrdtRope rope;
  insert(rope, 0, span_of(1, 0, 0, 3));
  // Each insert continues the last one in counter, Lamport value, text and position, so it is
  // merged into the same leaf instead of adding one.
  for (Counter i = 0; i < 20; ++i) insert(rope, 3 + static_cast<std::uint32_t>(i), span_of(2, i, 10 + static_cast<std::uint32_t>(i), 1));
  EXPECT_EQ(rope.tree().leaf_arena().len(), 2u);
  EXPECT_EQ(rope.visible_len(), 23u);
  insert(rope, 2, span_of(3, 0, 50, 1));  // cuts the first span
  // The leaves are now 1:0-1, 3:0, 1:2 and the typed run 2:0-19.
  EXPECT_EQ(rope.tree().leaf_arena().len(), 4u);
  EXPECT_EQ(rope.tree().root_cache(), (CrdtRopeCache{24, 0}));
}

TEST(CrdtRope, StatusBatchCutsOnlyWhereResultsDifferAndSurvivesStaleLeaf) {
  CrdtRope rope;
  insert(rope, 0, span_of(1, 0, 0, 6));
  const LeafIndex a = find_leaf(rope.tree(), ID{1, 0});
  // Atoms 1:1 and 1:2 hidden one by one, then 1:4: three pieces of equal result
  // stay one, so the cuts fall only where the status changes.
  const std::vector<RopeLeafUpdate> hide{{a, IdSpan{1, {1, 2}}, 0, true},
                                         {a, IdSpan{1, {2, 3}}, 0, true},
                                         {a, IdSpan{1, {4, 5}}, 0, true}};
  // Every update names the leaf as it was before the batch, although the batch itself cuts that
  // leaf. The updates must therefore be resolved together, not one after another against a changed
  // tree.
  rope.update_and_diff(hide, false);
  EXPECT_EQ(rope.tree().leaf_arena().len(), 5u);  // 1:0 | 1:1-2 | 1:3 | 1:4 | 1:5
  EXPECT_EQ(rope.visible_len(), 3u);
  rope.tree().check_invariants();

  // A handle to a removed leaf: the rest of the batch still lands whole before the fault.
  insert(rope, 3, span_of(2, 0, 10, 2));
  // The handle is taken while the leaf exists and goes stale with the removal below.
  const LeafIndex gone = find_leaf(rope.tree(), ID{2, 0});
  ASSERT_TRUE(rope.tree_mut().remove_leaf(gone).has_value());
  const LeafIndex first = find_leaf(rope.tree(), ID{1, 0});
  // After the earlier cuts the first leaf holds 1:0 alone, so this valid update needs no further
  // cut. The stale one comes second.
  const std::vector<RopeLeafUpdate> batch{{first, IdSpan{1, {0, 1}}, 0, true}, {gone, IdSpan{2, {0, 2}}, 0, true}};
  try {
    rope.update_and_diff(batch, false);
    ADD_FAILURE() << "expected a fault";
  } catch (const InternalFault& fault) {
    EXPECT_STREQ(fault.what(), "a status update names a removed rope leaf");
  }
  EXPECT_EQ(order(rope), "1:0 1:1 1:2 1:3 1:4 1:5");
  // Three atoms were visible before; hiding 1:0 leaves 1:3 and 1:5, which shows that the valid
  // update was applied and the cached lengths refreshed despite the fault.
  EXPECT_EQ(rope.visible_len(), 2u);
  rope.tree().check_invariants();
}

}  // namespace
}  // namespace velkor::docengine
