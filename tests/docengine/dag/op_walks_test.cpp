// A container's ops up to a version, and the start of a shallow export.
#include <gtest/gtest.h>

#include "dag_fixture.h"

namespace velkor::docengine::testing {
namespace {

// Flattens each visited op into a plain record, so that the walk over one container can be
// compared by value: which ops come, where they are cut, and the version reached before each. The
// second test covers where a shallow export may start, given the frontiers asked for. There the
// result can move forward, to complete a style pair or reach the shallow root, or back to the
// common history of concurrent heads.
struct Visit {
  VersionVector current;
  Counter counter;
  std::uint64_t end;
  Lamport lamport;
  ContainerIdx container;
};

std::vector<Visit> visits(const OpLog& log, ContainerIdx container, const VersionVector& vv) {
  std::vector<Visit> out;
  log.visit_container_ops_up_to(container, vv, [&](const VersionVector& current, const OperationVisit& v) {
    // Ops may be cut at their end by the version, but here not at their front.
    EXPECT_EQ(v.start, 0u);
    out.push_back(Visit{current, v.operation.counter, v.end, v.lamport, v.operation.container});
  });
  return out;
}

TEST(DagOpWalks, VisitsOneContainerCutAtTheVersion) {
  DagFixture f;
  // A: text 0..1, map 2, text 3..4 in one change; B: text 0 after A:4.
  f.oplog->insert_new_change(make_change({kA, 0}, 10, {}, 0,
                                         {f.text_insert(0, "ab", 0), f.map_set(2, "k", SorvValue::i64(1)),
                                          f.text_insert(3, "cd", 0)}),
                             false);
  f.add({kB, 0}, 15, ids({{kA, 4}}), 1);
  EXPECT_TRUE(visits(*f.oplog, f.text, {}).empty());

  const std::vector<Visit> cut = visits(*f.oplog, f.text, {{kA, 4}});
  ASSERT_EQ(cut.size(), 2u) << "the map op is skipped";
  EXPECT_EQ(cut[0].counter, 0);
  EXPECT_EQ(cut[0].end, 2u);
  EXPECT_EQ(cut[0].lamport, 10u);
  EXPECT_EQ(cut[0].current, VersionVector());
  EXPECT_EQ(cut[1].counter, 3);
  // The text op covers A:3 and A:4, and the version ends before A:4, so one of its two atoms
  // remains.
  EXPECT_EQ(cut[1].end, 1u) << "cut at the version's end";
  // The change starts at Lamport 10 and the op sits at offset 3.
  EXPECT_EQ(cut[1].lamport, 13u);
  // The version just before the op, which includes the map op A:2 although that one was not
  // visited.
  EXPECT_EQ(cut[1].current, (VersionVector{{kA, 3}}));

  const std::vector<Visit> all = visits(*f.oplog, f.text, f.dag().vv());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].current, (VersionVector{{kA, 5}}));
  EXPECT_EQ(visits(*f.oplog, f.map, f.dag().vv()).size(), 1u);
}

TEST(DagOpWalks, ShallowStartFrontiers) {
  DagFixture f;
  f.add({kA, 0}, 0, {}, 3);
  f.oplog->insert_new_change(
      make_change({kA, 3}, 3, ids({{kA, 2}}), 1,
                  {BlockFixture::list_op(3, f.text, InnerListOp::StyleStart{0, 1, InternalString("bold"),
                                                                            SorvValue::boolean(true),
                                                                            TextStyleInfo::from_byte(2)}),
                   BlockFixture::list_op(4, f.text, InnerListOp::StyleEnd{})}),
      false);
  f.add({kB, 0}, 0, {}, 2);
  f.add({kA, 5}, 5, ids({{kA, 4}}), 2, 2);
  EXPECT_EQ(calc_shallow_start_frontiers(*f.oplog, ids({{kA, 3}})), ids({{kA, 4}})) << "a style start takes its end";
  EXPECT_EQ(calc_shallow_start_frontiers(*f.oplog, ids({{kA, 2}})), ids({{kA, 2}}));
  EXPECT_EQ(calc_shallow_start_frontiers(*f.oplog, ids({{kA, 6}, {kB, 1}})), Frontiers())
      << "no common history: no progress";

  DagFixture g;
  g.add({kA, 0}, 0, {}, 3);
  g.add({kB, 0}, 3, ids({{kA, 1}}), 2);
  g.add({kA, 3}, 3, ids({{kA, 2}}), 2, 1);
  // B rests on A:1, so that is the latest op both heads have in common.
  EXPECT_EQ(calc_shallow_start_frontiers(*g.oplog, ids({{kA, 4}, {kB, 1}})), ids({{kA, 1}}));

  const std::unique_ptr<OpLog> shallow = g.reopened(
      g.oplog->change_store().export_from({{kA, 3}}, ids({{kA, 3}}), g.dag().vv(), g.dag().frontiers()));
  // The common op is still A:1, but the log now begins at A:3, so the start is raised to the root.
  EXPECT_EQ(calc_shallow_start_frontiers(*shallow, ids({{kA, 4}, {kB, 1}})), ids({{kA, 3}}))
      << "a start older than the shallow root";
}

}  // namespace
}  // namespace velkor::docengine::testing
