// The tracker: replay in causal order, the skip rule, checkout, diffs, deletes and moves.
#include <gtest/gtest.h>

#include "docengine/container/richtext/tracker/tracker.h"
#include "platform/log/log.h"

namespace velkor::docengine {
namespace {

// Visible atoms in order as "peer:counter", the reserved peer left out.
std::string visible_text(const Tracker& t) {
  std::string out;
  BTreeIter it = t.rope().tree().iter();
  while (const FugueSpan* s = t.rope().tree().iter_next(it)) {
    // Retreated and deleted spans stay in the rope, so the activation test is what hides them. The
    // reserved peer owns the unknown filler span, which would otherwise print kUnknownLen atoms.
    if (!s->is_activated() || s->id.peer == kPeerIdMax) continue;
    // One span holds a run of consecutive counters: a span at 2:3 of length 2 prints as 2:3 2:4,
    // so the text does not depend on how the rope happens to split or merge runs.
    for (std::uint32_t k = 0; k < s->rle_len(); ++k) {
      if (!out.empty()) out += " ";
      out += std::to_string(s->id.peer) + ":" + std::to_string(s->id.counter + static_cast<Counter>(k));
    }
  }
  return out;
}

// Renders a diff as short words so that a whole diff compares as one string. "r3 i3@2" keeps three
// atoms and then inserts three from peer 2; "@?" marks an insert that carries no id.
std::string items(const std::vector<SeqDiffItem>& d) {
  std::string out;
  for (const SeqDiffItem& i : d) {
    if (!out.empty()) out += " ";
    switch (i.kind) {
      case SeqDiffItem::Kind::Retain: out += "r" + std::to_string(i.len); break;
      case SeqDiffItem::Kind::Delete: out += "d" + std::to_string(i.len); break;
      case SeqDiffItem::Kind::Insert:
        out += "i" + std::to_string(i.len) + (i.id ? "@" + std::to_string(i.id->peer) : std::string("@?"));
        break;
    }
  }
  return out;
}

// One peer typing `n` characters one op at a time at `pos`, from version `base`.
void type(Tracker& t, PeerID peer, std::uint32_t pos, std::uint32_t n, VersionVector base, Lamport lamport) {
  // Counters start at 0 for each call, so a second call for the same peer on one tracker would
  // reuse ids that are already applied.
  for (std::uint32_t i = 0; i < n; ++i) {
    // Each op is replayed at the version its author saw: the base plus the author's own earlier
    // ops. For i = 2 that is the base with this peer at 2, the exclusive end of counters 0 and 1.
    VersionVector v = base;
    if (i > 0) v.insert(peer, static_cast<Counter>(i));
    t.checkout(v, false);
    t.insert(IdFull{peer, lamport + i, static_cast<Counter>(i)}, pos + i, RichtextChunk::text(i, i + 1));
  }
}

TEST(Tracker, StartsWithOneUnknownSpan) {
  const Tracker t;
  // A fresh tracker stands for a document of unknown content: one leaf under the reserved peer
  // gives every position something to land in, while no op counts as applied.
  EXPECT_EQ(t.rope().visible_len(), Tracker::kUnknownLen);
  EXPECT_EQ(t.rope().tree().leaf_arena().len(), 1u);
  ASSERT_EQ(t.id_to_cursor().fragments(kPeerIdMax)->size(), 1u);
  EXPECT_EQ(t.id_to_cursor().fragments(kPeerIdMax)->front().cursor.rle_len(), Tracker::kUnknownLen);
  EXPECT_TRUE(t.applied_vv().empty());
}

TEST(Tracker, ConcurrentTypingRunsDoNotInterleave) {
  // The two passes swap which peer is replayed first. The lower peer's run must end up on the left
  // both times, whatever the replay order.
  for (const bool low_first : {true, false}) {
    Tracker t;
    const PeerID a = low_first ? 1 : 2;
    const PeerID b = low_first ? 2 : 1;
    type(t, a, 0, 3, {}, 0);
    type(t, b, 0, 3, {}, 0);
    // Typing for b checked out versions without a's ops, so at this point a's run is retreated.
    // Both must be checked out before the text can show both.
    t.checkout(VersionVector{{1, 3}, {2, 3}}, false);
    EXPECT_EQ(visible_text(t), "1:0 1:1 1:2 2:0 2:1 2:2") << low_first;
    EXPECT_EQ(items(t.diff(VersionVector{{1, 3}}, VersionVector{{1, 3}, {2, 3}})), "r3 i3@2");
    // Going to a version without peer 1 drops the three leading atoms. The three atoms of peer 2
    // that stay behind them give no trailing retain.
    EXPECT_EQ(items(t.diff(VersionVector{{1, 3}, {2, 3}}, VersionVector{{2, 3}})), "d3");
    EXPECT_TRUE(t.diff(VersionVector{{2, 3}}, VersionVector{{2, 3}}).empty());
    t.rope().tree().check_invariants();
  }
}

TEST(Tracker, ReplayedOpsChangeNothingButTheShownVersion) {
  Tracker t;
  t.insert(IdFull{1, 0, 0}, 0, RichtextChunk::text(0, 4));
  const std::string before = visible_text(t);
  // Checking out the empty version only hides the four atoms; they stay applied, which is what the
  // next insert runs into.
  t.checkout(VersionVector{}, false);
  t.insert(IdFull{1, 0, 0}, 0, RichtextChunk::text(0, 4));  // all applied before
  EXPECT_EQ(visible_text(t), before);
  // The skipped insert still moves the shown version forward, from nothing back to counter 4.
  EXPECT_EQ(t.current_vv().get(1), 4);
  // Half applied: only the second half is inserted, after the first.
  t.checkout(VersionVector{}, false);
  t.insert(IdFull{1, 0, 0}, 0, RichtextChunk::text(0, 6));
  EXPECT_EQ(visible_text(t), "1:0 1:1 1:2 1:3 1:4 1:5");
  // Of counters 0 to 5 the first four were known, so just 4 and 5 are new and the applied end goes
  // from 4 to 6.
  EXPECT_EQ(t.applied_vv().get(1), 6);
}

TEST(Tracker, DeletesReversedAndConcurrent) {
  Tracker t;
  t.insert(IdFull{1, 0, 0}, 0, RichtextChunk::text(0, 5));
  t.remove(IdFull{3, 5, 0}, ID{1, 1}, 1, 3, true);
  EXPECT_EQ(visible_text(t), "1:0 1:4");
  const auto& frags = *t.id_to_cursor().fragments(3);
  ASSERT_EQ(frags.size(), 1u);
  // A reversed delete is stored as a descending span with an exclusive end: 3 down to 0 covers
  // atoms 3, 2 and 1, in the order the three ops removed them.
  EXPECT_EQ(frags[0].cursor.get<IdCursorDelete>()->span, (IdSpan{1, {3, 0}}));

  Tracker c;
  c.insert(IdFull{1, 0, 0}, 0, RichtextChunk::text(0, 2));
  c.remove(IdFull{2, 2, 0}, ID{1, 0}, 0, 1, false);
  // Retreats peer 2's delete so that peer 3 deletes the same atom 1:0 without having seen it. That
  // makes the two deletes concurrent.
  c.checkout(VersionVector{{1, 2}}, false);
  c.remove(IdFull{3, 2, 0}, ID{1, 0}, 0, 1, false);
  // Atom 1:0 is hidden by two deletes, so undoing one of them must not bring it back. It shows
  // just in the version that has neither.
  for (const auto& [v, want] : std::vector<std::pair<VersionVector, std::string>>{
           {VersionVector{{1, 2}, {2, 1}}, "1:1"},
           {VersionVector{{1, 2}, {3, 1}}, "1:1"},
           {VersionVector{{1, 2}}, "1:0 1:1"},
           {VersionVector{{1, 2}, {2, 1}, {3, 1}}, "1:1"}}) {
    c.checkout(v, false);
    EXPECT_EQ(visible_text(c), want) << v.debug_string();
  }
  // A delete over atoms the shown version does not have yet.
  Tracker f;
  f.insert(IdFull{1, 0, 0}, 0, RichtextChunk::text(0, 3));
  // Only 1:0 shows here, since 1 is an exclusive end. Atoms 1:1 and 1:2 are retreated and have to
  // come back untouched by the delete.
  f.checkout(VersionVector{{1, 1}}, false);
  f.remove(IdFull{2, 1, 0}, ID{1, 0}, 0, 1, false);
  f.checkout(VersionVector{{1, 3}, {2, 1}}, false);
  EXPECT_EQ(visible_text(f), "1:1 1:2");
}

TEST(Tracker, CheckoutThereAndBackRestoresStatuses) {
  Tracker t;
  type(t, 1, 0, 4, {}, 0);
  // Peer 2 starts from a version with two of peer 1's four atoms, so its run is concurrent with
  // 1:2 and 1:3.
  type(t, 2, 2, 3, VersionVector{{1, 2}}, 10);
  t.checkout(VersionVector{{1, 4}, {2, 3}}, false);
  t.remove(IdFull{3, 20, 0}, ID{1, 1}, 1, 3, false);
  // Takes hidden spans too, one entry per span, so the later comparison also fails if a checkout
  // leaves spans cut differently or a delete count off by one.
  const auto statuses = [&] {
    std::vector<std::pair<IdFull, Status>> out;
    BTreeIter it = t.rope().tree().iter();
    while (const FugueSpan* s = t.rope().tree().iter_next(it)) out.emplace_back(s->id, s->status);
    return out;
  };
  const std::string shown = visible_text(t);
  const auto spans = statuses();
  const VersionVector all = t.current_vv();
  t.checkout(VersionVector{{1, 1}}, false);
  EXPECT_EQ(visible_text(t), "1:0");
  t.checkout(all, false);
  EXPECT_EQ(visible_text(t), shown);
  EXPECT_EQ(statuses(), spans);
  // Taking the same diff twice shows that the first call leaves nothing behind that changes the
  // second.
  EXPECT_EQ(items(t.diff(VersionVector{{1, 4}}, all)), items(t.diff(VersionVector{{1, 4}}, all)));
  t.rope().tree().check_invariants();
}

TEST(Tracker, MoveWithAndWithoutItsVersion) {
  Tracker t;
  t.insert(IdFull{1, 0, 0}, 0, RichtextChunk::text(0, 3));  // x y z
  {
    // The capture lives just for this block, so the move is the one call whose log records it can
    // hold.
    platform::log::ScopedCapture capture;
    t.move_item(IdFull{2, 3, 0}, ID{1, 0}, 0, 3);  // x to the end
    const auto records = capture.sink().records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "move_item");
    EXPECT_EQ(records[0].level, platform::log::Level::Info);
    ASSERT_EQ(records[0].fields.size(), 4u);
    EXPECT_EQ(records[0].fields[0].name, "op_id");
    EXPECT_EQ(records[0].fields[1].value, ID(1, 0).to_string());
    EXPECT_EQ(records[0].fields[3].value, "3");
  }
  // The moved atom now shows under the id of the move op, 2:0, and no longer under its own id 1:0.
  EXPECT_EQ(visible_text(t), "1:1 1:2 2:0");
  // Without the move the old slot counts again, so the atom is back in first place under 1:0. The
  // next checkout hides it once more.
  t.checkout(VersionVector{{1, 3}}, false);
  EXPECT_EQ(visible_text(t), "1:0 1:1 1:2");
  t.checkout(VersionVector{{1, 3}, {2, 1}}, false);
  EXPECT_EQ(visible_text(t), "1:1 1:2 2:0");
}

TEST(Tracker, PositionsPastTheVisibleLengthFaultAndChangeNothing) {
  Tracker t;
  t.insert(IdFull{1, 0, 0}, 0, RichtextChunk::text(0, 3));
  t.checkout(VersionVector{{1, 3}}, false);
  // The length includes the unknown span, so len + 1 lies past everything the rope holds, not just
  // past the three typed atoms.
  const std::uint32_t len = t.rope().visible_len();
  try {
    t.insert(IdFull{2, 0, 0}, len + 1, RichtextChunk::text(0, 1));
    FAIL();
  } catch (const InternalFault& f) {
    // The fault text names the refused op as counter@peer.
    EXPECT_NE(std::string(f.what()).find("0@2"), std::string::npos) << f.what();
  }
  // Starts on the last valid position but needs two atoms, so it runs one past the end.
  EXPECT_THROW(t.remove(IdFull{2, 0, 0}, ID{1, 0}, len - 1, 2, false), InternalFault);
  EXPECT_EQ(t.rope().visible_len(), len);
  // A refused op must not be recorded as applied, or a later replay of the same id would be
  // skipped.
  EXPECT_EQ(t.applied_vv().get(2), 0);
  EXPECT_EQ(visible_text(t), "1:0 1:1 1:2");
}

}  // namespace
}  // namespace velkor::docengine
