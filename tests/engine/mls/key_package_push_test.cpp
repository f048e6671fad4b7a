// Pushing the local key package: the push map's bounds and re-push count,
// the rate-limited pool warning, and a refused send recording nothing.
#include <gtest/gtest.h>

#include "engine/mls/mls_mesh_support.h"
#include "engine/mls/mls_state.h"
#include "transport/transport_manager.h"

namespace velkor::engine::testing {
namespace {

using protocol::SecurityWarningCode;

// Pushes the key package of one MLS node to made-up peers and reads the outcome from the push map
// and from the security warnings among the node's events. The push helper adds the peer as a
// neighbour before it sends, so a send is refused only where a test takes the transports away.
// Tests also edit the map directly to reach its capacity, and move the mesh clock by hand to cross
// the warning interval.
std::size_t pool_warnings(const MeshNode& node) {
  std::size_t count = 0;
  for (const ProtocolEvent& e : *node.events) {
    const auto* w = e.get_if<ProtocolEvent::SecurityWarning>();
    if (w && w->reason_code == SecurityWarningCode::PushKeyPackagePoolExhausted) ++count;
  }
  return count;
}

class KeyPackagePushTest : public ::testing::Test {
 protected:
  void SetUp() override { self = &add_mls_node(mesh, stores); }
  // A Wi-Fi Direct neighbour the link accepts frames for.
  std::expected<void, ProtocolError> push(const std::string& peer, bool session_reset = false) {
    self->wifi->add_peer(peer);
    return self->engine->send_key_package(peer, session_reset);
  }
  MlsState& state() { return self->engine->mls_state(); }

  TestMesh mesh;
  MlsStores stores;
  MeshNode* self = nullptr;
};

TEST_F(KeyPackagePushTest, PushMapIsEmptiedWhenANewPeerArrivesAtCapacityAndResetsCounts) {
  ASSERT_TRUE(push("peer").has_value());
  EXPECT_EQ(state().key_package_pushes.at("peer").repush_count, 0u);
  // Set by hand to a non-zero value, so that an ordinary push, which keeps it, can be told from a
  // session reset, which returns it to 0.
  state().key_package_pushes.at("peer").repush_count = 3;
  ASSERT_TRUE(push("peer").has_value());
  EXPECT_EQ(state().key_package_pushes.at("peer").repush_count, 3u);
  ASSERT_TRUE(push("peer", true).has_value());
  EXPECT_EQ(state().key_package_pushes.at("peer").repush_count, 0u);

  // The entry for "peer" already counts, so the fillers number one less than the capacity.
  for (std::size_t i = 0; state().key_package_pushes.size() < kKeyPackagePushesCap; ++i) {
    state().key_package_pushes.emplace("filler-" + std::to_string(i), KeyPackagePush{});
  }
  // A known peer needs no new entry, so the full map stays as it is; the newcomer after it clears
  // everything and is left alone.
  ASSERT_TRUE(push("peer").has_value());
  EXPECT_EQ(state().key_package_pushes.size(), kKeyPackagePushesCap);
  ASSERT_TRUE(push("newcomer").has_value());
  EXPECT_EQ(state().key_package_pushes.size(), 1u);
  EXPECT_TRUE(state().key_package_pushes.contains("newcomer"));
}

TEST_F(KeyPackagePushTest, SharedPackagesWarnAtMostOncePerFiveMinutes) {
  std::size_t peers = 0;
  // The upper bound ends the loop if no warning ever comes, and the count check after it then
  // fails.
  while (pool_warnings(*self) == 0 && peers < mls::kPushPoolCapacity + 2) {
    ASSERT_TRUE(push("peer-" + std::to_string(peers++)).has_value());
  }
  // The pool covers one peer per slot; the first push beyond it has to share a package and raises
  // the warning.
  EXPECT_EQ(peers, mls::kPushPoolCapacity + 1);
  mesh.clock().advance_millis(299'000);
  ASSERT_TRUE(push("peer-late").has_value());
  EXPECT_EQ(pool_warnings(*self), 1u);
  // 299,000 + 1,000 ms is exactly five minutes since the first warning, and that is already enough
  // for the next.
  mesh.clock().advance_millis(1'000);
  ASSERT_TRUE(push("peer-later").has_value());
  EXPECT_EQ(pool_warnings(*self), 2u);
}

TEST_F(KeyPackagePushTest, ARefusedSendLeavesThePeerUnpushedAndBackfillTriesAgain) {
  self->engine->transport_manager().remove_transport(protocol::TransportType::WifiDirect);
  self->engine->transport_manager().remove_transport(protocol::TransportType::Ble);
  self->engine->transport_manager().remove_transport(protocol::TransportType::Internet);
  // Called directly, because the push helper would go to the Wi-Fi Direct link first.
  EXPECT_FALSE(self->engine->send_key_package("peer", false).has_value());
  EXPECT_FALSE(state().key_package_pushes.contains("peer"));
  // Backfill passes over peers found in the map, so an entry left by a failed send would keep this
  // peer from being tried again.
  self->engine->backfill_rich_capability({"peer"});
  EXPECT_FALSE(state().key_package_pushes.contains("peer"));
}

TEST_F(KeyPackagePushTest, BackfillSkipsPeersAlreadyPushedTo) {
  ASSERT_TRUE(push("peer").has_value());
  // The clock moves on after this, so a second push to the peer would show as a different time.
  const platform::time::Instant first = state().key_package_pushes.at("peer").pushed_at;
  mesh.clock().advance_millis(5'000);
  self->wifi->add_peer("other");
  self->engine->backfill_rich_capability({"peer", "other"});
  EXPECT_EQ(state().key_package_pushes.at("peer").pushed_at, first);
  EXPECT_TRUE(state().key_package_pushes.contains("other"));
}

}  // namespace
}  // namespace velkor::engine::testing
