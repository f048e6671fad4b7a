// Two engines with MLS on the test mesh exchange end-to-end encrypted
// direct messages: messages sent before the session exists wait and go out
// sealed once the peer's encrypted confirmation decrypts; a sealed frame
// that overtakes its Welcome is parked and replayed after the join; and two
// engines that both create a session converge on one.
#include <gtest/gtest.h>

#include "engine/mls/mls_mesh_support.h"
#include "engine/pending_session/pending_session_queue.h"
#include "engine/sessions/session_layer_state.h"
#include "protocol/session/session_state.h"
#include "reliability/deduplicator.h"
#include "transport/wifi_direct/wifi_direct_transport.h"

namespace velkor::engine::testing {
namespace {

using protocol::TransportType;

struct NodeOptions {
  bool auto_key_exchange = true;
  bool queue_until_session = true;
};

class SealedMeshTest : public ::testing::Test {
 protected:
  std::string add(MlsStores& stores, NodeOptions options) {
    const std::string address = identity_address(stores);
    EngineConfig config = mls_mesh_config(address);
    config.protocol.encryption.require_encryption = true;
    config.protocol.encryption.auto_key_exchange = options.auto_key_exchange;
    config.protocol.encryption.auto_establish_sessions = options.queue_until_session;
    MeshNode& node = mesh.add_node(address, std::move(config));
    EXPECT_TRUE(node.engine->initialize_mls(stores.secure, stores.state).has_value());
    return node.user_id;
  }
  void watch_frames() {
    mesh.on_wifi_frame = [this](ByteView bytes) { frames.emplace_back(bytes.begin(), bytes.end()); };
  }
  bool any_frame_contains(std::string_view text) const {
    for (const Bytes& frame : frames) {
      if (std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()).find(text) !=
          std::string_view::npos) {
        return true;
      }
    }
    return false;
  }
  Velkor& engine(const std::string& who) { return *mesh.node(who).engine; }
  platform::codec::Uuid send(const std::string& from, const std::string& to, std::string text) {
    auto id = engine(from).send_message_core(to, std::move(text), SendMessageOptions{});
    EXPECT_TRUE(id.has_value()) << id.error().display();
    return id.value_or(platform::codec::Uuid{});
  }
  static std::vector<std::string> contents(const MeshNode& node) {
    std::vector<std::string> out;
    for (const core::Message& m : node.delivered) out.push_back(m.content);
    return out;
  }

  TestMesh mesh;
  MlsStores stores_a;
  MlsStores stores_b;
  std::vector<Bytes> frames;
};

TEST_F(SealedMeshTest, MessagesQueuedBeforeTheSessionGoOutSealedInOrderOnceConfirmed) {
  const std::string alice = add(stores_a, {});
  // Bob only joins: he never creates a session of his own.
  const std::string bob = add(stores_b, {.auto_key_exchange = false, .queue_until_session = true});
  mesh.link_wifi(alice, bob);
  watch_frames();

  const std::vector<std::string> texts = {"first secret", "second secret", "third secret"};
  std::vector<platform::codec::Uuid> ids;
  for (const std::string& text : texts) ids.push_back(send(alice, bob, text));
  ASSERT_EQ(engine(alice).pending_session_queue().total_count(), 3u);

  ASSERT_TRUE(engine(bob).send_key_package(alice, false).has_value());
  mesh.settle();

  EXPECT_TRUE(engine(alice).session_layer().confirmed_sessions.contains(bob));
  EXPECT_TRUE(engine(bob).session_layer().confirmed_sessions.contains(alice));
  EXPECT_EQ(engine(alice).pending_session_queue().total_count(), 0u);
  EXPECT_EQ(contents(mesh.node(bob)), texts);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const core::Message& got = mesh.node(bob).delivered.at(i);
    EXPECT_EQ(got.id, ids[i]);
    EXPECT_EQ(got.metadata.at("encrypted"), "true");
  }
  const auto* received = mesh.node(bob).first<ProtocolEvent::MessageReceived>();
  ASSERT_NE(received, nullptr);
  EXPECT_TRUE(received->encrypted);
  // Every message was acknowledged: Alice saw each delivered.
  EXPECT_EQ(mesh.node(alice).count("protocol.message.delivered"), 3u);

  // Later messages are sealed at once.
  send(alice, bob, "fourth secret");
  send(bob, alice, "reply secret");
  mesh.settle();
  EXPECT_EQ(contents(mesh.node(bob)).back(), "fourth secret");
  EXPECT_EQ(contents(mesh.node(alice)), std::vector<std::string>{"reply secret"});
  for (const std::string text : {"first secret", "second secret", "third secret", "fourth secret", "reply secret"}) {
    EXPECT_FALSE(any_frame_contains(text)) << text;
  }
  EXPECT_TRUE(any_frame_contains("__MLS_ENC__"));
}

TEST_F(SealedMeshTest, AFrameOvertakingItsWelcomeIsParkedThenDrainedAndAcknowledged) {
  const std::string alice = add(stores_a, {});
  const std::string bob = add(stores_b, {.auto_key_exchange = false, .queue_until_session = true});
  mesh.link_wifi(alice, bob);

  // Bob's key package reaches Alice; her Welcome waits on her link.
  ASSERT_TRUE(engine(bob).send_key_package(alice, false).has_value());
  mesh.route();
  mesh.receive_all();
  MeshNode& a = mesh.node(alice);
  std::vector<Bytes> held;
  while (auto frame = a.wifi->get_next_message()) {
    if (!*frame) break;
    held.push_back((*frame)->bytes);
  }
  ASSERT_FALSE(held.empty());
  // Alice's side is confirmed by an acknowledgement Bob could not yet send;
  // her next message is sealed at once and overtakes the Welcome.
  ASSERT_TRUE(engine(alice).transition_session_state(bob, "confirmation_ack_received").value_or(false));
  const platform::codec::Uuid id = send(alice, bob, "early secret");
  std::vector<Bytes> sealed;
  while (auto frame = a.wifi->get_next_message()) {
    if (!*frame) break;
    sealed.push_back((*frame)->bytes);
  }
  ASSERT_EQ(sealed.size(), 1u);

  MeshNode& b = mesh.node(bob);
  ASSERT_TRUE(b.wifi->on_data_received_from(sealed.front(), alice).has_value());
  mesh.receive_all();
  EXPECT_TRUE(b.delivered.empty());
  EXPECT_EQ(engine(bob).decryption_queue().total_count(), 1u);
  EXPECT_FALSE(engine(bob).deduplicator().contains(reliability::SeenKey::of(id, alice)));  // unacknowledged: a resend counts afresh
  EXPECT_EQ(stores_b.records->count({"pending_decrypt_entries", id.to_string()}), 1u);

  for (const Bytes& frame : held) ASSERT_TRUE(b.wifi->on_data_received_from(frame, alice).has_value());
  // The replayed message waits in the ready queue for the next poll.
  mesh.receive_all();
  mesh.receive_all();
  ASSERT_EQ(contents(b), std::vector<std::string>{"early secret"});
  EXPECT_EQ(b.delivered.front().metadata.at("delayed_decrypt"), "true");
  EXPECT_EQ(b.delivered.front().metadata.at("encrypted"), "true");
  const auto* received = b.first<ProtocolEvent::MessageReceived>();
  ASSERT_NE(received, nullptr);
  EXPECT_EQ(received->transport, "delayed");
  EXPECT_EQ(engine(bob).decryption_queue().total_count(), 0u);
  EXPECT_EQ(stores_b.records->count({"pending_decrypt_entries", id.to_string()}), 0u);
  // The deferred acknowledgement reaches Alice.
  mesh.settle();
  EXPECT_EQ(a.count("protocol.message.delivered"), 1u);
}

TEST_F(SealedMeshTest, BothSidesEstablishingAtOnceConvergeOnOneSession) {
  const std::string alice = add(stores_a, {});
  const std::string bob = add(stores_b, {});
  mesh.link_wifi(alice, bob);
  engine(alice).handle_neighbor_discovered(bob, TransportType::WifiDirect);
  mesh.settle();
  mesh.tick_all(5'000);

  for (const auto& [self, peer] : {std::pair{alice, bob}, std::pair{bob, alice}}) {
    EXPECT_TRUE(engine(self).session_layer().confirmed_sessions.contains(peer)) << self;
    EXPECT_EQ(*engine(self).load_session_state(peer), protocol::SessionState::Confirmed) << self;
  }
  send(alice, bob, "from alice");
  send(bob, alice, "from bob");
  mesh.settle();
  EXPECT_EQ(contents(mesh.node(bob)), std::vector<std::string>{"from alice"});
  EXPECT_EQ(contents(mesh.node(alice)), std::vector<std::string>{"from bob"});
}

}  // namespace
}  // namespace velkor::engine::testing
