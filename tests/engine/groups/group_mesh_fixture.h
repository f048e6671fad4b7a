// Engines with MLS on the test mesh for the group tests: devices meet over
// Wi-Fi Direct (exchanging key packages), an admin creates a group and
// invites, and the frames a device queued can be taken off its link
// undelivered to look inside them.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/mls/mls_mesh_support.h"
#include "group_mesh/group_mesh_state.h"
#include "mls/manager/mls_manager.h"

namespace velkor::engine::testing {

class GroupMeshFixture : public ::testing::Test {
 protected:
  // A device with MLS on the mesh; its user id is its identity address.
  // `with_relay` switches on group registration and relay broadcasts.
  std::string add_device(std::uint64_t max_group_members = 50, bool with_relay = false) {
    stores_.push_back(std::make_unique<MlsStores>());
    const MlsStores& stores = *stores_.back();
    const std::string address = identity_address(stores);
    backends_.emplace(address, stores.secure.get());
    EngineConfig config = mls_mesh_config(address);
    config.protocol.group.max_group_members = max_group_members;
    config.protocol.group.relay_enabled = with_relay;
    config.protocol.group.relay_broadcast_enabled = with_relay;
    config.protocol.data_layer_enabled = data_layer_enabled;
    MeshNode& added = mesh.add_node(address, std::move(config));
    EXPECT_TRUE(added.engine->initialize_mls(stores.secure, stores.state).has_value());
    return address;
  }

  // Links the two devices and lets `a` discover `b`: key packages and
  // adverts go both ways.
  void meet(const std::string& a, const std::string& b) {
    mesh.link_wifi(a, b);
    engine(a).handle_neighbor_discovered(b, protocol::TransportType::WifiDirect);
    mesh.settle();
  }

  // Alice, Bob and Carol, Alice having met the other two, and Alice's
  // group with Bob invited (the invitation not delivered yet).
  void three_devices_and_a_group() {
    alice = add_device();
    bob = add_device();
    carol = add_device();
    meet(alice, bob);
    meet(alice, carol);
    group = create_group(alice);
    ASSERT_TRUE(engine(alice).invite_to_group(group, bob).has_value());
  }

  Velkor& engine(std::string_view user) { return *mesh.node(user).engine; }
  // The device's MLS storage, which logs every call.
  mls::testing::TestBackend& mls_backend(const std::string& user) { return *backends_.at(user); }
  MeshNode& node(std::string_view user) { return mesh.node(user); }

  std::string create_group(const std::string& admin, std::string_view name = "Team") {
    auto roster = engine(admin).create_group(name);
    EXPECT_TRUE(roster.has_value()) << (roster ? "" : roster.error().display());
    return roster ? roster->group_id : std::string();
  }

  // The invitation, delivered and settled.
  void invite(const std::string& admin, const std::string& group, const std::string& invitee) {
    auto invited = engine(admin).invite_to_group(group, invitee);
    ASSERT_TRUE(invited.has_value()) << invited.error().display();
    mesh.settle();
  }

  // Everything the device queued on its Wi-Fi Direct link, taken off
  // undelivered.
  std::vector<core::Message> take_wifi_frames(std::string_view user) {
    std::vector<core::Message> frames;
    while (auto frame = node(user).wifi->get_next_message()) {
      if (!*frame) break;
      if (auto decoded = decode_mesh_frame((*frame)->bytes)) frames.push_back(std::move(*decoded));
    }
    return frames;
  }

  static std::vector<core::Message> with_prefix(const std::vector<core::Message>& frames, std::string_view prefix) {
    std::vector<core::Message> found;
    for (const core::Message& frame : frames) {
      if (frame.content.starts_with(prefix)) found.push_back(frame);
    }
    return found;
  }

  std::map<std::string, mls::GroupRole> roles(std::string_view user, const std::string& group) {
    auto read = engine(user).group_roles(group);
    EXPECT_TRUE(read.has_value());
    return read ? *read : std::map<std::string, mls::GroupRole>{};
  }

  // The manager of the device, for arranging metadata by hand.
  template <typename F>
  auto with_manager(std::string_view user, F&& body) {
    auto guard = engine(user).mls_manager()->read();
    return body(**guard);
  }

  // For the fixtures that replicate documents between the devices.
  bool data_layer_enabled = false;
  TestMesh mesh;
  std::string alice;
  std::string bob;
  std::string carol;
  std::string group;

 private:
  std::vector<std::unique_ptr<MlsStores>> stores_;
  std::map<std::string, mls::testing::TestBackend*, std::less<>> backends_;
};

}  // namespace velkor::engine::testing
