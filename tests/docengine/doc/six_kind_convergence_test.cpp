// Replicas editing all six container kinds at once, exchanging updates in
// random pairs, end with equal documents once everyone has heard everyone.
// Each replica's own events rebuild a shadow of its value all along, and
// across checkouts to earlier versions and back.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "docengine/doc/doc_fixture.h"
#include "docengine/doc/export_blob.h"
#include "docengine/doc/scripted_random.h"
#include "event_shadow.h"
#include "six_kind_edits.h"

namespace velkor::docengine {
namespace {

struct SixKindReplica {
  explicit SixKindReplica(PeerID peer)
      : random({peer, peer + 1, peer + 2}), doc(DocServices{&random, nullptr}), tree(testing::attach_tree_root(doc)) {
    subscription = doc.subscribe_root([this](const DiffEvent& event) { shadow.apply(event); });
  }
  ~SixKindReplica() {
    if (subscription) doc.unsubscribe(*subscription);
  }
  testing::ScriptedRandom random;
  SorvDoc doc;
  ContainerIdx tree;
  testing::EventShadow shadow;
  std::optional<Observer::Registration> subscription;
  std::vector<Frontiers> versions;  // the state after each of its commits and imports

  void expect_shadow_equal(const std::string& where) const {
    ASSERT_EQ(shadow.value().to_json(), testing::EventShadow::normalized(doc.get_deep_value()).to_json()) << where;
  }

  // Moves the state to `to` (latest when absent) and delivers the events.
  void checkout(const std::optional<Frontiers>& to) {
    const auto moved = testing::checkout_and_emit(doc, to);
    ASSERT_TRUE(moved) << moved.error().display();
  }

  void receive(const SixKindReplica& from) {
    const auto blob = from.doc.export_blob(ExportMode{ExportMode::Updates{doc.oplog_vv()}});
    ASSERT_TRUE(blob);
    ASSERT_TRUE(doc.import(*blob));
    versions.push_back(doc.state_frontiers());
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
      } else {
        testing::random_six_kind_edit(r.doc, r.tree, rng, step);
        r.doc.commit();
        r.versions.push_back(r.doc.state_frontiers());
      }
      ASSERT_FALSE(::testing::Test::HasFatalFailure()) << "seed " << seed << " step " << step;
      r.expect_shadow_equal("seed " + std::to_string(seed) + " step " + std::to_string(step));
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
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
      r->expect_shadow_equal("seed " + std::to_string(seed) + " converged");
    }
    // Back and forth between earlier versions and the latest.
    for (int jump = 0; jump < 8; ++jump) {
      SixKindReplica& r = *replicas[rng() % replicas.size()];
      const std::string where = "seed " + std::to_string(seed) + " jump " + std::to_string(jump);
      std::optional<Frontiers> to;
      if (jump % 3 != 2 && !r.versions.empty()) to = r.versions[rng() % r.versions.size()];
      r.checkout(to);
      ASSERT_FALSE(::testing::Test::HasFatalFailure()) << where;
      r.expect_shadow_equal(where);
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
    }
    for (auto& r : replicas) {
      r->checkout(std::nullopt);
      r->expect_shadow_equal("seed " + std::to_string(seed) + " back to latest");
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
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
