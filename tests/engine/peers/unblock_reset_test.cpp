// Blocking keeps a peer's session state and drops only its parked
// messages; unblocking resets everything held about the peer and asks it,
// with a key package flagged for reset, to start over.
#include <gtest/gtest.h>

#include <functional>

#include "engine/media/media_state.h"
#include "engine/mls/mls_mesh_support.h"
#include "engine/mls/mls_state.h"
#include "engine/sessions/session_layer_state.h"
#include "file_transfer/file_transfer_manager.h"
#include "platform/log/log.h"
#include "engine/support/logged_count.h"
#include "protocol/decryption_queue/persist_pending_decrypt.h"

namespace velkor::engine::testing {
namespace {

std::size_t named(const MeshNode& node, std::string_view name) {
  std::size_t count = 0;
  for (const ProtocolEvent& e : *node.events) count += e.name() == name ? 1 : 0;
  return count;
}

// Two MLS nodes on one Wi-Fi Direct link, with Alice's side of the session confirmed before a test
// body runs. The tests act on Alice's engine and look at her queues, stores and events; Bob is the
// peer being blocked.
class UnblockResetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alice = add(stores_a, true);
    // Bob does not exchange keys by himself, so the handshake starts from the one key package sent
    // for him below.
    bob = add(stores_b, false);
    mesh.link_wifi(alice, bob);
    ASSERT_TRUE(engine(bob).send_key_package(alice, false).has_value());
    mesh.settle();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without the
    // session.
    ASSERT_TRUE(engine(alice).session_layer().confirmed_sessions.contains(bob));
    // Drops the events of the handshake, so the counts in the tests start from zero.
    mesh.node(alice).events->clear();
  }
  std::string add(MlsStores& stores, bool auto_key_exchange) {
    const std::string address = identity_address(stores);
    EngineConfig config = mls_mesh_config(address);
    config.protocol.encryption.auto_key_exchange = auto_key_exchange;
    MeshNode& node = mesh.add_node(address, std::move(config));
    // A fatal assertion cannot be used in a function that returns a value, hence EXPECT here.
    EXPECT_TRUE(node.engine->initialize_mls(stores.secure, stores.state).has_value());
    return node.user_id;
  }
  Velkor& engine(const std::string& who) { return *mesh.node(who).engine; }
  bool stored(std::string_view category, std::string_view key) const {
    return stores_a.records->contains({std::string(category), std::string(key)});
  }

  // A frame from Bob that Alice parks as undecryptable, with its record.
  std::string park_frame_from_bob() {
    core::Message frame;
    frame.id = platform::codec::Uuid::v4();
    frame.sender = bob;
    frame.recipient = alice;
    frame.content = "__MLS_ENC__undecryptable";
    Velkor& a = engine(alice);
    // Parks the frame directly instead of sending it over the mesh, so the test does not depend on
    // how a failed decryption is handled. The returned id lets a test look for the frame's record
    // in storage.
    protocol::persist_pending_decrypt(a.decryption_queue(), a.config().encryption.pending_queue, a, bob, frame,
                                      protocol::TransportType::WifiDirect);
    return frame.id.to_string();
  }
  bool parked_from_bob() {
    const auto* entries = engine(alice).decryption_queue().entries(bob);
    // A peer with nothing parked may have no entry list at all or an empty one; both count as not
    // parked.
    return entries != nullptr && !entries->empty();
  }

  TestMesh mesh;
  MlsStores stores_a;
  MlsStores stores_b;
  std::string alice;
  std::string bob;
};

TEST_F(UnblockResetTest, BlockingDropsParkedMessagesAndKeepsTheSession) {
  Velkor& a = engine(alice);
  const std::string parked = park_frame_from_bob();
  ASSERT_TRUE(parked_from_bob());
  platform::log::ScopedCapture logs;
  ASSERT_TRUE(a.block_user(bob).has_value());
  // The second call shows that a repeat neither discards the queue again nor raises another event:
  // both counts below stay at one.
  ASSERT_TRUE(a.block_user(bob).has_value());
  EXPECT_FALSE(parked_from_bob());
  EXPECT_EQ(logged_count(logs.sink(), "Discarded pending decryption queue for blocked user"), 1u);
  // Record keys are pairs of category and key, so this looks for the frame's id under every
  // category.
  for (const auto& [key, value] : *stores_a.records) EXPECT_NE(key.second, parked) << key.first;
  EXPECT_TRUE(*a.mls_has_session(bob));
  EXPECT_EQ(named(mesh.node(alice), "protocol.user.blocked"), 1u);
}

TEST_F(UnblockResetTest, UnblockingResetsEverythingHeldAboutThePeer) {
  Velkor& a = engine(alice);
  // The block has to come before the state is set up, because blocking drops parked messages and
  // would remove the frame parked below.
  ASSERT_TRUE(a.block_user(bob).has_value());

  // Bob now holds every kind of state at Alice.
  MlsState& mls = a.mls_state();
  // Fills two places that are probed separately: the entry in memory and its stored record.
  a.store_peer_key_package(bob, Bytes{1, 2, 3}, 60'000);
  for (PeerSet* set : {&mls.capabilities.envelope_v1_peers, &mls.capabilities.ctrl_v2_peers,
                       &mls.capabilities.rich_peers, &mls.capabilities.attested_rich_peers}) {
    set->insert(bob);
  }
  // The inserts above only fill the sets in memory, so the stored capability record is written by
  // hand.
  ASSERT_TRUE(stores_a.state->store(kPeerCapabilitiesCategory, bob, Bytes{1}).has_value());
  // Records a push to Bob at the current time. Unblocking must send its own key package all the
  // same, as the single frame captured at the end shows.
  mls.key_package_pushes[bob] = KeyPackagePush{.pushed_at = mesh.clock().now_monotonic()};
  PayloadRequest queued;
  queued.recipient = bob;
  queued.content = "waiting for a session";
  queued.send_label = "test";
  ASSERT_TRUE(a.queue_pending_message(queued).has_value());
  park_frame_from_bob();
  file_transfer::FileChunk chunk{.file_id = "file-1",
                                 .file_name = "f.bin",
                                 .file_size = 8,
                                 .total_chunks = 2,
                                 .chunk_index = 0,
                                 .chunk_data = Bytes(4, 7),
                                 .file_checksum = std::string(64, '0')};
  // Only chunk 0 of 2 arrives, 4 of the 8 bytes, so the assembly stays open and can be seen being
  // cancelled.
  a.file_transfers().process_chunk(bob, chunk);
  // The key pairs the peer with a file id that differs from the transfer above, so this context
  // has to be cleared through its peer and not through the cancelled file.
  a.media_state().inbound[{bob, "file-2"}] = InboundMediaContext{};
  a.known_peers()[bob] = mesh.clock().now_monotonic();

  // Each probe reads the live state when called, so the same list can run before and after the
  // unblock.
  struct Probe {
    const char* what;
    std::function<bool()> held;
  };
  const Probe probes[] = {
      {"session", [&] { return *a.mls_has_session(bob); }},
      {"pending key package", [&] { return mls.peer_key_packages.contains(bob); }},
      {"key package record", [&] { return stored(kPeerKeyPackagesCategory, bob); }},
      {"envelope_v1_peers", [&] { return mls.capabilities.envelope_v1_peers.contains(bob); }},
      {"ctrl_v2_peers", [&] { return mls.capabilities.ctrl_v2_peers.contains(bob); }},
      {"rich_peers", [&] { return mls.capabilities.rich_peers.contains(bob); }},
      {"attested_rich_peers", [&] { return mls.capabilities.attested_rich_peers.contains(bob); }},
      {"capability record", [&] { return stored(kPeerCapabilitiesCategory, bob); }},
      {"queued session message", [&] { return a.peers_with_pending_messages().size() == 1; }},
      {"parked decrypt", [&] { return parked_from_bob(); }},
      {"inbound assembly", [&] { return a.file_transfers().inbound_count() == 1; }},
      {"inbound context", [&] { return !a.media_state().inbound.empty(); }},
  };
  // Without this pass, a kind of state that was never set up would look as if the unblock had
  // cleared it.
  for (const Probe& probe : probes) EXPECT_TRUE(probe.held()) << "before: " << probe.what;

  platform::log::ScopedCapture logs;
  ASSERT_TRUE(a.unblock_user(bob).has_value());
  for (const Probe& probe : probes) EXPECT_FALSE(probe.held()) << "after: " << probe.what;
  EXPECT_FALSE(a.session_layer().confirmed_sessions.contains(bob));

  std::vector<std::string> failed_reasons;
  for (const ProtocolEvent& e : *mesh.node(alice).events) {
    if (const auto* failed = e.get_if<ProtocolEvent::MessageFailed>()) failed_reasons.push_back(failed->reason);
  }
  // The queued message is not dropped silently: its failure is reported once, with the reset as
  // the reason. The parked frame from Bob adds no such event.
  EXPECT_EQ(failed_reasons, std::vector<std::string>{"Peer session state reset on unblock"});
  EXPECT_EQ(named(mesh.node(alice), "protocol.user.unblocked"), 1u);
  for (const char* line :
       {"Cleared pending key package for unblocked user", "Cleared pending encrypted messages for unblocked user",
        "Drained pending decryption queue for unblocked user",
        "Cancelled in-progress file transfers for unblocked user", "User unblocked"}) {
    EXPECT_EQ(logged_count(logs.sink(), line), 1u) << line;
  }

  // The key package Alice sent to Bob asks him to drop his side of the
  // session.
  std::vector<std::string> frames;
  // The hook must be in place before route(), which moves the frames waiting on the links; a frame
  // routed earlier would be missed.
  mesh.on_wifi_frame = [&](ByteView frame) { frames.emplace_back(frame.begin(), frame.end()); };
  mesh.route();
  // Also guards the access to frames[0] below.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_NE(frames[0].find("__MLS_KEY_PKG__"), std::string::npos);
  // The backslash belongs to the searched text: the key package is JSON carried inside a JSON
  // string, so its inner quotes are escaped on the wire.
  EXPECT_NE(frames[0].find(R"(session_reset\":true)"), std::string::npos);
}

}  // namespace
}  // namespace velkor::engine::testing
