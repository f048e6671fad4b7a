// The refusals of an invitation, in their order, and what each leaves
// behind.
#include <fmt/format.h>

#include "engine/groups/group_mesh_fixture.h"
#include "engine/mls/mls_state.h"
#include "group_mesh/welcome_payload.h"

namespace velkor::engine::testing {
namespace {

// Each test starts with alice as creator and sole member of the group, while bob has met her but
// is not invited. That meeting leaves bob's key package in alice's cache, so an invitation can
// succeed unless the test spoils one condition. The tests call the engine directly, then look at
// what the refusal or success left in the epoch, the cache and the stored record.
class GroupMeshInvite : public GroupMeshFixture {
 protected:
  void SetUp() override {
    alice = add_device(8);
    bob = add_device();
    meet(alice, bob);
    group = create_group(alice);
  }

  // Gives 0 for a failed lookup or an absent group as well as for a group that has not moved, so 0
  // shows only that no commit advanced the epoch.
  std::uint64_t epoch() {
    auto info = engine(alice).group_info(group);
    return info && *info ? (*info)->epoch : 0;
  }

};

TEST_F(GroupMeshInvite, RefusalsNameTheirCause) {
  // carol meets alice alone. bob was not introduced to her, yet his refusal below names his role
  // and not a missing key package: the admin check comes first.
  const std::string carol = add_device();
  meet(alice, carol);
  invite(alice, group, bob);
  struct Case {
    std::string inviter;
    std::string group_id;
    std::string invitee;
    ProtocolError::Kind kind;
    std::string display;
  };
  const Case cases[] = {
      {alice, group, "", ProtocolError::Kind::InvalidArgument, "Invalid recipient user ID: "},
      {bob, group, carol, ProtocolError::Kind::PermissionDenied, "Only admins can invite members"},
      {alice, "group:none", carol, ProtocolError::Kind::GroupNotFound, "Group not found: group:none"},
      {alice, "", carol, ProtocolError::Kind::Mls, "MLS error: Invalid group id: "},
      {alice, group, "stranger", ProtocolError::Kind::NoKeyPackage, "No key package available for recipient: stranger"},
  };
  for (const Case& c : cases) {
    auto refused = engine(c.inviter).invite_to_group(c.group_id, c.invitee);
    ASSERT_FALSE(refused.has_value()) << c.display;
    EXPECT_EQ(refused.error().kind(), c.kind) << c.display;
    // Only the start is compared, since a message may go on with a detail, as the one for an empty
    // group id does after its last colon.
    EXPECT_TRUE(refused.error().display().starts_with(c.display)) << refused.error().display();
  }
  // Read from bob's side: alice and bob, so none of the five refusals added a member.
  EXPECT_EQ(engine(bob).group_info(group)->value().members.size(), 2U);
}

TEST_F(GroupMeshInvite, TheMemberCeilingCountsTheCachedList) {
  // A reference into the engine's live cache, so edits here take effect at once. The names are
  // invented and the real group holds alice alone, which shows that the ceiling reads this list:
  // eight entries refuse, seven pass.
  auto& cached = engine(alice).group_mesh().group_members[group];
  cached = {"m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8"};
  auto refused = engine(alice).invite_to_group(group, bob);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ProtocolError::Kind::InvalidState);
  EXPECT_EQ(refused.error().display(), "Group has 8 members, cannot exceed 8 limit");
  cached.pop_back();  // seven pass the ceiling
  EXPECT_TRUE(engine(alice).invite_to_group(group, bob).has_value());
}

TEST_F(GroupMeshInvite, AKeyPackageExpiringThisMillisecondIsExpired) {
  auto& packages = engine(alice).mls_state().peer_key_packages;
  ASSERT_TRUE(packages.contains(bob));
  // Expiry equal to the current time is the boundary case: the package must already count as
  // expired.
  packages.at(bob).local_expires_at_ms = mesh.clock().now_unix_millis_u64();
  auto refused = engine(alice).invite_to_group(group, bob);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ProtocolError::Kind::InvalidState);
  EXPECT_EQ(refused.error().display(), fmt::format("Key package for {} has expired", bob));
  // The refusal evicts the package from memory only, and does so before the group changes.
  EXPECT_FALSE(packages.contains(bob));
  EXPECT_TRUE(engine(alice).load_peer_key_package(bob).has_value());  // the stored record stays
  EXPECT_EQ(epoch(), 0U);
}

TEST_F(GroupMeshInvite, AnEngineNotRunningRefusesBeforeTheGroupMoves) {
  ASSERT_TRUE(engine(alice).pause().has_value());
  auto refused = engine(alice).invite_to_group(group, bob);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ProtocolError::Kind::NotStarted);
  EXPECT_EQ(epoch(), 0U);
  // The key package survives the refusal, so the retry after resuming needs no new meeting.
  EXPECT_TRUE(engine(alice).mls_state().peer_key_packages.contains(bob));
  ASSERT_TRUE(engine(alice).resume().has_value());
  EXPECT_TRUE(engine(alice).invite_to_group(group, bob).has_value());
  EXPECT_EQ(epoch(), 1U);
}

TEST_F(GroupMeshInvite, TheInvitationConsumesTheKeyPackageAndCarriesCapabilities) {
  auto& state = engine(alice).mls_state();
  state.capabilities.rich_peers.insert(bob);
  state.capabilities.attested_data_v2_peers.insert(bob);
  ASSERT_TRUE(engine(alice).invite_to_group(group, bob).has_value());
  EXPECT_FALSE(state.peer_key_packages.contains(bob));
  // Unlike an expired package, a used one also leaves the store, so it cannot be loaded for a
  // second invitation.
  EXPECT_FALSE(engine(alice).load_peer_key_package(bob).has_value());
  const auto welcomes = with_prefix(take_wifi_frames(alice), group_mesh::kGroupWelcomePrefix);
  ASSERT_EQ(welcomes.size(), 1U);
  const std::string& content = welcomes[0].content;
  EXPECT_NE(content.find(fmt::format(R"("{}":"admin")", alice)), std::string::npos) << content;
  EXPECT_NE(content.find(fmt::format(R"("{}":"member")", bob)), std::string::npos) << content;
  EXPECT_NE(content.find(fmt::format(R"("created_by":"{}")", alice)), std::string::npos);
  EXPECT_NE(content.find(R"("group_name":"Team")"), std::string::npos);
  // Rich payloads and the data layer are off here: the inviter lists no
  // versions of its own, and the invitee is not listed among the members.
  EXPECT_EQ(content.find("member_rich"), std::string::npos);
  EXPECT_EQ(content.find("member_data"), std::string::npos);
  EXPECT_EQ(engine(alice).rich_versions_for_peer(bob), Bytes{1});
  EXPECT_EQ(engine(alice).data_versions_for_peer(bob), Bytes{2});
  // Slot 5 stands for version 6: adding bob there turns {2} into {2, 6}.
  state.capabilities.data_peers[5].insert(bob);
  EXPECT_EQ(engine(alice).data_versions_for_peer(bob), (Bytes{2, 6}));
  state.capabilities.attested_data_v2_peers.erase(bob);  // known for version 6 alone
  // Without version 2 the answer is no list at all, even though bob is still in the slot for
  // version 6.
  EXPECT_EQ(engine(alice).data_versions_for_peer(bob), std::nullopt);
}

}  // namespace
}  // namespace velkor::engine::testing
