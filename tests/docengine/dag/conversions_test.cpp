// The worked values of the version conversions, and shrinking frontiers.
#include <gtest/gtest.h>

#include "dag_fixture.h"

namespace velkor::docengine::testing {
namespace {

// B: 0..1; A: 0..2; A: 3..5 resting on A:2 and B:1 at Lamport 10 (node
// A[3, 6) with the version {A: 3, B: 2}), or (not `merged`) on A:2 alone.
struct WorkedDag : DagFixture {
  // The unmerged form takes Lamport 3, one past A:2, so its second change continues the first
  // without a gap. The merged form jumps to 10 and differs in its deps too.
  explicit WorkedDag(bool merged) {
    add({kB, 0}, 0, {}, 2);
    add({kA, 0}, 0, {}, 3);
    add({kA, 3}, merged ? 10 : 3, merged ? ids({{kA, 2}, {kB, 1}}) : ids({{kA, 2}}), 3);
  }
};

TEST(DagConversions, WorkedValues) {
  WorkedDag dag_fixture(true);
  SorvDag& dag = dag_fixture.dag();
  const DagNode node = dag.get_node({kA, 5});
  ASSERT_TRUE(node);
  EXPECT_EQ(node->cnt, 3);
  EXPECT_EQ(node->len, 3u);
  EXPECT_EQ(dag.node_vv(node), PersistentVersionVector::from_vv({{kA, 3}, {kB, 2}}));

  EXPECT_EQ(dag.frontiers_to_vv(ids({{kA, 5}})), (VersionVector{{kA, 6}, {kB, 2}}));
  EXPECT_EQ(dag.vv_of_id({kA, 4})->to_vv(), (VersionVector{{kA, 5}, {kB, 2}}));
  // The node starts at A:3 with Lamport 10, so A:5 has 10 + (5 - 3) = 12.
  EXPECT_EQ(dag.lamport_of({kA, 5}), 12u);
  EXPECT_EQ(dag.lamport_of({kA, 6}), std::nullopt) << "past vv";
  EXPECT_EQ(dag.frontiers_to_vv(ids({{kA, 9}})), std::nullopt);
  EXPECT_EQ(dag.vv_to_frontiers({{kA, 6}, {kB, 2}}), ids({{kA, 5}}));
  EXPECT_EQ(dag.vv_to_frontiers({{kA, 6}, {kB, 2}, {99, 0}}), ids({{kA, 5}})) << "end 0 ignored";
  EXPECT_EQ(dag.frontiers_to_vv({}), VersionVector());
  EXPECT_EQ(dag.vv_to_frontiers({}), Frontiers());

  WorkedDag concurrent(false);
  // With A:3..5 resting on A:2 alone, the past of A:5 holds nothing of B, so B:1 stays a head of
  // its own.
  EXPECT_EQ(concurrent.dag().vv_to_frontiers({{kA, 6}, {kB, 2}}), ids({{kA, 5}, {kB, 1}}));
  EXPECT_EQ(concurrent.dag().frontiers_to_vv(ids({{kA, 5}})), (VersionVector{{kA, 6}}));
}

TEST(DagConversions, ShrinkKeepsTheLatestAndDropsItsPast) {
  WorkedDag merged(true);
  EXPECT_EQ(shrink_frontiers(ids({{kA, 5}, {kB, 1}}), merged.dag()), ids({{kA, 5}}));
  // Neither id lies in the other's past here, since A only takes in B from A:3 on, so nothing is
  // dropped.
  EXPECT_EQ(shrink_frontiers(ids({{kA, 2}, {kB, 0}}), merged.dag()), ids({{kA, 2}, {kB, 0}}));
  // B ends at B:1, so B:7 cannot be looked up and comes back as the error.
  const auto missing = shrink_frontiers(ids({{kA, 5}, {kB, 7}}), merged.dag());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (ID{kB, 7}));
}

TEST(DagConversions, FullHistoryIsNeverBeforeTheShallowRoot) {
  WorkedDag dag_fixture(true);
  const SorvDag& dag = dag_fixture.dag();
  for (const Frontiers& f : {Frontiers(), ids({{kA, 5}}), ids({{kA, 0}, {kB, 1}})}) {
    EXPECT_FALSE(dag.is_before_shallow_root(f));
    EXPECT_FALSE(dag.deps_before_shallow_root(f));
  }
  EXPECT_EQ(dag.lamport_after_deps({}), 0u);
  // A:4 has Lamport 11 and B:1 has 1, so the next op gets max(11, 1) + 1 = 12.
  EXPECT_EQ(dag.lamport_after_deps(ids({{kA, 4}, {kB, 1}})), 12u);
  EXPECT_EQ(dag.lamport_after_deps(ids({{kA, 4}, {kB, 5}})), std::nullopt);
}

TEST(DagConversions, PersistentMerges) {
  // The larger end wins for each peer: A goes from -1 to 2 and B keeps 4 over 3. Peer 7, whose end
  // is 0, leaves no entry in the result.
  PersistentVersionVector p = PersistentVersionVector::from_vv({{kA, -1}, {kB, 4}});
  p.merge(PersistentVersionVector::from_vv({{kA, 2}, {kB, 3}, {7, 0}}));
  EXPECT_EQ(p.entries(), (PersistentVersionVector::Map{{kA, 2}, {kB, 4}}));
  VersionVector v{{kA, 5}};
  merge_persistent(v, PersistentVersionVector::from_vv({{kA, 3}, {kB, 2}, {7, 0}}));
  EXPECT_EQ(v, (VersionVector{{kA, 5}, {kB, 2}}));
  EXPECT_EQ(v.size(), 2u) << "entries of 0 are not copied";
}

TEST(DagConversions, VersionVectorDiff) {
  // Each side lists the ops that the other lacks. A is ahead on the left by 3..4, B on the right
  // by 2..3. Peer 9 is absent on the left, so its span starts at 0, and the negative end of peer 7
  // counts as no ops.
  const VersionVectorDiff d = VersionVector{{kA, 5}, {kB, 2}, {7, -3}}.diff({{kA, 3}, {kB, 4}, {9, 2}});
  EXPECT_EQ(d.left, (IdSpanVector{{kA, CounterSpan{3, 5}}}));
  EXPECT_EQ(d.right, (IdSpanVector{{kB, CounterSpan{2, 4}}, {9, CounterSpan{0, 2}}}));
  EXPECT_TRUE(VersionVector().diff({}).left.empty());
}

}  // namespace
}  // namespace velkor::docengine::testing
