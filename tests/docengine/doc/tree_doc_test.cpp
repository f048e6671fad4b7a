// Tree containers inside documents: raw tree ops (no tree handler exists)
// committed, exchanged in any order, and the values every replica ends with.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "docengine/arena/shared_arena.h"
#include "docengine/doc/export_blob.h"
#include "docengine/doc/scripted_random.h"
#include "docengine/doc/sorv_doc.h"
#include "docengine/doc/transaction.h"
#include "docengine/state/doc_state.h"
#include "docengine/container/tree/tree_replay_model.h"
#include "raw_tree_ops.h"

namespace velkor::docengine {
namespace {

using testing::ScriptedRandom;

using testing::apply_tree_op;
using testing::tree_position;

// A document with one attached root tree and a fixed peer. The members depend on one another in
// declaration order: `doc` uses the address of `random`, and `tree_idx` comes from attaching the
// tree to `doc`.
struct TreeReplica {
  explicit TreeReplica(PeerID peer)
      : random({peer}), doc(DocServices{&random, nullptr}), tree_idx(testing::attach_tree_root(doc)) {}

  std::expected<void, SorvError> apply(TreeOp op) { return apply_tree_op(doc, tree_idx, std::move(op)); }
  TreeID create(std::optional<TreeID> parent, std::uint8_t pos) {
    return testing::create_tree_node(doc, tree_idx, parent, pos);
  }
  template <typename F>
  auto with_tree(F&& f) const {
    return testing::with_tree_state(doc, tree_idx, std::forward<F>(f));
  }
  // A failed export is recorded as a test failure and yields empty bytes, so value_or avoids
  // reading a missing blob.
  Bytes updates_since(const VersionVector& from) const {
    auto blob = doc.export_blob(ExportMode{ExportMode::Updates{from}});
    EXPECT_TRUE(blob.has_value());
    return blob.value_or(Bytes{});
  }
  // Pulls from the other replica only what this one's op log lacks. A failed ASSERT ends this call
  // but not the calling test.
  void receive(const TreeReplica& from) {
    const auto outcome = doc.import(from.updates_since(doc.oplog_vv()));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  }

  ScriptedRandom random;
  SorvDoc doc;
  ContainerIdx tree_idx;
};

// The two creates take Lamports 0 and 1, so both concurrent moves get 2 and the lower peer, 0x20,
// is ordered first. Its move puts a under b; the other would then close a cycle and has no effect,
// so b stays at the root.
TEST(TreeDocTest, ConcurrentCyclicMovesKeepTheLamportEarlierOne) {
  TreeReplica base(0x10), one(0x20), two(0x30);
  const TreeID a = base.create(std::nullopt, 1);
  const TreeID b = base.create(std::nullopt, 2);
  one.receive(base);
  two.receive(base);
  ASSERT_TRUE(two.apply(TreeOp{TreeOp::Move{b, a, tree_position(1)}}));  // Lamport 2, peer 0x30
  ASSERT_TRUE(one.apply(TreeOp{TreeOp::Move{a, b, tree_position(1)}}));  // Lamport 2, peer 0x20: first
  // This replica has already applied its own, later-ordered move, so importing the earlier one
  // must override it. The next import meets the two moves in the opposite order.
  two.receive(one);
  one.receive(two);
  base.receive(two);
  for (const TreeReplica* r : {&base, &one, &two}) {
    r->with_tree([&](const TreeState& tree) {
      EXPECT_EQ(tree.node(a)->parent, TreeParentId::node(b));
      EXPECT_EQ(tree.node(b)->parent, TreeParentId::root());
      tree.check_invariants();
      return 0;
    });
    EXPECT_EQ(r->doc.get_deep_value(), base.doc.get_deep_value());
  }
  // Kept in a variable because `nodes` refers into it.
  const SorvValue value = base.doc.get_deep_value();
  const auto& nodes = value.get<SorvMapValue>()->entries().at("tree").get<SorvListValue>()->values();
  // Only b is at the top level, since a is now its child.
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].get<SorvMapValue>()->entries().at("id"), SorvValue::string(b.to_string()));
  EXPECT_EQ(nodes[0].get<SorvMapValue>()->entries().at("meta"), SorvValue::map({}));
}

// b is created under a, so moving a under b would make a its own ancestor.
TEST(TreeDocTest, LocalMovesAreCheckedAndNothingChangesOnFailure) {
  TreeReplica r(0x10);
  const TreeID a = r.create(std::nullopt, 1);
  const TreeID b = r.create(a, 1);
  const SorvValue before = r.doc.get_deep_value();
  const auto cyclic = r.apply(TreeOp{TreeOp::Move{a, b, tree_position(2)}});
  ASSERT_FALSE(cyclic);
  EXPECT_EQ(cyclic.error().display(), SorvError::tree_error(SorvTreeError(SorvTreeError::Kind::CyclicMoveError)).display());
  EXPECT_EQ(r.doc.get_deep_value(), before);
  ASSERT_TRUE(r.apply(TreeOp{TreeOp::Delete{a}}));
  // Deleting a takes its child b out of the value too, so the list is empty.
  EXPECT_EQ(r.doc.get_deep_value().get<SorvMapValue>()->entries().at("tree"), SorvValue::list({}));
}

TEST(TreeDocTest, ImportRefusesOpsNamingNodesTheirHistoryNeverCreated) {
  struct Case {
    const char* name;
    TreeOp op;
  };
  // No replica in this test uses peer 0x99, so this id is in nobody's history.
  const TreeID ghost{0x99, 5};
  const std::vector<Case> cases{
      {"move of a node never created", TreeOp{TreeOp::Move{ghost, std::nullopt, tree_position(1)}}},
      {"delete of a node never created", TreeOp{TreeOp::Delete{ghost}}},
      {"create of another id", TreeOp{TreeOp::Create{ghost, std::nullopt, tree_position(1)}}},
  };
  for (const Case& c : cases) {
    TreeReplica sender(0x10), receiver(0x20);
    const TreeID a = receiver.create(std::nullopt, 1);
    // The sender first takes over the receiver's history, so the update it sends later holds only
    // the bad op.
    sender.receive(receiver);
    // The sender's own state takes the op unchecked; an honest handler never makes it.
    ASSERT_TRUE(sender.apply(c.op)) << c.name;
    const SorvValue before = receiver.doc.get_deep_value();
    // The version is compared along with the value. If a refused op were counted as known, later
    // pulls, which start from this version, would skip it.
    const VersionVector vv = receiver.doc.oplog_vv();
    const auto outcome = receiver.doc.import(sender.updates_since(vv));
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().kind(), SorvError::Kind::DecodeError) << c.name;
    EXPECT_EQ(receiver.doc.get_deep_value(), before) << c.name;
    EXPECT_EQ(receiver.doc.oplog_vv(), vv) << c.name;
    // Honest updates still pass afterwards.
    TreeReplica honest(0x30);
    // Starts from the receiver after the refusal, which also shows that the receiver can still
    // export.
    honest.receive(receiver);
    ASSERT_TRUE(honest.apply(TreeOp{TreeOp::Move{a, std::nullopt, tree_position(3)}}));
    receiver.receive(honest);
  }
}

TEST(TreeDocTest, SeededReplicasConvergeWithoutCycles) {
  for (std::uint32_t seed = 1; seed <= 5; ++seed) {
    std::mt19937 rng(seed);
    std::vector<std::unique_ptr<TreeReplica>> replicas;
    for (PeerID p = 1; p <= 3; ++p) replicas.push_back(std::make_unique<TreeReplica>(p * 0x100));
    for (int step = 0; step < 120; ++step) {
      TreeReplica& r = *replicas[rng() % replicas.size()];
      // One step in four is an exchange instead of an edit. The source may be the replica itself,
      // in which case the update holds nothing new and must still be accepted.
      if (rng() % 4 == 0) {
        r.receive(*replicas[rng() % replicas.size()]);
        continue;
      }
      // Read anew for each edit because imports and deletes change which nodes are present.
      const std::vector<TreeNodeEntry> alive = r.with_tree([](const TreeState& t) { return t.nodes_under(TreeParentId::root()); });
      // Picks a parent, where no value means the root. That is the result for an empty tree and in
      // one case out of three otherwise.
      const auto some = [&]() -> std::optional<TreeID> {
        if (alive.empty() || rng() % 3 == 0) return std::nullopt;
        return alive[rng() % alive.size()].id;
      };
      // Out of ten values, 0 to 3 create, 4 to 8 move and 9 deletes. An empty tree leaves nothing
      // to move or delete, so it forces a create.
      const std::uint32_t kind = rng() % 10;
      if (alive.empty() || kind < 4) {
        r.create(some(), static_cast<std::uint8_t>(rng() % 5));
      } else if (kind < 9) {
        // Refused locally when cyclic; concurrent ones can still meet.
        (void)r.apply(TreeOp{TreeOp::Move{alive[rng() % alive.size()].id, some(), tree_position(rng() % 5)}});
      } else {
        ASSERT_TRUE(r.apply(TreeOp{TreeOp::Delete{alive[rng() % alive.size()].id}}));
      }
    }
    // Every replica pulls from every other, so one round already spreads all ops. The second round
    // checks that updates with nothing new are accepted and change nothing.
    for (int round = 0; round < 2; ++round) {
      for (auto& into : replicas) {
        for (auto& from : replicas) {
          if (into != from) into->receive(*from);
        }
      }
    }
    for (const auto& r : replicas) {
      EXPECT_EQ(r->doc.get_deep_value(), replicas[0]->doc.get_deep_value()) << "seed " << seed;
      r->with_tree([](const TreeState& t) {
        t.check_invariants();
        return 0;
      });
    }
  }
}

// The watcher makes no edits itself. The shadow tree learns of changes only through tree diffs in
// its events, so any missing or wrong diff shows up as a mismatch with the watcher's real state.
TEST(TreeDocTest, EventsShadowTheTreeAcrossImportsAndCheckouts) {
  std::mt19937 rng(77);
  TreeReplica watcher(0x10);
  std::vector<std::unique_ptr<TreeReplica>> editors;
  for (PeerID p = 2; p <= 3; ++p) editors.push_back(std::make_unique<TreeReplica>(p * 0x10));
  const TreeState empty(watcher.tree_idx, 0);
  tree_test::EventShadow shadow(empty);
  int tree_events = 0;
  // The callback refers to `shadow` and `tree_events`, which are destroyed before `watcher`, so it
  // is unsubscribed at the end of the test.
  const auto registration = watcher.doc.subscribe_root([&](const DiffEvent& event) {
    for (const ContainerChange* change : event.events) {
      // Changes to other kinds of container give null here and are skipped.
      if (const TreeDiff* diff = change->diff.get<TreeDiff>()) {
        shadow.apply(*diff, "event");
        ++tree_events;
      }
    }
  });
  std::vector<Frontiers> versions;
  for (int step = 0; step < 80; ++step) {
    TreeReplica& e = *editors[rng() % editors.size()];
    const auto alive = e.with_tree([](const TreeState& t) { return t.nodes_under(TreeParentId::root()); });
    if (alive.empty() || rng() % 3 == 0) {
      std::optional<TreeID> parent;
      if (!alive.empty() && rng() % 2 == 0) parent = alive[rng() % alive.size()].id;
      e.create(parent, static_cast<std::uint8_t>(rng() % 4));
    } else if (rng() % 4 == 0) {
      ASSERT_TRUE(e.apply(TreeOp{TreeOp::Delete{alive[rng() % alive.size()].id}}));
    } else {
      // The chosen parent may lie below the moved node. Such a move is refused and its result
      // ignored.
      std::optional<TreeID> parent;
      if (rng() % 2 == 0) parent = alive[rng() % alive.size()].id;
      (void)e.apply(TreeOp{TreeOp::Move{alive[rng() % alive.size()].id, parent, tree_position(rng() % 4)}});
    }
    // Editors exchange only now and then, so they often edit concurrently.
    if (rng() % 3 == 0) editors[rng() % editors.size()]->receive(e);
    // The watcher skips about half of the steps, so one import may bring several edits at once.
    if (rng() % 2 == 0) {
      watcher.receive(e);
      // Each version the watcher reaches is kept as a target for the checkouts below.
      versions.push_back(watcher.doc.state_frontiers());
      watcher.with_tree([&](const TreeState& t) {
        shadow.expect_matches(t, "import " + std::to_string(step));
        return 0;
      });
    }
  }
  // Back and forth: checkout events keep the shadow equal too.
  for (int jump = 0; jump < 12 && !versions.empty(); ++jump) {
    // Commits without starting a new transaction afterwards and holds the returned slot through
    // the checkout. It is given up before the events are emitted.
    CommitOptions options;
    options.renew_after_commit = false;
    SorvDoc::CommitOutcome held = watcher.doc.commit_internal(std::move(options), true);
    // Jumps 3, 7 and 11 return to the latest version, and the others go to a random recorded one,
    // which may be older or newer than the current one.
    const auto moved = jump % 4 == 3 ? watcher.doc.checkout_to_latest(InternalString(), TriggerKind::Import)
                                     : watcher.doc.checkout_state(versions[rng() % versions.size()], false,
                                                                  InternalString("checkout"), TriggerKind::Checkout);
    held.slot.reset();
    ASSERT_TRUE(moved);
    // The shadow changes only when events are delivered, so they must be emitted before the
    // comparison.
    watcher.doc.emit_events();
    watcher.with_tree([&](const TreeState& t) {
      shadow.expect_matches(t, "checkout " + std::to_string(jump));
      return 0;
    });
  }
  // Guards against an empty success: with no tree events, little would have been compared.
  EXPECT_GT(tree_events, 10);
  watcher.doc.unsubscribe(registration);
}

}  // namespace
}  // namespace velkor::docengine
