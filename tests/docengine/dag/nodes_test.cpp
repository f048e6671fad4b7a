// DAG nodes: slicing and merging, recording new changes, cutting at
// dependencies, lazy loading from a snapshot, and the import checkpoint.
#include <gtest/gtest.h>

#include "dag_fixture.h"

namespace velkor::docengine::testing {
namespace {

// Checks how DAG nodes are built, joined, split and restored, first on bare nodes made by this
// helper and then through a whole log. The recurring rule is that an op others depend on must be
// the last op of its node: recording a dependency marks or splits the node, and a marked node no
// longer grows. Logs loaded from a snapshot start without nodes and read them on lookup, so the
// order of the lookups in those tests matters. The checkpoint test then undoes both imported
// changes and the loading they caused.
DagNodeHandle node(ID id, Lamport lamport, Frontiers deps, std::uint64_t len, bool end_referenced = false) {
  auto n = std::make_shared<SorvDagNode>();
  n->deps = std::move(deps);
  n->peer = id.peer;
  n->cnt = id.counter;
  n->lamport = lamport;
  n->len = len;
  n->end_referenced = end_referenced;
  return n;
}

TEST(DagNode, SliceKeepsDepsOnlyAtTheStart) {
  const DagNodeHandle n = node({kA, 3}, 10, ids({{kB, 1}}), 5);
  n->fill_vv_cache(PersistentVersionVector::from_vv({{kA, 3}, {kB, 2}}));
  const SorvDagNode head = n->slice(0, 2);
  EXPECT_EQ(head.deps, ids({{kB, 1}}));
  // The cut makes the tail depend on the head's last op, so the head counts as referenced at its
  // end even though the whole node did not.
  EXPECT_TRUE(head.end_referenced);
  EXPECT_EQ(head.len, 2u);
  const SorvDagNode tail = n->slice(2, 5);
  // The tail starts at 3 + 2 = 5 and therefore rests on A:4, with Lamport 10 + 2 = 12. The foreign
  // dependency stays with the head.
  EXPECT_EQ(tail.deps, ids({{kA, 4}}));
  EXPECT_EQ(tail.cnt, 5);
  EXPECT_EQ(tail.lamport, 12u);
  EXPECT_FALSE(tail.end_referenced);
  // The cached version is that before the node's first op, so A's entry moves along from 3 to 5.
  EXPECT_EQ(tail.vv_cache()->get(kA), 5);
  EXPECT_THROW((void)n->slice(3, 3), InternalFault);
}

TEST(DagNode, PushMergedOnlyJoinsContinuations) {
  struct Case {
    const char* name;
    DagNodeHandle next;
    bool merges;
  };
  // The first row continues A[0, 3) exactly; each of the others breaks one condition, which is
  // enough to keep the nodes apart.
  const Case cases[] = {
      {"continues", node({kA, 3}, 3, ids({{kA, 2}}), 2), true},
      {"Lamport gap", node({kA, 3}, 4, ids({{kA, 2}}), 2), false},
      {"other peer", node({kB, 3}, 3, ids({{kA, 2}}), 2), false},
      {"two deps", node({kA, 3}, 3, ids({{kA, 2}, {kB, 0}}), 2), false},
      {"foreign dep", node({kA, 3}, 3, ids({{kB, 0}}), 2), false},
  };
  for (const Case& c : cases) {
    std::vector<DagNodeHandle> list{node({kA, 0}, 0, {}, 3)};
    push_merged(list, c.next);
    EXPECT_EQ(list.size(), c.merges ? 1u : 2u) << c.name;
  }
  std::vector<DagNodeHandle> referenced{node({kA, 0}, 0, {}, 3, true)};
  push_merged(referenced, node({kA, 3}, 3, ids({{kA, 2}}), 2));
  EXPECT_EQ(referenced.size(), 2u) << "after an end_referenced node";

  // A shared node is copied before it grows.
  const DagNodeHandle first = node({kA, 0}, 0, {}, 3);
  std::vector<DagNodeHandle> shared{first};
  push_merged(shared, node({kA, 3}, 3, ids({{kA, 2}}), 2));
  EXPECT_EQ(first->len, 3u);
  // The list now holds a grown copy of 3 + 2 atoms, while other holders of the old node still see
  // 3.
  EXPECT_EQ(shared.front()->len, 5u);
}

TEST(DagNewChange, ExtendsCutsAndMarks) {
  DagFixture f;
  f.add({kA, 0}, 0, {}, 2);
  f.add({kA, 2}, 2, ids({{kA, 1}}), 3);
  ASSERT_EQ(f.dag().loaded_nodes().size(), 1u);
  EXPECT_EQ(f.dag().get_node({kA, 4})->len, 5u) << "own continuation extends the node";

  f.add({kB, 0}, 5, ids({{kA, 4}}), 1);  // on the last op: marks
  EXPECT_TRUE(f.dag().get_node({kA, 4})->end_referenced);
  f.add({kA, 5}, 5, ids({{kA, 4}}), 1);  // starts a new node despite the single own dep
  EXPECT_EQ(f.dag().get_node({kA, 5})->cnt, 5);

  f.add({kC, 0}, 3, ids({{kA, 2}}), 1);  // in the middle: splits after A:2
  const DagNode head = f.dag().get_node({kA, 0});
  const DagNode tail = f.dag().get_node({kA, 3});
  // The dependency on A:2 splits the node A[0, 5) into [0, 3) and [3, 5), and the tail gets A:2 as
  // its dependency.
  EXPECT_EQ(head->len, 3u);
  EXPECT_TRUE(head->end_referenced);
  EXPECT_EQ(tail->cnt, 3);
  EXPECT_EQ(tail->len, 2u);
  EXPECT_EQ(tail->deps, ids({{kA, 2}}));
  EXPECT_EQ(f.dag().vv(), (VersionVector{{kA, 6}, {kB, 1}, {kC, 1}}));
  // The three last ops are concurrent: B rests on A:4 and C on A:2, and none of them has another
  // in its past.
  EXPECT_EQ(f.dag().frontiers(), ids({{kA, 5}, {kB, 0}, {kC, 0}}));
  // 2 + 3 + 1 + 1 + 1 atoms; splitting a node adds none.
  EXPECT_EQ(f.oplog->op_count(), 8);
}

TEST(DagNewChange, LocalTransactionThenCommit) {
  DagFixture f;
  f.add({kB, 0}, 0, {}, 2);
  SorvDag& dag = f.dag();
  dag.apply_local_op({kA, 0}, 2, ids({{kB, 1}}), 2);
  // Continues the pending node A[0, 2) in both counter and Lamport (2 + 2 = 4), so the transaction
  // stays a single node.
  dag.apply_local_op({kA, 2}, 1, ids({{kA, 1}}), 4);
  ASSERT_TRUE(dag.pending_txn_node());
  // Lookups already find the uncommitted node, and the Lamport and frontiers checks below reflect
  // it as well.
  EXPECT_EQ(dag.get_node({kA, 2}), dag.pending_txn_node());
  EXPECT_EQ(dag.lamport_of({kA, 2}), 4u);
  EXPECT_EQ(dag.frontiers(), ids({{kA, 2}}));
  // Caught by hand because the message is checked too. The transaction ends at A:2, so a start at
  // A:5 leaves a gap.
  try {
    dag.apply_local_op({kA, 5}, 1, ids({{kA, 4}}), 7);
    ADD_FAILURE() << "a gap in the transaction";
  } catch (const InternalFault& fault) {
    EXPECT_TRUE(std::string(fault.what()).starts_with("assertion failed: node.peer == start_id.peer &&"));
  }
  // The committed change covers the same three atoms as the two local ops together and replaces
  // the pending node.
  f.oplog->insert_new_change(f.change({kA, 0}, 2, ids({{kB, 1}}), 3), true);
  EXPECT_FALSE(dag.pending_txn_node());
  EXPECT_EQ(dag.vv(), (VersionVector{{kA, 3}, {kB, 2}}));
  EXPECT_EQ(dag.frontiers(), ids({{kA, 2}}));
  EXPECT_EQ(dag.get_node({kA, 2})->len, 3u);
  EXPECT_TRUE(dag.get_node({kB, 1})->end_referenced);
  EXPECT_THROW(f.oplog->insert_new_change(f.change({kA, 3}, 5, ids({{kA, 2}}), 1), true), InternalFault)
      << "a commit without a transaction";
}

// A: changes of 1500 atoms (two per block); B rests on A:3700.
struct LongHistory : DagFixture {
  // Eight changes give A the counters 0..11999, with Lamports equal to the counters. The time
  // stamp differs per change so that the store does not merge them. B's Lamport is 3700 + 1.
  LongHistory() {
    for (int i = 0; i < 8; ++i) {
      const Counter at = i * 1500;
      add({kA, at}, static_cast<Lamport>(at), at == 0 ? Frontiers() : ids({{kA, at - 1}}), 1500, i);
    }
    add({kB, 0}, 3701, ids({{kA, 3700}}), 5);
  }
};

TEST(DagLazyLoading, LoadsBackwardsBlockByBlock) {
  LongHistory source;
  const std::unique_ptr<OpLog> log = source.reopened(source.export_bytes());
  const SorvDag& dag = log->dag();
  EXPECT_TRUE(dag.loaded_nodes().empty());
  EXPECT_EQ(dag.unparsed_vv(), (VersionVector{{kA, 12000}, {kB, 5}}));
  EXPECT_EQ(dag.vv(), source.dag().vv());
  EXPECT_EQ(log->op_count(), 12005);

  // B's dependency lies in a block not loaded yet: it waits as a point.
  ASSERT_TRUE(dag.get_node({kB, 0}));
  EXPECT_EQ(dag.pending_dep_points(), (std::set<ID>{{kA, 3700}}));

  // Blocks are read from the newest back to the one holding the id, so the unparsed end drops to
  // 11000 or below but not to 0.
  ASSERT_TRUE(dag.get_node({kA, 11000}));
  const Counter after_newest = dag.unparsed_vv().get(kA);
  EXPECT_GT(after_newest, 0);
  EXPECT_LE(after_newest, 11000);
  ASSERT_TRUE(dag.get_node({kA, 4000}));
  const Counter after_old = dag.unparsed_vv().get(kA);
  EXPECT_LE(after_old, 4000);
  // Two changes of 1500 atoms fill a block, so blocks start at multiples of 3000.
  EXPECT_EQ(after_old % 3000, 0) << "a block's first counter";
  ASSERT_TRUE(dag.get_node({kA, 9000}));
  EXPECT_EQ(dag.unparsed_vv().get(kA), after_old) << "a newer id loads nothing";

  // Loading the block cut the node right after the point.
  EXPECT_TRUE(dag.pending_dep_points().empty());
  const DagNode cut = dag.get_node({kA, 3700});
  EXPECT_EQ(cut->last_id(), (ID{kA, 3700}));
  EXPECT_TRUE(cut->end_referenced);
  EXPECT_EQ(dag.get_node({kA, 3701})->cnt, 3701);
  EXPECT_EQ(dag.frontiers_to_vv(ids({{kB, 4}})), (VersionVector{{kA, 3701}, {kB, 5}}));
  EXPECT_FALSE(dag.get_node({kA, 12000}));
}

TEST(DagLazyLoading, ShallowSnapshotStopsAtTheRoot) {
  LongHistory source;
  const VersionVector start{{kA, 6000}};
  // Trims A's first 6000 atoms; the 6000 that remain and B's 5 give the count of 6005 below.
  BytesSlice bytes = source.oplog->change_store().export_from(start, ids({{kA, 6000}}), source.dag().vv(),
                                                              source.dag().frontiers());
  const std::unique_ptr<OpLog> log = source.reopened(std::move(bytes));
  const SorvDag& dag = log->dag();
  EXPECT_EQ(dag.shallow_root_frontiers(), ids({{kA, 6000}}));
  EXPECT_EQ(dag.shallow_root_deps(), ids({{kA, 5999}}));
  EXPECT_EQ(log->op_count(), 6005);
  const VersionVector unparsed = dag.unparsed_vv();
  EXPECT_EQ(unparsed.get(kA), 6000) << "the root's lookup loaded down to it";
  EXPECT_FALSE(dag.get_node({kA, 100})) << "trimmed";
  EXPECT_EQ(dag.unparsed_vv(), unparsed) << "a trimmed lookup reads no block";
  // A:5999 is trimmed itself, but as the root's dependency it still converts, to the version where
  // the snapshot starts.
  EXPECT_EQ(dag.frontiers_to_vv(ids({{kA, 5999}})), start);
  // A version older than the root has no nodes to answer with, so the root stands in for it.
  EXPECT_EQ(dag.vv_to_frontiers({{kA, 10}}), ids({{kA, 6000}}));
  EXPECT_TRUE(dag.is_before_shallow_root({}));
  EXPECT_TRUE(dag.is_before_shallow_root(ids({{kA, 10}})));
  EXPECT_FALSE(dag.is_before_shallow_root(ids({{kA, 6000}})));
  EXPECT_FALSE(dag.is_before_shallow_root(ids({{kA, 7000}})));
  EXPECT_TRUE(dag.deps_before_shallow_root({}));
  EXPECT_FALSE(dag.deps_before_shallow_root(ids({{kA, 6000}})));
  EXPECT_TRUE(dag.deps_before_shallow_root(ids({{kA, 20}})));
  EXPECT_EQ(dag.clamp_to_shallow_root(ids({{kA, 20}})), ids({{kA, 6000}}));
  EXPECT_EQ(dag.node_vv(dag.get_node({kA, 6000})).to_vv(), start);
}

TEST(DagCheckpoint, RollbackRestoresNodesPointsAndCount) {
  LongHistory source;
  const std::unique_ptr<OpLog> log = source.reopened(source.export_bytes());
  SorvDag& dag = log->dag();
  ASSERT_TRUE(dag.get_node({kB, 0}));  // leaves a pending point on A:3700
  // Copies by value, so that the import below cannot change what the rollback is compared with.
  const auto nodes_before = dag.loaded_nodes();
  const auto points_before = dag.pending_dep_points();
  const VersionVector unparsed_before = dag.unparsed_vv();
  const std::int64_t count_before = log->op_count();

  // Must come before the import: the rollback restores from what is recorded from this point on.
  log->begin_import();
  EXPECT_TRUE(dag.checkpoint_recording());
  auto outcome = log->import_changes_with_pending({
      source.change({kC, 0}, 0, ids({{kA, 2000}}), 3),      // cuts a node loaded on the way
      source.change({kB, 5}, 0, ids({{kB, 4}}), 2),         // extends B's node
      source.change({kC, 10}, 0, ids({{kC, 9}}), 1),        // parked
  });
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->pending);
  EXPECT_EQ(log->pending_changes().size(), 1u);
  // Shows that the import really changed the nodes, so the comparison after the rollback means
  // something.
  EXPECT_NE(dag.loaded_nodes(), nodes_before);
  // Copied because the rollback discards the checkpoint.
  const SorvDagCheckpoint checkpoint = *dag.import_checkpoint();
  EXPECT_FALSE(checkpoint.replaced_nodes.empty());
  // A node starting at or past the checkpoint version did not exist then, so it has no earlier
  // state to keep.
  for (const auto& [key, previous] : checkpoint.replaced_nodes) {
    EXPECT_LT(key.counter, checkpoint.vv.get(key.peer)) << "only nodes below the checkpoint version";
  }
  // Resting C on A:2000 loads A's blocks down past A:3700, which settles the waiting point. The
  // log entry is what records its removal.
  EXPECT_NE(std::find(checkpoint.dep_point_log.begin(), checkpoint.dep_point_log.end(),
                      DepPointLogEntry{DepPointLogEntry::Kind::Removed, {kA, 3700}}),
            checkpoint.dep_point_log.end());

  log->rollback_import();
  EXPECT_EQ(dag.loaded_nodes(), nodes_before);
  EXPECT_EQ(dag.pending_dep_points(), points_before);
  EXPECT_EQ(dag.unparsed_vv(), unparsed_before);
  EXPECT_EQ(log->op_count(), count_before);
  EXPECT_TRUE(log->pending_changes().empty());
  EXPECT_FALSE(dag.checkpoint_recording());
  EXPECT_FALSE(dag.import_checkpoint());
}

}  // namespace
}  // namespace velkor::docengine::testing
