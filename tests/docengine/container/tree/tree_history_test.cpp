/*
 * Checks that tree edits made concurrently end in the same tree everywhere, and that diffs between
 * versions carry a state exactly from one to the other. A simulation lets replicas edit and
 * exchange ops at random, and after each step compares the state with a model that replays the
 * known ops from scratch. A local edit goes straight into the state and the history; an imported
 * batch goes into the history first, then through the diff calculator, and its result into the
 * state. The remaining tests drive the move index and the calculator directly with small hand-made
 * histories.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "docengine/container/tree/tree_diff_calc.h"
#include "docengine/container/tree/tree_op_history.h"
#include "platform/log/log.h"
#include "tree_fixture.h"
#include "tree_replay_model.h"

namespace velkor::docengine {
namespace {

using tree_test::create_op;
using tree_test::delete_op;
using tree_test::EventShadow;
using tree_test::expect_state_matches;
using tree_test::move_op;
using tree_test::nth;
using tree_test::replay_model;
using tree_test::SimOp;

const ContainerIdx kIdx = ContainerIdx::from_parts(ContainerType::kTree, 0);

// The effective flag starts out false; whether a move takes effect is settled when the index
// applies it. The arguments run Lamport before counter, the same order as in IdFull.
TreeMoveRecord record(std::shared_ptr<const TreeOp> op, PeerID peer, Lamport lamport, Counter counter) {
  return TreeMoveRecord{std::move(op), peer, lamport, counter, false};
}

// One editing replica: what it sees, its history and its calculator.
struct Replica {
  explicit Replica(PeerID p) : peer(p), state(kIdx, p), calc(kIdx) {}

  PeerID peer;
  // Counter of the next local op. After a local edit it equals this peer's entry in vv, because
  // version entries are exclusive ends.
  Counter next = 0;
  // Lamport for the next local op, kept one above every op this replica has made or received.
  Lamport lamport = 0;
  VersionVector vv;
  TreeState state;
  TreeOpHistory history;
  TreeDiffCalculator calc;
};

// The list all_ stands in for the network: each op is stored there once, and a replica's version
// vector tells which ones it has. An op is appended after everything its author had seen, so the
// list is in causal order. Random choices come from one seeded generator, so a failing seed can be
// run again.
class TreeSim {
 public:
  explicit TreeSim(std::uint32_t seed, int peers) : rng_(seed) {
    for (int i = 0; i < peers; ++i) replicas_.push_back(std::make_unique<Replica>(static_cast<PeerID>(i + 1)));
  }

  // A local edit the replica's handler would accept.
  void local_edit(Replica& r) {
    std::vector<TreeID> alive, all;
    for (const TreeNodeEntry& e : r.state.nodes_under(TreeParentId::root())) alive.push_back(e.id);
    for (const TreeNodeEntry& e : r.state.nodes_under(TreeParentId::deleted())) all.push_back(e.id);
    // Moves pick from live and deleted nodes alike, so a deleted node can be moved back to life.
    // Deletes pick from the live ones alone.
    all.insert(all.end(), alive.begin(), alive.end());
    const auto pick = [&](const std::vector<TreeID>& from) { return from[rng_() % from.size()]; };
    const auto some_parent = [&]() -> std::optional<TreeID> {
      // One roll in ten gives the deleted root and three give the top level, as does any other
      // roll while no node is alive. The remaining six pick a live node.
      const std::uint32_t roll = rng_() % 10;
      if (roll == 0) return kDeletedTreeRoot;
      if (roll < 4 || alive.empty()) return std::nullopt;
      return pick(alive);
    };
    const IdFull id{r.peer, r.lamport, r.next};
    // Six possible positions make siblings collide often, which leaves their order to Lamport and
    // peer.
    const FractionalIndex pos = nth(static_cast<std::uint8_t>(rng_() % 6));
    std::shared_ptr<const TreeOp> op;
    const std::uint32_t kind = rng_() % 10;
    // Four in ten are creates, four moves and two deletes. With no node at all, a create is the
    // one edit possible.
    if (all.empty() || kind < 4) {
      op = create_op(TreeID{r.peer, r.next}, some_parent(), pos);
    } else if (kind < 8) {
      const TreeID target = pick(all);
      const std::optional<TreeID> parent = some_parent();
      // A replica does not move a node into its own subtree, so cycles are left to arise from
      // merging concurrent moves. Leaving here, before a counter or Lamport is used, keeps the
      // version free of gaps.
      if (parent && *parent != kDeletedTreeRoot && r.state.is_ancestor_of(target, TreeParentId::node(*parent))) return;
      op = move_op(target, parent, pos);
    } else {
      if (alive.empty()) return;
      op = delete_op(pick(alive));
    }
    // ASSERT_TRUE only returns from this function; run() has to look for the fatal failure itself
    // before it goes on.
    ASSERT_TRUE(r.state.apply_local_op(*op, id));
    r.history.insert(id, op);
    // The increment comes first because the entry is an exclusive end: the op with counter 0 sets
    // it to 1.
    r.vv.insert(r.peer, ++r.next);
    r.lamport = id.lamport + 1;
    all_.push_back({id, op});
  }

  // Everything `from` knows that `to` lacks, imported as one batch.
  void deliver(const Replica& from, Replica& to) {
    std::vector<SimOp> batch;
    // Walking all_ in order keeps the batch causal, so a create comes before the moves that need
    // its node.
    for (const SimOp& op : all_) {
      if (version_includes(from.vv, op.id.peer, op.id.counter) && !version_includes(to.vv, op.id.peer, op.id.counter)) {
        batch.push_back(op);
      }
    }
    if (batch.empty()) return;
    // A copy taken before vv advances: the calculator needs the version the state still shows as
    // the start of the diff.
    const VersionVector start = to.vv;
    to.calc.start_tracking(DiffMode::ImportGreaterUpdates);
    for (const SimOp& op : batch) {
      // The whole batch must be in the history before calculate_diff is asked for a target version
      // that includes it.
      to.history.insert(op.id, op.op);
      to.vv.insert(op.id.peer, std::max(to.vv.get(op.id.peer), op.id.counter + 1));
      to.lamport = std::max(to.lamport, op.id.lamport + 1);
      to.calc.apply_change(*op.op, op.id);
    }
    // Built from the state before the import. It then follows the emitted events alone, so an
    // event that is missing or wrong leaves it different from the state.
    EventShadow shadow(to.state);
    const TreeDiffCalculator::Result r = to.calc.calculate_diff(to.history, start, to.vv);
    // The mode comes from the result, not from start_tracking, since the calculator may answer a
    // greater-updates import with a checkout diff.
    shadow.apply(to.state.apply_diff_and_convert(r.delta.diff, r.mode), "import");
    shadow.expect_matches(to.state, "import");
  }

  void run(int steps) {
    for (int step = 0; step < steps; ++step) {
      Replica& r = *replicas_[rng_() % replicas_.size()];
      if (rng_() % 3 == 0) {
        // The source may be the same replica; nothing is missing then, and deliver returns on an
        // empty batch.
        deliver(*replicas_[rng_() % replicas_.size()], r);
      } else {
        local_edit(r);
      }
      if (::testing::Test::HasFatalFailure()) return;
      // The model is rebuilt from the op list each time, so an error in the incremental path
      // cannot hide in it.
      expect_state_matches(r.state, replay_model(all_, r.vv), "step " + std::to_string(step));
      // Versions that a replica really held contain the causes of each of their ops, which makes
      // them fit as checkout targets later.
      versions_.push_back(r.vv);
    }
  }

  std::vector<std::unique_ptr<Replica>>& replicas() { return replicas_; }
  const std::vector<SimOp>& all() const { return all_; }
  const std::vector<VersionVector>& versions() const { return versions_; }
  std::mt19937& rng() { return rng_; }

 private:
  std::mt19937 rng_;
  std::vector<std::unique_ptr<Replica>> replicas_;
  std::vector<SimOp> all_;
  std::vector<VersionVector> versions_;
};

TEST(TreeHistory, ConcurrentEditsConvergeInEveryDeliveryOrder) {
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    TreeSim sim(seed, 3);
    sim.run(160);
    ASSERT_FALSE(::testing::Test::HasFailure()) << "seed " << seed;
    // Full exchange in a random order of pairs until all have everything.
    auto& rs = sim.replicas();
    // The first round already levels the three replicas: 0 gives its ops to 1 and 2, 1 passes both
    // sets on, then 2 completes 0 and 1. The later rounds must find nothing to send.
    for (int round = 0; round < 3; ++round) {
      for (std::size_t i = 0; i < rs.size(); ++i) {
        for (std::size_t j = 0; j < rs.size(); ++j) {
          if (i != j) sim.deliver(*rs[(i + round) % rs.size()], *rs[j]);
        }
      }
    }
    const auto model = replay_model(sim.all(), rs[0]->vv);
    for (const auto& r : rs) {
      EXPECT_EQ(r->vv, rs[0]->vv);
      expect_state_matches(r->state, model, "seed " + std::to_string(seed));
      // Compares the exported values too, not just the structure that the model checks.
      EXPECT_EQ(r->state.get_value(), rs[0]->state.get_value());
    }
  }
}

TEST(TreeHistory, CheckoutDiffTakesAnyVersionToAnyOther) {
  for (std::uint32_t seed = 21; seed <= 26; ++seed) {
    TreeSim sim(seed, 3);
    sim.run(120);
    ASSERT_FALSE(::testing::Test::HasFailure());
    TreeOpHistory history;
    for (const SimOp& op : sim.all()) history.insert(op.id, op.op);
    TreeState state(kIdx, 9);
    // One shadow follows all 60 jumps, so an event error in an early jump still shows in later
    // ones.
    EventShadow shadow(state);
    VersionVector at;
    std::vector<VersionVector> targets = sim.versions();
    // The empty version is a target as well, so some jumps have to undo every creation.
    targets.push_back(VersionVector{});
    for (int jump = 0; jump < 60; ++jump) {
      const VersionVector& to = targets[sim.rng()() % targets.size()];
      // The start version must be the one the state shows now, so it is moved on at the end of
      // each jump, after the diff has been applied.
      const TreeDelta delta = tree_checkout_diff(history, at, to);
      const std::string where = "seed " + std::to_string(seed) + " jump " + std::to_string(jump);
      shadow.apply(state.apply_diff_and_convert(delta.diff, DiffMode::Checkout), where);
      expect_state_matches(state, replay_model(sim.all(), to), where);
      shadow.expect_matches(state, where);
      ASSERT_FALSE(::testing::Test::HasFailure()) << where;
      at = to;
    }
  }
}

// Peer 1 moves A under B at Lamport 10; peer 2, concurrently, B under A at
// Lamport 11. The second is cyclic in Lamport order: every replica ends
// with A under B, also the one that made the Lamport-later move first.
TEST(TreeHistory, LamportLaterCyclicMoveLosesEverywhere) {
  const TreeID a{0, 0}, b{0, 1};
  const std::vector<SimOp> base{{{0, 0, 0}, create_op(a, std::nullopt, nth(1))},
                                {{0, 1, 1}, create_op(b, std::nullopt, nth(2))}};
  const SimOp a_under_b{{1, 10, 0}, move_op(a, b, nth(1))};
  const SimOp b_under_a{{2, 11, 0}, move_op(b, a, nth(1))};
  std::vector<SimOp> all = base;
  all.push_back(a_under_b);
  all.push_back(b_under_a);
  const VersionVector base_vv{{0, 2}};
  const VersionVector full{{0, 2}, {1, 1}, {2, 1}};

  // Each pass plays one side: it applies its own move first and then imports the other one.
  for (const bool peer_two : {false, true}) {
    TreeOpHistory history;
    TreeState state(kIdx, peer_two ? 2 : 1);
    for (const SimOp& op : base) {
      history.insert(op.id, op.op);
      ASSERT_TRUE(state.apply_local_op(*op.op, op.id));
    }
    const SimOp& own = peer_two ? b_under_a : a_under_b;
    const SimOp& theirs = peer_two ? a_under_b : b_under_a;
    history.insert(own.id, own.op);
    ASSERT_TRUE(state.apply_local_op(*own.op, own.id));
    VersionVector from = base_vv;
    // The start version is the base plus the replica's own move, {0: 2, 2: 1} for peer two,
    // because the state already shows that move.
    from.insert(own.id.peer, 1);
    history.insert(theirs.id, theirs.op);
    TreeDiffCalculator calc(kIdx);
    calc.start_tracking(DiffMode::ImportGreaterUpdates);
    calc.apply_change(*theirs.op, theirs.id);
    const auto r = calc.calculate_diff(history, from, full);
    // Peer one receives Lamport 11, above all it has, so the op can simply be added on top. Peer
    // two holds 11 and receives 10, which belongs before its own move; that move has to be undone
    // and judged again, hence the checkout mode.
    EXPECT_EQ(r.mode, peer_two ? DiffMode::Checkout : DiffMode::ImportGreaterUpdates);
    state.apply_diff(r.delta.diff, r.mode);
    // For peer two this reverses what its user saw: B under A took effect locally and is now
    // cyclic, because A went under B first in Lamport order.
    EXPECT_EQ(state.node(a)->parent, TreeParentId::node(b)) << "peer two: " << peer_two;
    EXPECT_EQ(state.node(b)->parent, TreeParentId::root());
    expect_state_matches(state, replay_model(all, full), "cyclic pair");
  }
}

TEST(TreeMoveIndex, NonEffectiveMovesAndParents) {
  TreeMoveIndex index;
  const TreeID a{1, 0}, b{1, 1};
  EXPECT_TRUE(index.apply_move(record(create_op(a, std::nullopt, nth(1)), 1, 0, 0)));
  EXPECT_TRUE(index.apply_move(record(create_op(b, a, nth(1)), 1, 1, 1)));
  // Under itself and under its own child: recorded, not effective.
  EXPECT_FALSE(index.apply_move(record(move_op(a, a, nth(2)), 1, 2, 2)));
  // B is a child of A, so putting A under B would close a loop.
  EXPECT_FALSE(index.apply_move(record(move_op(a, b, nth(2)), 1, 3, 3)));
  EXPECT_EQ(index.parent_of(a).parent, TreeParentId::root());
  EXPECT_EQ(index.parent_of(a).id, (IdFull{1, 0, 0}));
  // The two moves without effect still count towards the version: counters 0 to 3 are recorded, so
  // the end is 4.
  EXPECT_EQ(index.version(), (VersionVector{{1, 4}}));
  // The reserved deleted-root id and a delete both put a node under Deleted.
  EXPECT_TRUE(index.apply_move(record(move_op(a, kDeletedTreeRoot, nth(3)), 2, 4, 0)));
  EXPECT_EQ(index.parent_of(a).parent, TreeParentId::deleted());
  // B was never deleted itself; the answer comes from its chain of parents, B to A to Deleted.
  // Moving A back to the root therefore frees B as well.
  EXPECT_TRUE(index.is_parent_deleted(TreeParentId::node(b)));
  EXPECT_TRUE(index.apply_move(record(move_op(a, std::nullopt, nth(3)), 2, 5, 1)));
  EXPECT_FALSE(index.is_parent_deleted(TreeParentId::node(b)));
  EXPECT_TRUE(index.apply_move(record(delete_op(a), 2, 6, 2)));
  EXPECT_EQ(index.parent_of(a).parent, TreeParentId::deleted());
  // A delete carries no position, so none can be reported for the node.
  EXPECT_EQ(index.parent_of(a).position, std::nullopt);
  // A node with records but none effective does not exist.
  const TreeID c{3, 0}, d{3, 1};
  EXPECT_TRUE(index.apply_move(record(create_op(c, std::nullopt, nth(1)), 3, 7, 0)));
  EXPECT_TRUE(index.apply_move(record(create_op(d, c, nth(1)), 3, 8, 1)));
  // D sits under C, so this move is cyclic and stays without effect. Retreating C's creation next
  // leaves it as C's sole record.
  EXPECT_FALSE(index.apply_move(record(move_op(c, d, nth(1)), 3, 9, 2)));
  index.retreat_move(record(create_op(c, std::nullopt, nth(1)), 3, 7, 0));
  const TreeParentOf none = index.parent_of(c);
  EXPECT_EQ(none.parent, TreeParentId::unexist());
  // With no effective move there is no op to name, so a placeholder id under the reserved peer
  // stands in.
  EXPECT_EQ(none.id, (IdFull{kPeerIdMax, 0, 0}));
  EXPECT_EQ(index.last_effective_move(c), nullptr);
  EXPECT_EQ(index.last_effective_move(kDeletedTreeRoot), nullptr);
  // Retreating restores the entry to the record's counter.
  const TreeMoveRecord removed = index.retreat_move(record(delete_op(a), 2, 6, 2));
  // The record passed in says false, yet the returned one says true: the index hands back its
  // stored record with the flag set when it was applied.
  EXPECT_TRUE(removed.effective);
  EXPECT_EQ(index.version().get(2), 2);
  // With the delete gone the latest effective move counts again, the one at Lamport 5 that put A
  // back under the root.
  EXPECT_EQ(index.parent_of(a).parent, TreeParentId::root());
}

TEST(TreeMoveIndex, ChildrenListPositionlessFirstThenPositionLamportPeer) {
  TreeMoveIndex index;
  const TreeID p{1, 0}, x{1, 1}, y{2, 1}, z{3, 1};
  index.apply_move(record(create_op(p, std::nullopt, nth(0)), 1, 0, 0));
  index.apply_move(record(create_op(x, p, nth(5)), 1, 4, 1));
  index.apply_move(record(create_op(y, p, nth(5)), 2, 3, 1));
  // Z has the smallest Lamport but the largest position and must come last, which shows that
  // Lamport only breaks ties between equal positions.
  index.apply_move(record(create_op(z, p, nth(9)), 3, 1, 1));
  TreeParentToChildrenCache cache;
  // The index reads the candidate children from this cache, so the test fills it by hand. A parent
  // without an entry, like X below, has no children.
  cache[TreeParentId::node(p)] = {x, y, z};
  const std::vector<TreeChildOf> kids = index.children_of(TreeParentId::node(p), cache);
  ASSERT_EQ(kids.size(), 3u);
  EXPECT_EQ(kids[0].id, y);  // equal positions: Lamport 3 before 4
  EXPECT_EQ(kids[1].id, x);
  EXPECT_EQ(kids[2].id, z);
  EXPECT_TRUE(index.children_of(TreeParentId::node(x), cache).empty());
}

TEST(TreeMoveIndex, CheckoutEdgeCases) {
  TreeOpHistory history;
  const TreeID a{1, 0};
  history.insert({1, 0, 0}, create_op(a, std::nullopt, nth(1)));
  history.insert({1, 1, 1}, move_op(a, std::nullopt, nth(2)));
  platform::log::ScopedCapture capture;
  auto index = history.index().lock();
  // Same version (an explicit zero entry is the empty version): nothing changes.
  index->checkout(history, VersionVector{{1, 0}});
  EXPECT_EQ(index->node_count(), 0u);
  // The zero entry is not stored, so the version stays truly empty.
  EXPECT_EQ(index->version().size(), 0u);
  index->checkout(history, VersionVector{{1, 2}});
  EXPECT_EQ(index->parent_of(a).position, nth(2));
  // Back to nothing: every record goes and nothing is applied.
  index->checkout(history, VersionVector{});
  EXPECT_EQ(index->parent_of(a).parent, TreeParentId::unexist());
  // The node keeps its entry with an empty list of moves. A null result here would mean something
  // else: no entry at all.
  ASSERT_NE(index->moves_of(a), nullptr);
  EXPECT_TRUE(index->moves_of(a)->empty());
  const auto records = capture.sink().records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].message, "checkout");
  ASSERT_EQ(records[0].fields.size(), 1u);
  // The first record already belongs to the checkout to {1: 2}, so the checkout to an equal
  // version before it logged nothing.
  EXPECT_EQ(records[0].fields[0].value, "checkout current VersionVector({}) to VersionVector({1: 2})");
}

TEST(TreeDiffCalc, CheckoutItemsForDeletionCreationAndDeletedMoves) {
  TreeOpHistory history;
  const TreeID a{1, 0}, b{1, 1}, c{1, 2};
  history.insert({1, 0, 0}, create_op(a, std::nullopt, nth(1)));
  history.insert({1, 1, 1}, create_op(b, a, nth(1)));
  history.insert({1, 2, 2}, delete_op(a));
  history.insert({1, 3, 3}, create_op(c, kDeletedTreeRoot, nth(1)));
  history.insert({1, 4, 4}, move_op(c, a, nth(2)));
  // Entries are exclusive ends: {1: 2} has A and its child B, {1: 3} adds the delete of A, and {1:
  // 5} adds C, created in the deleted area and then moved under A.
  const VersionVector created{{1, 2}}, deleted{{1, 3}}, in_deleted{{1, 5}};

  // Deleting and checking out back: the node and its subtree are created again, parents first.
  (void)tree_checkout_diff(history, VersionVector{}, deleted);
  TreeDelta d = tree_checkout_diff(history, deleted, created);
  // One op is undone, yet two items come out, because deleting A took B away with it and the
  // receiver has to build both again.
  ASSERT_EQ(d.diff.size(), 2u) << d.debug_string();
  EXPECT_EQ(d.diff[0], (TreeDeltaItem{a, TreeDeltaAction::create(TreeParentId::root(), nth(1)), {1, 0, 0}}));
  EXPECT_EQ(d.diff[1], (TreeDeltaItem{b, TreeDeltaAction::create(TreeParentId::node(a), nth(1)), {1, 1, 1}}));
  // Before the creation: UnCreate, newest first, with the placeholder id.
  d = tree_checkout_diff(history, created, VersionVector{});
  ASSERT_EQ(d.diff.size(), 2u) << d.debug_string();
  // B goes before A so that no child outlives its parent, the reverse of the order used for
  // creating them.
  EXPECT_EQ(d.diff[0], (TreeDeltaItem{b, TreeDeltaAction::uncreate(), {kPeerIdMax, 0, 0}}));
  EXPECT_EQ(d.diff[1].target, a);
  // Creating under the deleted root and moving within the deleted area: MoveInDelete.
  d = tree_checkout_diff(history, deleted, in_deleted);
  ASSERT_EQ(d.diff.size(), 2u) << d.debug_string();
  EXPECT_EQ(d.diff[0].action, TreeDeltaAction::move_in_delete(TreeParentId::deleted(), nth(1)));
  // A is deleted itself, so moving C below it keeps C in the deleted area.
  EXPECT_EQ(d.diff[1].action, TreeDeltaAction::move_in_delete(TreeParentId::node(a), nth(2)));
  // Equal versions: no items.
  EXPECT_TRUE(tree_checkout_diff(history, in_deleted, in_deleted).diff.empty());
}

TEST(TreeDiffCalc, FedItemsInLinearAndGreaterUpdatesModes) {
  TreeOpHistory history;
  const TreeID a{1, 0};
  TreeDiffCalculator calc(kIdx);
  calc.start_tracking(DiffMode::Linear);
  EXPECT_EQ(calc.mode_word(), TreeDiffCalculator::ModeWord::Linear);
  calc.apply_change(*move_op(a, kDeletedTreeRoot, nth(1)), {1, 5, 5});
  calc.apply_change(*delete_op(a), {1, 6, 6});
  // The history is empty, so these items can only come from the two ops fed above; linear mode
  // turns each one into an item without looking anything up.
  auto r = calc.calculate_diff(history, VersionVector{}, VersionVector{{1, 7}});
  EXPECT_EQ(r.mode, DiffMode::Linear);
  ASSERT_EQ(r.delta.diff.size(), 2u);
  // A move to the deleted root stays a move and keeps its position, whereas the delete after it
  // becomes a removal without one.
  EXPECT_EQ(r.delta.diff[0].action, TreeDeltaAction::move(TreeParentId::deleted(), nth(1)));
  EXPECT_EQ(r.delta.diff[1].action, TreeDeltaAction::remove(TreeParentId::deleted(), std::nullopt));

  calc.start_tracking(DiffMode::ImportGreaterUpdates);
  calc.apply_change(*create_op(TreeID{3, 0}, std::nullopt, nth(1)), {3, 4, 0});
  // Fed after peer 3's op with the same Lamport 4, but it must come out first: the result is
  // sorted, not kept in the order of arrival.
  calc.apply_change(*create_op(TreeID{2, 0}, std::nullopt, nth(1)), {2, 4, 0});
  r = calc.calculate_diff(history, VersionVector{}, VersionVector{{2, 1}, {3, 1}});
  EXPECT_EQ(r.mode, DiffMode::ImportGreaterUpdates);
  // Two items and not four: nothing from the earlier linear run is carried over into the new
  // tracking.
  ASSERT_EQ(r.delta.diff.size(), 2u);
  EXPECT_EQ(r.delta.diff[0].target, (TreeID{2, 0}));  // equal Lamport: by peer

  calc.start_tracking(DiffMode::Import);
  // In this mode the diff is worked out from the history between the two versions, so fed ops are
  // not collected.
  EXPECT_EQ(calc.mode_word(), TreeDiffCalculator::ModeWord::History);
  calc.apply_change(*delete_op(a), {1, 6, 6});  // dropped
  EXPECT_TRUE(calc.calculate_diff(history, VersionVector{}, VersionVector{}).delta.diff.empty());
}

}  // namespace
}  // namespace velkor::docengine
