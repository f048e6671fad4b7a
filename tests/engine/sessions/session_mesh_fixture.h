// Two engines with MLS on the test mesh, Wi-Fi Direct between them: Alice
// (automatic key exchange on) and Bob (off, so only Alice creates sessions).
#pragma once

#include <gtest/gtest.h>

#include "engine/mls/mls_mesh_support.h"
#include "engine/mls/mls_state.h"
#include "engine/sessions/session_layer_state.h"
#include "mls/manager/welcome_message.h"
#include "welcome_fixture.h"

namespace velkor::engine::testing {

inline constexpr std::string_view kWelcomeFramePrefix = "__MLS_WELCOME__";

inline std::vector<std::string> session_event_names(const MeshNode& node) {
  std::vector<std::string> names;
  for (const ProtocolEvent& e : *node.events) {
    const std::string name(e.name());
    if (name.starts_with("protocol.welcome.") || name.starts_with("protocol.secure_session.")) names.push_back(name);
  }
  return names;
}

class SessionMeshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string alice_address = identity_address(stores_a);
    EngineConfig alice_config = mls_mesh_config(alice_address);
    alice_config.protocol.encryption.auto_establish_sessions = auto_establish_;
    MeshNode& a = mesh.add_node(alice_address, std::move(alice_config));
    EXPECT_TRUE(a.engine->initialize_mls(stores_a.secure, stores_a.state).has_value());
    alice = a.user_id;
    // Bob answers nothing on his own: Alice alone creates the session, and
    // Bob, joining from her Welcome, sends no encrypted confirmation, so
    // only the probe and its acknowledgement confirm Alice's side.
    const std::string address = identity_address(stores_b);
    EngineConfig config = mls_mesh_config(address);
    config.protocol.encryption.auto_key_exchange = false;
    config.protocol.encryption.enabled = false;
    MeshNode& b = mesh.add_node(address, std::move(config));
    EXPECT_TRUE(b.engine->initialize_mls(stores_b.secure, stores_b.state).has_value());
    bob = b.user_id;
    mesh.link_wifi(alice, bob);
  }

  Velkor& engine(const std::string& who) { return *mesh.node(who).engine; }

  // The Welcome frame that reached Bob, read back from Alice's lifecycle.
  mls::WelcomeMessage sent_welcome() {
    const auto& record = engine(alice).session_layer().welcome_lifecycles.at(bob);
    const std::string& content = record.welcome_message.content;
    EXPECT_TRUE(content.starts_with(kWelcomeFramePrefix));
    auto welcome = mls::WelcomeMessage::from_json(std::string_view(content).substr(kWelcomeFramePrefix.size()));
    EXPECT_TRUE(welcome.has_value());
    return *welcome;
  }

  // Gives Alice one of Bob's key packages directly, good for `lifetime_ms`.
  void hand_key_package(std::uint64_t lifetime_ms = 0) {
    auto guard = engine(bob).mls_manager()->read();
    auto push = (**guard)->key_package_for_push(alice);
    ASSERT_TRUE(push.has_value());
    engine(alice).store_peer_key_package(bob, push->bundle.key_package_data, lifetime_ms);
  }

  // Alice establishes with Bob from a key package handed to her; nothing
  // is delivered yet.
  void establish() {
    hand_key_package();
    auto made = engine(alice).establish_secure_session_core(bob);
    ASSERT_TRUE(made.has_value() && made->has_value());
  }
  // The send road's first message creates the session and waits for it.
  void send_road_creates_the_session_once();

  bool auto_establish_ = false;
  TestMesh mesh;
  MlsStores stores_a;
  MlsStores stores_b;
  std::string alice;
  std::string bob;
};

}  // namespace velkor::engine::testing
