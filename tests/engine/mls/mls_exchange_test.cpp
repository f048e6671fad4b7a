// Two engines with MLS meet on the mesh: key packages and adverts go both
// ways, signed control traffic passes the gates, forgeries do not, and a
// restart keeps what was learnt.
#include <gtest/gtest.h>

#include "engine/inbound/inbound_state.h"
#include "engine/mls/key_package_payload.h"
#include "engine/mls/mls_mesh_support.h"
#include "engine/mls/mls_state.h"
#include "engine/support/signed_frames.h"
#include "mls/storage/mls_namespaces.h"
#include "mls/control/control_signature.h"
#include "services/service_records.h"

namespace velkor::engine::testing {
namespace {

using protocol::SecurityWarningCode;
using protocol::TransportType;

// Gathers the codes in the order the node recorded them and keeps repeats, so comparing the result
// with a literal vector pins both the order of the warnings and how often each was raised.
std::vector<SecurityWarningCode> warning_codes(const MeshNode& node) {
  std::vector<SecurityWarningCode> codes;
  for (const ProtocolEvent& e : *node.events) {
    if (const auto* w = e.get_if<ProtocolEvent::SecurityWarning>()) codes.push_back(w->reason_code);
  }
  return codes;
}

// SetUp only creates the two engines and links them over Wi-Fi; no frame has been exchanged when a
// test body starts. A test that needs the peers to know each other calls meet() first.
class MlsExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MeshNode& a = add_mls_node(mesh, stores_a);
    MeshNode& b = add_mls_node(mesh, stores_b);
    alice = a.user_id;
    bob = b.user_id;
    mesh.link_wifi(alice, bob);
  }

  // Alice's discovery of Bob starts the exchange.
  void meet() {
    // Only Alice's engine is told of the neighbour, so whatever Bob learns in the exchange comes
    // from frames he receives. The assertions that follow depend on settle(), since until then the
    // exchange has not run its course.
    mesh.node(alice).engine->handle_neighbor_discovered(bob, TransportType::WifiDirect);
    mesh.settle();
  }

  // A control frame from Bob signed with Bob's own identity key.
  core::Message bob_frame(std::string content, mls::control::ControlPayloadVersion version) {
    // Builds the frame with Bob's engine and signs it with the private key read out of his own
    // manager. The signature is therefore genuine, and the payload version the caller picks is the
    // one thing that can make the frame unusual.
    Velkor& engine = *mesh.node(bob).engine;
    auto message = engine.build_control_message(alice, std::move(content), std::nullopt, std::nullopt, std::nullopt);
    EXPECT_TRUE(message.has_value());
    auto guard = engine.mls_manager()->read();
    auto keys = (**guard)->signer();
    auto pair = mls::IdentityKeyPair::from_private_key(keys->private_key.view());
    // Signing comes after the content is in place and uses the version passed in rather than the
    // one Bob's engine would choose. That is how a test obtains a version-1 frame from a peer that
    // has already moved to version 2.
    EXPECT_TRUE(mls::control::sign_control_message_with(*message, *pair, version).has_value());
    message->transport_peer_id = bob;
    return *message;
  }

  TestMesh mesh;
  // Kept in the fixture as well as handed to the engines, so a test can look at the raw records or
  // start another engine over the same storages.
  MlsStores stores_a;
  MlsStores stores_b;
  // Both ids are the encoded addresses of minted identities, not the literal names, and they are
  // the keys for mesh.node().
  std::string alice;
  std::string bob;
};

TEST_F(MlsExchangeTest, InitialisationTakesTheIdentityAddressAndAnnouncesIt) {
  MeshNode& a = mesh.node(alice);
  EXPECT_EQ(a.engine->local_user_id(), alice);
  EXPECT_TRUE(a.engine->address_known());
  EXPECT_TRUE(a.engine->mls_initialized());
  const auto* ready = a.first<ProtocolEvent::IdentityReady>();
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->address, alice);
  // A second call keeps the first identity and storages.
  MlsStores other;
  // The call succeeds although it is given different, empty stores. Had the engine adopted them,
  // it would have minted another identity and the address compared below would have changed.
  ASSERT_TRUE(a.engine->initialize_mls(other.secure, other.state).has_value());
  EXPECT_EQ(a.engine->local_user_id(), alice);
}

TEST_F(MlsExchangeTest, DiscoveryExchangesKeyPackagesAndCapabilitiesBothWays) {
  meet();
  // Runs the same checks from each side. Discovery was reported to Alice alone, so the pass for
  // Bob shows that her frames were enough to bring him to the same state.
  for (const auto& [self, peer] : {std::pair{alice, bob}, std::pair{bob, alice}}) {
    SCOPED_TRACE(self);
    Velkor& engine = *mesh.node(self).engine;
    EXPECT_TRUE(engine.mls_state().peer_key_packages.contains(peer));
    EXPECT_TRUE(engine.load_peer_key_package(peer).has_value());
    EXPECT_TRUE(engine.mls_state().key_package_pushes.contains(peer));
    EXPECT_TRUE(engine.mls_state().capabilities.ctrl_v2_peers.contains(peer));
    EXPECT_TRUE(engine.is_encryption_capable(peer));
    // Each node is checked against its own storages. Looking in the other node's stores would test
    // what that node had learnt about a different peer.
    const MlsStores& stores = self == alice ? stores_a : stores_b;
    // The arrow unwraps the result of the load and has_value() then asks about the optional
    // inside, so this tests that a record exists, not merely that the load went through.
    EXPECT_TRUE(stores.secure->load(mls::kNsEncryptionCapablePeers, peer)->has_value());
    EXPECT_TRUE(stores.records->contains({"peer_key_packages", peer}));
    EXPECT_TRUE(stores.records->contains({"peer_capabilities", peer}));
    EXPECT_TRUE(warning_codes(mesh.node(self)).empty());
  }
  // Alice's first key package went out under the older payload (she knew
  // nothing of Bob yet); Bob's reply, after her advert, under the new one,
  // and so did the frames of the session Alice then established.
  EXPECT_TRUE(mesh.node(alice).engine->holds_control_freshness(bob));
  EXPECT_TRUE(mesh.node(bob).engine->holds_control_freshness(alice));

  // Used as a probe of the payload version. Bob now holds Alice to freshness, and a version-1
  // typing frame from such a peer is refused, so its arrival shows that Alice signs with the newer
  // payload.
  ASSERT_TRUE(mesh.node(alice).engine->send_typing_indicator(bob, "conversation", true).has_value());
  mesh.settle();
  EXPECT_EQ(mesh.node(bob).count("protocol.typing.received"), 1u);
  EXPECT_TRUE(mesh.node(bob).engine->holds_control_freshness(alice));
}

TEST_F(MlsExchangeTest, ForgedDowngradedAndUnsignedFramesAreRefusedOncePerPeerAndCode) {
  meet();
  MeshNode& a = mesh.node(alice);
  // Drops the events recorded during the meeting, so the counts and codes below belong to the
  // injected frames alone.
  a.events->clear();

  // Signed by another address's key, claiming to be Bob.
  for (int i = 0; i < 2; ++i) {
    // The frame is signed again after its sender is changed to Bob, so the signature is made over
    // the frame as it claims to be. What remains wrong is the key, which belongs to another
    // identity.
    core::Message forged =
        signed_control_frame(R"(__TYPING__{"conversation_id":"c","is_typing":true,"timestamp_ms":1})", alice,
                             mesh.clock().now_unix_millis());
    forged.sender = bob;
    (void)mls::control::sign_control_message_with(forged, mls::testing::identity(),
                                                     mls::control::ControlPayloadVersion::V2);
    mesh.inject_wifi(alice, bob, forged);
  }
  // Bob is held to the freshness-bound payload: a version-1 frame is a downgrade.
  for (int i = 0; i < 2; ++i) {
    // The signature is Bob's own and matches the frame, so the refusal is about the version: the
    // code expected for this pair is StaleControlFrame, not ControlSignatureInvalid.
    mesh.inject_wifi(alice, bob,
                     bob_frame(R"(__TYPING__{"conversation_id":"c","is_typing":true,"timestamp_ms":1})",
                               mls::control::ControlPayloadVersion::V1));
  }
  // An unsigned key package.
  for (int i = 0; i < 2; ++i) {
    // Alice's engine builds the frame and only the sender is replaced; nothing here signs it. The
    // empty JSON body does not matter, because the expected code is about the absent signature.
    auto unsigned_frame =
        a.engine->build_control_message(alice, "__MLS_KEY_PKG__{}", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(unsigned_frame.has_value());
    unsigned_frame->sender = bob;
    mesh.inject_wifi(alice, bob, *unsigned_frame);
  }
  mesh.settle();

  EXPECT_EQ(a.count("protocol.typing.received"), 0u);
  // Six frames went in as three pairs, yet each of the four codes appears once: the second frame
  // of a pair adds no warning. The vector also fixes the order, so moving one of the loops means
  // reordering it.
  EXPECT_EQ(warning_codes(a), (std::vector<SecurityWarningCode>{
                                  SecurityWarningCode::SenderAddressMismatch,
                                  SecurityWarningCode::ControlSignatureInvalid,
                                  SecurityWarningCode::StaleControlFrame,
                                  SecurityWarningCode::UnsignedControlRejected,
                              }));
}

// The counterpart to the downgrade case above: a version-1 typing frame from Bob is refused, but a
// version-1 key package is taken without a warning and makes Alice push her own again.
TEST_F(MlsExchangeTest, AnOlderKeyPackageFromAPeerHeldToTheNewerPayloadIsAnsweredAgain) {
  meet();
  Velkor& a = *mesh.node(alice).engine;
  // Copied by value, because the map entry is expected to be overwritten by the second push.
  const platform::time::Instant first_push = a.mls_state().key_package_pushes.at(bob).pushed_at;
  // The final check is a strict greater-than. On a manual clock that stood still, a second push
  // would carry the same instant as the first and the test would fail.
  mesh.clock().advance_millis(1'000);
  KeyPackagePayload payload;
  payload.user_id = bob;
  // Three arbitrary bytes, not a usable key package. They come back unchanged from
  // load_peer_key_package(), so receiving one stores the bytes without demanding that they parse.
  payload.key_package_data = {1, 2, 3};
  payload.ctrl_versions = {2};
  mesh.inject_wifi(alice, bob,
                   bob_frame(std::string(kKeyPackageMessagePrefix) + write_key_package_payload(payload),
                             mls::control::ControlPayloadVersion::V1));
  mesh.settle();
  EXPECT_TRUE(warning_codes(mesh.node(alice)).empty());
  EXPECT_EQ(a.load_peer_key_package(bob)->key_package_data, (Bytes{1, 2, 3}));
  EXPECT_GT(a.mls_state().key_package_pushes.at(bob).pushed_at, first_push);
}

TEST_F(MlsExchangeTest, RestartOverTheSameStoragesKeepsAddressPoolAndGateFacts) {
  meet();
  std::vector<std::string> pool_before;
  {
    // The inner block releases the read guard before the second engine is started over the same
    // stores. Only the package ids are carried out of it, as copied strings.
    auto guard = mesh.node(alice).engine->mls_manager()->read();
    auto pool = (**guard)->pending_key_packages();
    ASSERT_TRUE(pool.has_value());
    for (const auto& bundle : *pool) pool_before.push_back(bundle.package_id);
  }

  // The new engine begins with a placeholder id and a clock of its own and never joins the mesh.
  // Everything it knows about Bob below must therefore come from the storages.
  auto restarted =
      Velkor::create(mls_mesh_config("before-initialisation"), std::make_shared<platform::time::ManualClock>());
  ASSERT_TRUE(restarted.has_value());
  Velkor& engine = **restarted;
  ASSERT_TRUE(engine.initialize_mls(stores_a.secure, stores_a.state).has_value());
  EXPECT_EQ(engine.local_user_id(), alice);
  EXPECT_TRUE(engine.is_encryption_capable(bob));
  EXPECT_TRUE(engine.holds_control_freshness(bob));
  // Peer key packages are not loaded into memory at start, unlike the capability and freshness
  // facts checked just before. cache_peer_key_package() brings in the stored one on request.
  EXPECT_TRUE(engine.mls_state().peer_key_packages.empty());
  engine.cache_peer_key_package(bob);
  EXPECT_TRUE(engine.mls_state().peer_key_packages.contains(bob));
  std::vector<std::string> pool_after;
  {
    auto guard = engine.mls_manager()->read();
    auto pool = (**guard)->pending_key_packages();
    ASSERT_TRUE(pool.has_value());
    for (const auto& bundle : *pool) pool_after.push_back(bundle.package_id);
  }
  // Equal ids in equal order mean the restart reused the pending key packages and neither added to
  // the pool nor replaced any of it.
  EXPECT_EQ(pool_after, pool_before);
}

// Mesh services between the two: Bob registers, Alice discovers it, then a
// request and its response travel with matching ids.
TEST_F(MlsExchangeTest, ServicesAreDiscoveredAndCalledAcrossTheMesh) {
  meet();
  Velkor& a = *mesh.node(alice).engine;
  Velkor& b = *mesh.node(bob).engine;
  b.register_service(services::LocalService{.service_id = "echo", .version = "1.0", .capabilities = {{"k", "v"}}});
  // The query id is returned at once, while the answer arrives as an event during settle(). The id
  // is what ties the two together.
  const std::string query = a.discover_services("echo");
  mesh.settle();
  const auto* found = mesh.node(alice).first<ProtocolEvent::ServiceDiscovered>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->query_id, query);
  EXPECT_EQ(found->provider_peer_id, bob);

  // This id links the whole call: Bob's event carries it, he passes it back when responding, and
  // Alice's response event must show the same value.
  auto request_id = a.send_service_request(bob, "echo", "get", "ping");
  ASSERT_TRUE(request_id.has_value()) << request_id.error().display();
  mesh.settle();
  const auto* request = mesh.node(bob).first<ProtocolEvent::ServiceRequestReceived>();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->request_id, *request_id);
  EXPECT_EQ(request->sender, alice);

  auto message_id = b.respond_to_service_request(*request_id, alice, "echo", "ok", "pong");
  ASSERT_TRUE(message_id.has_value()) << message_id.error().display();
  mesh.settle();
  const auto* response = mesh.node(alice).first<ProtocolEvent::ServiceResponseReceived>();
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->request_id, *request_id);
  EXPECT_EQ(response->body, "pong");
  EXPECT_TRUE(b.unregister_service("echo"));
  // The first removal took the entry away, so a repeat reports false instead of succeeding again.
  EXPECT_FALSE(b.unregister_service("echo"));
  EXPECT_EQ(a.send_service_request("", "echo", "get", "x").error().kind(), ProtocolError::Kind::InvalidArgument);
}

}  // namespace
}  // namespace velkor::engine::testing
