// Two engines on the in-process mesh: a message to an absent peer waits,
// is retried with a growing delay and is delivered once the peer is
// rediscovered; one whose frames never arrive fails at the retry limit.
#include <gtest/gtest.h>

#include <vector>

#include "delivery/outbox.h"
#include "engine/support/test_mesh.h"
#include "reliability/ack_manager.h"
#include "reliability/retry_queue.h"

namespace velkor::engine::testing {
namespace {

using E = ProtocolEvent;

class RetryMeshTest : public ::testing::Test {
 protected:
  // Moves the clock on in steps, ticking every engine and letting frames
  // cross after each step.
  void run_for_millis(std::uint64_t millis, std::uint64_t step = 250) {
    for (std::uint64_t passed = 0; passed < millis; passed += step) {
      mesh.clock().advance_millis(step);
      for (MeshNode* node : nodes) EXPECT_TRUE(node->engine->process().has_value());
      mesh.settle();
    }
  }

  std::vector<const E::MessageRetrying*> retrying(const MeshNode& node) const {
    std::vector<const E::MessageRetrying*> found;
    for (const ProtocolEvent& e : *node.events) {
      if (const auto* data = e.get_if<E::MessageRetrying>()) found.push_back(data);
    }
    return found;
  }

  // Alice alone on the mesh with at most three retries; her link sees bob,
  // but bob is not on the mesh, so every frame to him is lost.
  MeshNode& alice_with_unreachable_bob() {
    EngineConfig config = mesh_config("alice");
    config.protocol.retry.max_retries = 3;
    MeshNode& alice = mesh.add_node("alice", std::move(config));
    nodes = {&alice};
    alice.ble->add_peer({.id = "bob", .discovered_at = mesh.clock().now_monotonic(), .rssi = -50});
    return alice;
  }

  TestMesh mesh;
  std::vector<MeshNode*> nodes;
};

TEST_F(RetryMeshTest, MessageToAnAbsentPeerIsRetriedThenDeliveredOnRediscovery) {
  MeshNode& alice = mesh.add_node("alice");
  MeshNode& bob = mesh.add_node("bob");
  nodes = {&alice, &bob};

  const auto sent = alice.engine->send_message_core("bob", "hello", {});
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
  ASSERT_EQ(alice.count("protocol.message.deferred"), 1U);

  // Retries after 1 s, then 2 s, then 4 s, each announced with its time.
  const std::int64_t deferred_at = mesh.clock().now_unix_millis();
  run_for_millis(7'000);
  const std::vector<const E::MessageRetrying*> retries = retrying(alice);
  ASSERT_EQ(retries.size(), 3U);
  const std::int64_t expected_next[] = {deferred_at + 1'000 + 2'000, deferred_at + 3'000 + 4'000,
                                        deferred_at + 7'000 + 8'000};
  for (std::size_t i = 0; i < retries.size(); ++i) {
    EXPECT_EQ(retries[i]->retry_count, i + 1);
    EXPECT_NEAR(static_cast<double>(retries[i]->next_retry_at), static_cast<double>(expected_next[i]), 250.0);
  }
  EXPECT_TRUE(bob.delivered.empty());

  // Bob comes into range: the discovery flushes the message at once.
  mesh.link_ble("alice", "bob");
  alice.engine->handle_neighbor_discovered("bob", std::nullopt);
  mesh.settle();
  ASSERT_EQ(bob.delivered.size(), 1U);
  EXPECT_EQ(bob.delivered[0].id, *sent);
  ASSERT_EQ(alice.count("protocol.message.delivered"), 1U);
  EXPECT_EQ(alice.first<E::MessageDelivered>()->message_id, sent->to_string());
  EXPECT_EQ(alice.engine->outbox().find(*sent), nullptr);
  EXPECT_EQ(alice.engine->retry_queue().size(), 0U);
  EXPECT_TRUE(alice.engine->known_peers().contains("bob"));

  // Nothing is sent twice afterwards.
  run_for_millis(60'000, 1'000);
  EXPECT_EQ(bob.delivered.size(), 1U);
  EXPECT_EQ(alice.count("protocol.message.failed"), 0U);
}

TEST_F(RetryMeshTest, FramesThatNeverArriveFailAtTheRetryLimit) {
  MeshNode& alice = alice_with_unreachable_bob();


  const auto sent = alice.engine->send_message_core("bob", "hello", {});
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
  ASSERT_EQ(alice.count("protocol.message.sent"), 1U);
  mesh.settle();
  EXPECT_GT(mesh.lost_frames(), 0U);

  const std::uint64_t timeout_ms = alice.engine->ack_manager().default_timeout_ms();
  run_for_millis(4 * timeout_ms + 1'000 + 2'000 + 4'000 + 8'000 + 1'000, 500);
  // A retry at each of the first three time-outs, then the failure once the
  // last resend's answer also had the back-off a fourth would have waited.
  const std::vector<const E::MessageRetrying*> retries = retrying(alice);
  ASSERT_EQ(retries.size(), 3U);
  for (std::size_t i = 0; i < retries.size(); ++i) EXPECT_EQ(retries[i]->retry_count, i);
  ASSERT_EQ(alice.count("protocol.message.failed"), 1U);
  const auto* failed = alice.first<E::MessageFailed>();
  EXPECT_EQ(failed->message_id, sent->to_string());
  EXPECT_EQ(failed->reason, "Max retries exceeded");
  EXPECT_EQ(failed->retry_count, 3U);
  EXPECT_EQ(alice.engine->outbox().find(*sent), nullptr);
  EXPECT_FALSE(alice.engine->ack_manager().is_pending(*sent));
  EXPECT_EQ(alice.engine->retry_queue().size(), 0U);
}

// An outbox flush (a link coming up) that sends a message waiting for its
// retry keeps it on its schedule: it is retried again and fails at the
// retry limit instead of waiting, unreported, for the outbox lifetime.
TEST_F(RetryMeshTest, AFlushKeepsAnOverdueMessageOnItsRetrySchedule) {
  MeshNode& alice = alice_with_unreachable_bob();
  const auto sent = alice.engine->send_message_core("bob", "hello", {});
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
  mesh.settle();

  const std::uint64_t timeout_ms = alice.engine->ack_manager().default_timeout_ms();
  run_for_millis(timeout_ms + 500, 500);
  ASSERT_EQ(retrying(alice).size(), 1U);
  ASSERT_TRUE(alice.engine->retry_queue().contains(sent->to_string()));
  alice.engine->flush_outbox();
  EXPECT_FALSE(alice.engine->retry_queue().contains(sent->to_string()));

  run_for_millis(4 * timeout_ms + 2'000 + 4'000 + 2'000, 500);
  ASSERT_EQ(alice.count("protocol.message.failed"), 1U);
  EXPECT_EQ(alice.first<E::MessageFailed>()->reason, "Max retries exceeded");
  EXPECT_EQ(alice.engine->outbox().find(*sent), nullptr);
}

}  // namespace
}  // namespace velkor::engine::testing
