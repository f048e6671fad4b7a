// Replicas editing all six container kinds at once, exchanging updates in
// random pairs, end with equal documents once everyone has heard everyone.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "docengine/doc/export_blob.h"
#include "docengine/doc/scripted_random.h"
#include "six_kind_edits.h"

namespace velkor::docengine {
namespace {

struct SixKindReplica {
  explicit SixKindReplica(PeerID peer)
      : random({peer, peer + 1, peer + 2}), doc(DocServices{&random, nullptr}), tree(testing::attach_tree_root(doc)) {}
  testing::ScriptedRandom random;
  SorvDoc doc;
  ContainerIdx tree;

  void receive(const SixKindReplica& from) {
    const auto blob = from.doc.export_blob(ExportMode{ExportMode::Updates{doc.oplog_vv()}});
    ASSERT_TRUE(blob);
    ASSERT_TRUE(doc.import(*blob));
  }
};

TEST(SixKindConvergenceTest, SeededReplicasConvergeAcrossDeliveryOrders) {
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    std::vector<std::unique_ptr<SixKindReplica>> replicas;
    for (PeerID p = 1; p <= 3; ++p) replicas.push_back(std::make_unique<SixKindReplica>(p * 0x1000));
    for (int step = 0; step < 150; ++step) {
      SixKindReplica& r = *replicas[rng() % replicas.size()];
      if (rng() % 4 == 0) {
        SixKindReplica& from = *replicas[rng() % replicas.size()];
        if (&from != &r) r.receive(from);
        ASSERT_FALSE(::testing::Test::HasFatalFailure()) << "seed " << seed << " step " << step;
        continue;
      }
      testing::random_six_kind_edit(r.doc, r.tree, rng, step);
      ASSERT_FALSE(::testing::Test::HasFatalFailure()) << "seed " << seed << " step " << step;
      r.doc.commit();
    }
    for (int round = 0; round < 2; ++round) {
      for (auto& into : replicas) {
        for (auto& from : replicas) {
          if (into != from) into->receive(*from);
        }
      }
    }
    for (const auto& r : replicas) {
      EXPECT_EQ(r->doc.get_deep_value().to_json(), replicas[0]->doc.get_deep_value().to_json()) << "seed " << seed;
    }
    // A replica built from one export of everything agrees too.
    SixKindReplica fresh(0x9000);
    fresh.receive(*replicas[0]);
    EXPECT_EQ(testing::without_empty_roots(fresh.doc.get_deep_value()),
              testing::without_empty_roots(replicas[0]->doc.get_deep_value())) << "seed " << seed;
  }
}

}  // namespace
}  // namespace velkor::docengine
