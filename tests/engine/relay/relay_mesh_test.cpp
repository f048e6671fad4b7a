// Three engines in a line over BLE: the middle one relays a message between
// the two ends, and the acknowledgement comes back the same way.
#include <gtest/gtest.h>

#include "delivery/outbox.h"
#include "engine/support/test_mesh.h"
#include "reliability/ack_manager.h"
#include "reliability/mesh_relay.h"

namespace velkor::engine::testing {
namespace {

TEST(RelayMesh, MiddleEngineCarriesAMessageAndItsAcknowledgement) {
  TestMesh mesh;
  for (const char* name : {"alice", "bob", "carol"}) mesh.add_node(name);
  mesh.link_ble("alice", "bob");
  mesh.link_ble("bob", "carol");

  auto sent = mesh.node("alice").engine->send_message_core("carol", "through the middle", {});
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
  mesh.settle();
  // Held back at bob until its hold-back passes.
  EXPECT_TRUE(mesh.node("carol").delivered.empty());
  for (int i = 0; i < 10; ++i) mesh.tick_all(100);

  MeshNode& bob = mesh.node("bob");
  MeshNode& carol = mesh.node("carol");
  ASSERT_EQ(carol.delivered.size(), 1U);
  EXPECT_EQ(carol.delivered[0].id, *sent);
  EXPECT_EQ(carol.delivered[0].hop_count, 1);
  EXPECT_EQ(carol.count("protocol.message.received"), 1U);

  ASSERT_GE(bob.count("protocol.message.relayed"), 1U);
  const auto* relayed = bob.first<ProtocolEvent::MessageRelayed>();
  EXPECT_EQ(relayed->message_id, sent->to_string());
  EXPECT_EQ(relayed->sender, "alice");
  EXPECT_EQ(relayed->recipient, "carol");
  EXPECT_EQ(relayed->hop_count, 1);
  EXPECT_TRUE(bob.delivered.empty());

  MeshNode& alice = mesh.node("alice");
  ASSERT_EQ(alice.count("protocol.message.delivered"), 1U);
  EXPECT_FALSE(alice.engine->ack_manager().is_pending(*sent));
  EXPECT_EQ(alice.engine->outbox().find(*sent), nullptr);

  const reliability::MeshRelayCounters& counters = bob.engine->mesh_relay().counters;
  EXPECT_EQ(counters.frames_relayed, 2U);  // the message and its acknowledgement
  EXPECT_EQ(counters.frames_queued, 2U);
  EXPECT_GE(counters.send_attempts, 2U);
  EXPECT_TRUE(bob.engine->mesh_relay().forward_queue.empty());
}

}  // namespace
}  // namespace velkor::engine::testing
