// Common ancestors with their diff hints, inclusion, and the causal walk
// over node runs.
#include <gtest/gtest.h>

#include "dag_fixture.h"

namespace velkor::docengine::testing {
namespace {

// A: 0..4; B: 0..2 forks at A:2; C: 0..1 rests on A:4; D: 0..1 is a root of
// its own; A: 5..6 merges A:4 and B:2.
struct ForkDag : DagFixture {
  // Each lamport is one more than the highest among the dependencies. B starts at 3 after A:2, and
  // the merge at A:5 gets 6 because B:2 has lamport 5 and A:4 has 4.
  ForkDag() {
    add({kA, 0}, 0, {}, 5);
    add({kB, 0}, 3, ids({{kA, 2}}), 3);
    add({kC, 0}, 5, ids({{kA, 4}}), 2);
    add({kD, 0}, 0, {}, 2);
    add({kA, 5}, 6, ids({{kA, 4}, {kB, 2}}), 2);
  }
};

// `mode` is the hint for going from `a` to `b`, so swapping the two can change it: A:3 to A:4 is
// Linear, but A:4 to A:3 is a Checkout.
struct AncestorCase {
  const char* name;
  Frontiers a;
  Frontiers b;
  Frontiers common;
  DiffMode mode;
};

TEST(DagCommonAncestor, Cases) {
  ForkDag fixture;
  const AncestorCase cases[] = {
      {"b empty", ids({{kA, 4}}), {}, {}, DiffMode::Checkout},
      {"b empty, a map form", ids({{kA, 4}, {kB, 1}}), {}, {}, DiffMode::Checkout},
      {"a empty, b on a chain", {}, ids({{kA, 4}}), {}, DiffMode::Linear},
      {"a empty, b on a merge", {}, ids({{kA, 6}}), {}, DiffMode::ImportGreaterUpdates},
      {"a empty, b two ids", {}, ids({{kA, 4}, {kB, 2}}), {}, DiffMode::ImportGreaterUpdates},
      {"a = b", ids({{kA, 4}}), ids({{kA, 4}}), ids({{kA, 4}}), DiffMode::Checkout},
      {"one node, a earlier", ids({{kA, 3}}), ids({{kA, 4}}), ids({{kA, 3}}), DiffMode::Linear},
      {"one node, a later", ids({{kA, 4}}), ids({{kA, 3}}), ids({{kA, 3}}), DiffMode::Checkout},
      {"adjacent nodes, a first", ids({{kA, 1}}), ids({{kA, 4}}), ids({{kA, 1}}), DiffMode::Linear},
      {"adjacent nodes, b first", ids({{kA, 4}}), ids({{kA, 1}}), ids({{kA, 1}}), DiffMode::Checkout},
      {"fork at A:2", ids({{kA, 4}}), ids({{kB, 2}}), ids({{kA, 2}}), DiffMode::Checkout},
      {"two roots", ids({{kD, 1}}), ids({{kA, 4}}), {}, DiffMode::Checkout},
      {"b rests only on a", ids({{kA, 4}}), ids({{kC, 0}}), ids({{kA, 4}}), DiffMode::ImportGreaterUpdates},
      {"b merges a's two heads", ids({{kA, 4}, {kB, 2}}), ids({{kA, 6}}), ids({{kA, 4}, {kB, 2}}),
       DiffMode::ImportGreaterUpdates},
      {"equal map forms", ids({{kA, 4}, {kB, 2}}), ids({{kA, 4}, {kB, 2}}), ids({{kA, 4}, {kB, 2}}),
       DiffMode::ImportGreaterUpdates},
  };
  for (const AncestorCase& c : cases) {
    // With A:4 and B:2 the shared history ends at A:2, and A:3 and A:4 must be taken back, hence
    // Checkout. When `b` is A:6, which merges exactly those two heads, both come back as common
    // and `a` is wholly contained in `b`.
    const auto [common, mode] = fixture.dag().find_common_ancestor(c.a, c.b);
    EXPECT_EQ(common, c.common) << c.name << ": " << common.debug_string();
    EXPECT_EQ(mode, c.mode) << c.name;
  }
}

TEST(DagCommonAncestor, IncludesAllAndMissingHistory) {
  ForkDag fixture;
  const SorvDag& dag = fixture.dag();
  EXPECT_TRUE(dag.includes_all(ids({{kA, 6}}), {{kB, 1}, {kA, 3}, {kA, 6}}));
  // An empty list of targets is included in any version.
  EXPECT_TRUE(dag.includes_all(ids({{kA, 6}}), {}));
  EXPECT_FALSE(dag.includes_all(ids({{kA, 6}}), {{kC, 0}}));
  EXPECT_FALSE(dag.includes_all(ids({{kA, 6}}), {{kB, 9}})) << "a target the DAG lacks";
  // B forks off at A:2, so A:3 is not in the history of B:2.
  EXPECT_FALSE(dag.includes_all(ids({{kB, 2}}), {{kA, 3}}));
  EXPECT_FALSE(dag.touches_missing_history({kA, 3}));
  // A ends at counter 6, so nothing is stored for 40.
  EXPECT_TRUE(dag.touches_missing_history({kA, 40}));
  EXPECT_EQ(dag.find_dominating_ancestor(ids({{kA, 4}}), ids({{kB, 2}})), ids({{kA, 2}}));
  // Unrelated roots share no history, which gives empty frontiers and not an error.
  EXPECT_EQ(dag.find_dominating_ancestor(ids({{kD, 1}}), ids({{kA, 4}})), Frontiers());
}

// The node runs of a walk: the peeked first one, then the rest.
std::vector<std::tuple<PeerID, Counter, Counter>> runs(CausalIter& walk) {
  std::vector<std::tuple<PeerID, Counter, Counter>> out;
  for (std::optional<DagIterItem> item = walk.peeked; item; item = walk.dag_iter.next()) {
    // `start` and `end` are offsets within the node, so its first counter is added to give
    // absolute counters with an exclusive end. The loop uses up the walk.
    out.emplace_back(item->node->peer, item->node->cnt + item->start, item->node->cnt + item->end);
  }
  return out;
}

TEST(DagCausalWalk, RunsComeAfterTheirDependencies) {
  ForkDag fixture;
  const SorvDag& dag = fixture.dag();
  CausalIter all = dag.iter_causal({}, {}, dag.vv(), dag.frontiers());
  EXPECT_EQ(all.mode, DiffMode::ImportGreaterUpdates);
  using R = std::tuple<PeerID, Counter, Counter>;
  // Released runs go before older ready ones: the same peer's continuation
  // first, then lower peers; D, ready from the start, comes last.
  EXPECT_EQ(runs(all), (std::vector<R>{{kA, 0, 3}, {kA, 3, 5}, {kC, 0, 2}, {kB, 0, 3}, {kA, 5, 7}, {kD, 0, 2}}));

  CausalIter from_b = dag.iter_causal({{kA, 3}, {kB, 3}}, ids({{kB, 2}}), {{kA, 5}, {kC, 1}}, ids({{kC, 0}}));
  EXPECT_EQ(from_b.mode, DiffMode::Checkout);
  // Versions hold exclusive ends, so 3 for A means that A:0 to A:2 are common to both sides.
  EXPECT_EQ(from_b.common_vv, (VersionVector{{kA, 3}}));
  // The walk covers what either side has beyond the common version: A and C from the target, and B
  // from the starting side, although the target lacks B.
  EXPECT_EQ(runs(from_b), (std::vector<R>{{kA, 3, 5}, {kC, 0, 1}, {kB, 0, 3}}));

  CausalIter from_d = dag.iter_causal({{kD, 2}}, ids({{kD, 1}}), dag.vv(), dag.frontiers());
  // The target contains both ops of D, so nothing has to be taken back.
  EXPECT_EQ(from_d.mode, DiffMode::Import) << "a checkout whose target is ahead";

  CausalIter same = dag.iter_causal(dag.vv(), dag.frontiers(), dag.vv(), dag.frontiers());
  EXPECT_TRUE(same.dag_iter.target().empty());
  EXPECT_FALSE(same.peeked);
  EXPECT_FALSE(same.next());
}

TEST(DagCausalWalk, OneItemPerStoredChangeOfANode) {
  DagFixture fixture;
  fixture.add({kA, 0}, 0, {}, 2, 0);
  fixture.add({kA, 2}, 2, ids({{kA, 1}}), 3, 10);
  fixture.add({kA, 5}, 5, ids({{kA, 4}}), 1, 20);
  // Each change rests on the op just before it by the same peer, so the three join into one node.
  ASSERT_EQ(fixture.dag().loaded_nodes().size(), 1u) << "three changes, one node";
  const SorvDag& dag = fixture.dag();
  CausalIter walk = dag.iter_causal({}, {}, dag.vv(), dag.frontiers());
  std::vector<std::tuple<Counter, Counter, Counter, Counter>> items;  // change, start, end, current_vv[A]
  // `CausalIter::next` steps by stored change, finer than the node runs that `dag_iter` yields.
  while (auto item = walk.next()) {
    items.emplace_back(item->change.change().id.counter, item->start, item->end, item->current_vv->get(kA));
  }
  // Each window starts at its change but runs to the end of the node, 6, so the windows overlap
  // and `end` does not mark the end of the change. The version holds what comes before the change:
  // 2 for the one that starts at counter 2.
  EXPECT_EQ(items, (std::vector<std::tuple<Counter, Counter, Counter, Counter>>{
                       {0, 0, 6, 0}, {2, 2, 6, 2}, {5, 5, 6, 5}}));

  // A lower bound inside a change: the window starts there, the version at the change's start.
  CausalIter from_mid = dag.iter_causal({{kA, 3}}, ids({{kA, 2}}), dag.vv(), dag.frontiers());
  auto first = from_mid.next();
  ASSERT_TRUE(first);
  // The bound {A: 3} already covers counters 0 to 2, so the first op still to visit is A:3, inside
  // the change that spans 2 to 4.
  EXPECT_EQ(first->start, 3);
  // The version trails `start` by the one op of this change that lies below the bound.
  EXPECT_EQ(first->current_vv->get(kA), 2);
}

}  // namespace
}  // namespace velkor::docengine::testing
