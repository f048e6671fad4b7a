// The inbound Welcome: what is acted on, what is refused, and which of the
// Welcome's claims this device takes over.
#include <fmt/format.h>

#include "engine/groups/group_mesh_fixture.h"
#include "engine/mls/mls_state.h"
#include "engine/support/logged_count.h"
#include "group_mesh/bounded_base64.h"
#include "group_mesh/management_payloads.h"
#include "group_mesh/rename_order.h"
#include "group_mesh/welcome_payload.h"

namespace velkor::engine::testing {
namespace {

using mls::GroupRole;

// Alice creates the group and invites bob; her Welcome is taken from her Wi-Fi frames before it
// reaches him and kept in parsed form. A test can then change single claims in it and hand the
// result straight to bob's engine. Bob is not yet a member when a test body begins.
class GroupMeshWelcome : public GroupMeshFixture {
 protected:
  void SetUp() override {
    alice = add_device();
    bob = add_device();
    meet(alice, bob);
    // The padded name separates two paths: bob's record holds the trimmed "Team", while his
    // member-added event carries " Team " as it was sent.
    group = create_group(alice, " Team ");
    ASSERT_TRUE(engine(alice).invite_to_group(group, bob).has_value());
    const auto welcomes = with_prefix(take_wifi_frames(alice), group_mesh::kGroupWelcomePrefix);
    ASSERT_EQ(welcomes.size(), 1U);
    // The prefix is cut off first, because both the parser and handle_group_welcome work on the
    // bare payload.
    auto read = group_mesh::GroupMlsWelcomePayload::parse(
        std::string_view(welcomes[0].content).substr(group_mesh::kGroupWelcomePrefix.size()));
    ASSERT_TRUE(read.has_value());
    payload = *read;
  }

  // The sender is always alice. Two calls that leave the carrier out share "carrier-1", so the
  // second counts as a repeat of the first message, whatever its payload holds.
  void deliver(const group_mesh::GroupMlsWelcomePayload& welcome, std::string_view carrier = "carrier-1") {
    engine(bob).handle_group_welcome(carrier, alice, welcome.serialize());
  }

  bool joined() { return engine(bob).group_mesh().group_members.contains(group); }

  group_mesh::GroupMlsWelcomePayload payload;
  // Being a member, the capture exists before SetUp runs and lasts for the whole test, so a log
  // count covers everything up to that point, not just the last step.
  platform::log::ScopedCapture capture;
};

TEST_F(GroupMeshWelcome, ACarrierIsActedOnOnceAndAKnownGroupStops) {
  engine(bob).handle_group_welcome("carrier-0", alice, "{not json");
  EXPECT_EQ(logged_count(capture.sink(), "Failed to parse GroupMlsWelcome payload"), 1U);
  deliver(payload);
  EXPECT_TRUE(joined());
  EXPECT_EQ(node(bob).count("protocol.group.member_added"), 1U);
  // The repeated carrier stops this delivery before the membership check: the "already a member"
  // line is still logged only once after the next delivery.
  deliver(payload);
  EXPECT_EQ(logged_count(capture.sink(), "Duplicate Welcome message, skipping"), 1U);
  deliver(payload, "carrier-2");
  EXPECT_EQ(logged_count(capture.sink(), "Ignoring duplicate Welcome — already a member of this group"), 1U);
  // A Welcome for a group already joined spends its carrier too, though nothing else comes of it.
  EXPECT_TRUE(engine(bob).group_mesh().seen_group_message_ids.contains(group_mesh::SeenGroupMessage::of(alice, "carrier-2")));
  EXPECT_EQ(node(bob).count("protocol.group.member_added"), 1U);
}

TEST_F(GroupMeshWelcome, AFailedJoinStillSpendsItsCarrier) {
  group_mesh::GroupMlsWelcomePayload broken = payload;
  // This text passes the decoding step and fails at the join, unlike the oversized field further
  // down, which is refused at decoding.
  broken.welcome_data = "AAAA";
  deliver(broken);
  EXPECT_EQ(logged_count(capture.sink(), "Failed to join mesh group"), 1U);
  deliver(payload);  // the same carrier id, now intact
  // A carrier stays spent whatever became of its Welcome, so a new attempt needs a new carrier id.
  EXPECT_EQ(logged_count(capture.sink(), "Duplicate Welcome message, skipping"), 1U);
  EXPECT_FALSE(joined());
  // One character over the bound for an encoded field, under a fresh carrier so that the duplicate
  // check does not answer first.
  broken.welcome_data = std::string(group_mesh::kMaxEncodedFieldBytes + 1, 'A');
  deliver(broken, "carrier-3");
  EXPECT_EQ(logged_count(capture.sink(), "Failed to decode welcome data"), 1U);
}

TEST_F(GroupMeshWelcome, NameCreatorAndRolesOfAnAdminInviterAreStored) {
  payload.member_roles.emplace("outsider", GroupRole::Admin);  // not in the joined roster
  payload.member_rich.emplace("outsider", Bytes{1});
  deliver(payload);
  ASSERT_TRUE(joined());
  // The whole map is compared, so an entry stored for the outsider would fail here even with alice
  // and bob correct.
  EXPECT_EQ(roles(bob, group), (std::map<std::string, GroupRole>{{alice, GroupRole::Admin}, {bob, GroupRole::Member}}));
  EXPECT_FALSE(engine(bob).mls_state().capabilities.attested_rich_peers.contains("outsider"));
  auto metadata = with_manager(bob, [&](const auto& manager) { return manager->group_metadata(group); });
  // The outer value says that the lookup worked, the inner one that the group has a record at all.
  ASSERT_TRUE(metadata.has_value() && metadata->has_value());
  EXPECT_EQ((*metadata)->name, "Team");
  EXPECT_EQ((*metadata)->created_by, alice);
  EXPECT_EQ(node(bob).first<ProtocolEvent::GroupMemberAdded>()->group_name, " Team ");
}

TEST_F(GroupMeshWelcome, RolesFromAnInviterTheyDoNotNameAdminAreRefused) {
  // The inviter's own entry in the claimed roles decides about all of them. With alice as Member
  // and bob as Admin, the stored map is empty, not reduced to bob's entry. The name and the
  // creator are judged separately, so the creator is still taken over.
  payload.member_roles[alice] = GroupRole::Member;
  payload.member_roles[bob] = GroupRole::Admin;
  payload.group_name = " \t";
  deliver(payload);
  ASSERT_TRUE(joined());
  EXPECT_EQ(logged_count(capture.sink(),
                         "SECURITY: Ignoring member roles from a Welcome whose sender is not an admin member of the "
                         "joined group"),
            1U);
  EXPECT_TRUE(roles(bob, group).empty());
  auto metadata = with_manager(bob, [&](const auto& manager) { return manager->group_metadata(group); });
  ASSERT_TRUE(metadata.has_value() && metadata->has_value());
  EXPECT_EQ((*metadata)->name, std::nullopt);  // a blank name stores none
  EXPECT_EQ((*metadata)->created_by, alice);
  EXPECT_EQ(node(bob).first<ProtocolEvent::GroupMemberAdded>()->group_name, " \t");
  // The creator stands in for the missing admins.
  EXPECT_EQ(engine(bob).is_group_admin(group, alice), true);
  EXPECT_EQ(engine(bob).is_group_admin(group, bob), false);
}

// A record kept from an earlier membership of the group (as older versions
// kept it after a removal) is not the new membership's: the Welcome's
// claims alone make the record.
TEST_F(GroupMeshWelcome, AJoinStartsFromACleanRecord) {
  // Planted before the join, each of the three values would show up afterwards if the Welcome were
  // merged into the old record instead of replacing it.
  with_manager(bob, [&](const auto& manager) {
    ASSERT_TRUE(manager->set_member_role(group, "mallory", GroupRole::Admin).has_value());
    ASSERT_TRUE(manager->set_group_creator(group, "mallory").has_value());
    ASSERT_TRUE(manager->set_group_name(group, "Old").has_value());
  });
  deliver(payload);
  ASSERT_TRUE(joined());
  // A merge would leave three entries here, with mallory still an admin.
  EXPECT_EQ(roles(bob, group), (std::map<std::string, GroupRole>{{alice, GroupRole::Admin}, {bob, GroupRole::Member}}));
  auto metadata = with_manager(bob, [&](const auto& manager) { return manager->group_metadata(group); });
  ASSERT_TRUE(metadata.has_value() && metadata->has_value());
  EXPECT_EQ((*metadata)->name, "Team");
  EXPECT_EQ((*metadata)->created_by, alice);
}

// A name set by a rename comes with the rename's stamp: the newcomer then
// refuses a rename the members put before it, as they do.
TEST_F(GroupMeshWelcome, ARenamedNameComesWithItsStamp) {
  // Bob joins before the rename and learns of it as a member; carol is invited after it and gets
  // the name with her Welcome. The order of these steps is what gives the loop below both cases.
  deliver(payload);
  carol = add_device();
  meet(alice, carol);
  ASSERT_TRUE(engine(alice).rename_group(group, "Crew").has_value());
  ASSERT_TRUE(engine(alice).invite_to_group(group, carol).has_value());
  mesh.settle();
  auto held = with_manager(alice, [&](const auto& manager) { return manager->group_metadata(group); });
  ASSERT_TRUE(held.has_value() && held->has_value());
  const auto stamp = group_mesh::held_rename_stamp(**held);
  ASSERT_TRUE(stamp.has_value());

  // One millisecond before the stamp alice holds is enough to order this rename before "Crew",
  // although it arrives later.
  const std::string earlier =
      group_mesh::GroupRenamePayload{group, "Earlier", alice, stamp->renamed_at_ms - 1}.serialize();
  for (const std::string& device : {bob, carol}) {
    engine(device).handle_group_rename("earlier", alice, earlier, mesh.clock().now_unix_millis());
    EXPECT_EQ((*engine(device).group_info(group))->name, "Crew") << device;
  }
}

TEST_F(GroupMeshWelcome, AWelcomeWithoutClaimsWritesNoMetadata) {
  payload.member_roles.clear();
  payload.group_name.reset();
  payload.created_by.reset();
  deliver(payload);
  ASSERT_TRUE(joined());
  auto metadata = with_manager(bob, [&](const auto& manager) { return manager->group_metadata(group); });
  ASSERT_TRUE(metadata.has_value());
  // The lookup succeeded but found no record, which differs from a record with empty fields.
  EXPECT_FALSE(metadata->has_value());
  // A member without a stored role counts as a plain Member.
  EXPECT_EQ(engine(bob).member_role(group, alice), GroupRole::Member);
  // With no creator recorded either, nobody stands in as admin, unlike in the test of the refused
  // roles.
  EXPECT_EQ(engine(bob).is_group_admin(group, alice), false);
}

}  // namespace
}  // namespace velkor::engine::testing
