// An engine released and rebuilt over the same secure and protocol-state
// storages: the second initialisation brings back the identity, the record
// key and every category the first one wrote through its normal writers,
// and holds the events its restores raise until start.
#include <gtest/gtest.h>

#include "delivery/outbox.h"
#include "engine/media/media_state.h"
#include "engine/mls/mls_mesh_support.h"
#include "engine/mls/mls_state.h"
#include "engine/pending_session/pending_session_queue.h"
#include "engine/sessions/session_layer_state.h"
#include "engine_storage_fixture.h"
#include "platform/log/log.h"
#include "protocol/media/media_transfer_descriptor.h"
#include "reliability/custody/custody_store.h"

namespace velkor::engine::testing {
namespace {

// Two engines are linked over a mesh until they share a confirmed session, then the first is
// filled with one record per category and copied into a plain snapshot. That engine is destroyed
// while its storages stay alive, and a second one with its own clock and event list is initialised
// over them. A snapshot of the second is compared field by field with the first, before start, so
// it shows what initialisation alone restored. Start is called last, to check the order in which
// held events come out.
constexpr std::string_view kInitialisedLine = "MLS encryption initialized with split secure and protocol-state storage";

// Holds copies, not references, because the values must still be readable after the engine they
// came from is destroyed.
struct Snapshot {
  std::string address;
  Bytes record_key;
  std::vector<std::string> blocked;
  std::set<std::string, std::less<>> confirmed;
  std::vector<std::string> welcome_peers;
  std::vector<std::string> key_package_peers;
  PeerCapabilitySets capabilities;
  bool bob_capable = false;
  std::size_t pending = 0;
  std::vector<platform::codec::Uuid> outbox;
  std::vector<std::string> media;
  bool custody_held = false;
  std::uint64_t lamport = 0;
};

// Keys come out in the map's own iteration order, and the test compares the resulting vectors
// element by element, so that order matters as well as the content.
template <typename Map>
std::vector<std::string> keys_of(const Map& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  return keys;
}

Snapshot snapshot(Velkor& engine, std::string_view bob) {
  Snapshot s;
  s.address = engine.local_user_id();
  // The key is copied byte by byte out of the view, since the view does not own the engine's
  // bytes.
  const ByteView key = engine.record_key().key();
  s.record_key.assign(key.begin(), key.end());
  s.blocked = engine.blocked_users();
  s.confirmed = engine.session_layer().confirmed_sessions;
  s.welcome_peers = keys_of(engine.session_layer().welcome_lifecycles);
  s.key_package_peers = keys_of(engine.mls_state().peer_key_packages);
  s.capabilities = engine.mls_state().capabilities;
  s.bob_capable = engine.is_encryption_capable(bob);
  s.pending = engine.pending_session_queue().total_count();
  for (const auto& [id, entry] : engine.outbox().entries()) s.outbox.push_back(id);
  s.media = keys_of(engine.media_state().descriptors);
  // Probes the one custody id the test inserts, so both sides of the restart must use 7.
  s.custody_held = engine.custody().holds(id_n(7));
  s.lamport = engine.lamport_clock();
  return s;
}

// Compares set by set, so that a failure names the capability that was lost.
void expect_same_sets(const PeerCapabilitySets& a, const PeerCapabilitySets& b) {
  EXPECT_EQ(a.envelope_v1_peers, b.envelope_v1_peers);
  EXPECT_EQ(a.rich_peers, b.rich_peers);
  EXPECT_EQ(a.ctrl_v2_peers, b.ctrl_v2_peers);
  EXPECT_EQ(a.data_peers, b.data_peers);
  EXPECT_EQ(a.attested_rich_peers, b.attested_rich_peers);
  EXPECT_EQ(a.attested_data_v2_peers, b.attested_data_v2_peers);
  EXPECT_EQ(a.attested_data_v6_peers, b.attested_data_v6_peers);
}

// Both engines of the restart use the same settings. The outbox lifetime is one hour (3,600,000
// ms) and custody is held for half an hour (1,800,000 ms), so records stamped with the current
// time are still fresh when the second engine reads them at that same time.
EngineConfig restart_config(const std::string& address) {
  EngineConfig config = mls_mesh_config(address);
  config.protocol.encryption.require_encryption = true;
  config.protocol.encryption.auto_establish_sessions = true;
  config.protocol.encryption.rich_payload_enabled = true;
  config.protocol.retry.outbox_max_lifetime_ms = 3'600'000;
  config.protocol.custody.enabled = true;
  config.protocol.custody.hold_ms = 1'800'000;
  return config;
}

TEST(InitializationRestart, AReleasedEngineComesBackAsItLeftOverTheSameStorages) {
  TestMesh mesh;
  MlsStores stores_a;
  MlsStores stores_b;
  const std::string alice = identity_address(stores_a);
  const std::string bob = identity_address(stores_b);
  {
    EngineConfig bob_config = restart_config(bob);
    // Bob does not exchange keys by himself, so the explicit send_key_package below is what starts
    // the session.
    bob_config.protocol.encryption.auto_key_exchange = false;
    ASSERT_TRUE(mesh.add_node(bob, std::move(bob_config)).engine->initialize_mls(stores_b.secure, stores_b.state));
  }
  MeshNode& first = mesh.add_node(alice, restart_config(alice));
  ASSERT_TRUE(first.engine->initialize_mls(stores_a.secure, stores_a.state).has_value());
  mesh.link_wifi(alice, bob);
  ASSERT_TRUE(mesh.node(bob).engine->send_key_package(alice, false).has_value());
  mesh.settle();
  Velkor& a = *first.engine;
  std::int64_t second_clock_ns = 0;
  ASSERT_TRUE(a.session_layer().confirmed_sessions.contains(bob));

  // Every other category through its normal writer.
  ASSERT_TRUE(a.block_user("mallory").has_value());
  // Carol never gets a session, which makes her the peer whose package must be back in memory
  // after the restart, and the one to whom a message has to be parked.
  a.store_peer_key_package("carol", Bytes{1, 2, 3}, 0);
  const std::int64_t now_ns = mesh.clock().now_unix_nanos();
  second_clock_ns = now_ns;
  // The live store and the storage are filled by separate calls: the insert is what the first
  // snapshot sees, the persist is what the second engine can restore. Custody times are in
  // milliseconds, hence the division by 1,000,000.
  a.custody().insert(custody_entry_n(7, now_ns / 1'000'000));
  a.persist_custody_record(custody_entry_n(7, now_ns / 1'000'000));
  PayloadRequest request;
  request.recipient = "carol";
  request.content = "parked until carol has a session";
  ASSERT_TRUE(a.queue_pending_message(request).has_value());
  protocol::MediaTransferDescriptor descriptor;
  descriptor.file_id = "file-01";
  descriptor.recipient = bob;
  descriptor.file_name = "photo.jpg";
  descriptor.file_size = 1000;
  descriptor.file_checksum = "abc";
  descriptor.queued_at_ns = now_ns;
  a.persist_media_descriptor(descriptor);
  // Persisting does not fill the live table, so the descriptor is also put there for the first
  // snapshot to list.
  a.media_state().descriptors.emplace(descriptor.file_id, descriptor);
  a.persist_lamport_clock(a.lamport_clock());
  const Snapshot before = snapshot(a, bob);
  // These checks keep the later comparisons meaningful: two empty snapshots would also be equal.
  ASSERT_EQ(before.pending, 1u);
  ASSERT_FALSE(before.welcome_peers.empty());
  ASSERT_EQ(before.key_package_peers.front(), "carol");
  ASSERT_TRUE(before.bob_capable);
  ASSERT_FALSE(before.capabilities.rich_peers.empty());
  // From here on the reference `a` dangles; only `before` and the storages may be used.
  first.engine.reset();
  // An older version's outbox record too large to move: its loss is held
  // for the host until start.
  const std::string lost_id = id_n(99).to_string();
  // With the marker in place adoption lists nothing, so it is removed to make the second
  // initialisation look through the secure storage again and find the 5 MiB record.
  stores_a.records->erase({"protocol_state_adoption", "v1"});
  stores_a.secure->entries[{"outbox", lost_id}] = Bytes(5 * 1024 * 1024, '{');

  platform::log::ScopedCapture capture;
  // The configured address is a placeholder; the identity event below must carry the stored
  // identity's address instead.
  EngineFixture second(restart_config("before-initialisation"));
  // The new engine has its own clock, set before initialisation so that the restores measure the
  // records' age as zero.
  second.clock->set_unix_nanos(second_clock_ns);
  ASSERT_TRUE(second.engine->initialize_mls(stores_a.secure, stores_a.state).has_value());
  Velkor& b = *second.engine;
  const auto* ready = first_event<ProtocolEvent::IdentityReady>(*second.events);
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->address, alice);

  const Snapshot after = snapshot(b, bob);
  EXPECT_EQ(after.address, before.address);
  EXPECT_EQ(after.record_key, before.record_key);
  EXPECT_EQ(after.blocked, before.blocked);
  EXPECT_EQ(after.confirmed, before.confirmed);
  EXPECT_EQ(after.welcome_peers, before.welcome_peers);
  // Bob's package stays on disk: his session exists.
  EXPECT_EQ(after.key_package_peers, std::vector<std::string>{"carol"});
  expect_same_sets(after.capabilities, before.capabilities);
  EXPECT_TRUE(after.bob_capable);
  EXPECT_EQ(after.pending, before.pending);
  EXPECT_EQ(after.outbox, before.outbox);
  EXPECT_EQ(after.media, before.media);
  EXPECT_TRUE(after.custody_held);
  // The clock may move forward over a restart but must not go back, and whatever value is live
  // must already be the persisted one.
  EXPECT_GE(after.lamport, before.lamport);
  EXPECT_EQ(b.lamport_persisted(), after.lamport);

  std::size_t lines = 0;
  for (const auto& record : capture.sink().records()) lines += record.message == kInitialisedLine ? 1 : 0;
  EXPECT_EQ(lines, 1u);

  // Only the identity is delivered during the call; the held loss comes
  // first at start, then the restored media descriptor's resend request.
  EXPECT_EQ(second.events->size(), 1u);
  EXPECT_EQ(b.held_event_count(), 1u);
  ASSERT_TRUE(b.start().has_value());
  std::vector<std::string> names;
  for (const ProtocolEvent& event : *second.events) names.emplace_back(event.name());
  // At least three rather than exactly three: start may raise further events, while the indexed
  // checks below need the first two to exist.
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[0], "protocol.identity.ready");
  EXPECT_EQ(names[1], "protocol.message.failed");
  EXPECT_EQ(second.events->at(1).get_if<ProtocolEvent::MessageFailed>()->message_id, lost_id);
  EXPECT_EQ(count_events(*second.events, "protocol.media.resend_required"), 1u);
}

}  // namespace
}  // namespace velkor::engine::testing
