// Devices form a group over the mesh: creation, invitation (Welcome to the
// invitee, commit to the others), joining, and one ciphertext fanned out
// to every other member.
#include "engine/groups/group_mesh_fixture.h"
#include "group_mesh/commit_payload.h"
#include "group_mesh/message_payload.h"
#include "group_mesh/welcome_payload.h"
#include "platform/codec/base64.h"

namespace velkor::engine::testing {
namespace {

using mls::GroupRole;

// Alice and Bob have met before each test, but no group exists yet; each test creates its own.
class GroupMeshFormation : public GroupMeshFixture {
 protected:
  void SetUp() override {
    alice = add_device();
    bob = add_device();
    meet(alice, bob);
  }
};

TEST_F(GroupMeshFormation, TwoDevicesFormAGroupAndAgreeOnRoles) {
  const std::string group = create_group(alice, "  Book club ");
  const auto* created = node(alice).first<ProtocolEvent::GroupCreated>();
  ASSERT_NE(created, nullptr);
  // The creation event carries the name exactly as the caller gave it, spaces included; trimming
  // shows only in the stored name checked further down.
  EXPECT_EQ(created->name, "  Book club ");
  invite(alice, group, bob);

  const auto* added_here = node(alice).first<ProtocolEvent::GroupMemberAdded>();
  ASSERT_NE(added_here, nullptr);
  EXPECT_EQ(added_here->user_id, bob);
  // The inviter's own event states that the change was authorized, while the invitee's event for
  // its own joining leaves that field unset.
  EXPECT_EQ(added_here->authorized, true);
  const auto* joined = node(bob).first<ProtocolEvent::GroupMemberAdded>();
  ASSERT_NE(joined, nullptr);
  EXPECT_EQ(joined->user_id, bob);
  EXPECT_EQ(joined->added_by, alice);
  EXPECT_EQ(joined->group_name, "  Book club ");  // as received
  EXPECT_EQ(joined->authorized, std::nullopt);

  // Both devices must hold the same view: the creator is Admin and the invitee Member, though Bob
  // learned of the group only through the invitation.
  for (const std::string& device : {alice, bob}) {
    EXPECT_EQ(roles(device, group), (std::map<std::string, GroupRole>{{alice, GroupRole::Admin}, {bob, GroupRole::Member}}));
    EXPECT_EQ(engine(device).list_groups(), std::vector<std::string>{group});
  }
  auto info = engine(bob).group_info(group);
  ASSERT_TRUE(info.has_value() && info->has_value());
  EXPECT_EQ((*info)->name, "Book club");  // the joiner stores the trimmed name
  EXPECT_EQ((*info)->members.size(), 2U);
  // The cached member list has to match what group_info reports, because group_member_list answers
  // from the cache when it has an entry.
  EXPECT_EQ(engine(bob).group_mesh().group_members.at(group), (*info)->members);
}

TEST_F(GroupMeshFormation, EachSendEncryptsOnceAndPutsOneCopyPerOtherMember) {
  const std::string group = create_group(alice);
  invite(alice, group, bob);
  // Drops the events of the setup, so the checks below concern this send alone.
  node(alice).events->clear();
  auto sent = engine(alice).send_group_message(group, "hello", std::nullopt, std::string("reply-1"));
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
  // One id per copy, and the sender gets none: with two members that makes one id, and
  // member_count below is 1 as well.
  ASSERT_EQ(sent->size(), 1U);
  const auto* event = node(alice).first<ProtocolEvent::GroupMessageSent>();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->member_count, 1U);
  EXPECT_EQ(event->message_ids, std::vector<std::string>{(*sent)[0].to_string()});

  const auto copies = with_prefix(take_wifi_frames(alice), group_mesh::kGroupMessagePrefix);
  ASSERT_EQ(copies.size(), 1U);
  EXPECT_EQ(copies[0].recipient, bob);
  // The returned id is the id of the frame itself, so a caller can match it to the copy that went
  // out.
  EXPECT_EQ(copies[0].id, (*sent)[0]);
  EXPECT_EQ(copies[0].priority, core::MessagePriority::Medium);
  auto payload =
      group_mesh::GroupMlsMessagePayload::parse(std::string_view(copies[0].content).substr(group_mesh::kGroupMessagePrefix.size()));
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->group_id, group);
  EXPECT_EQ(payload->reply_to, "reply-1");
  // A plain send leaves both fields out of the payload; only the reply reference was asked for.
  EXPECT_FALSE(payload->forward_info || payload->message_id);
  EXPECT_TRUE(platform::codec::base64_decode(payload->ciphertext).has_value());

  // Bob's send reaches Alice the same way.
  auto back = engine(bob).send_group_message(group, "hi", core::MessagePriority::High, std::nullopt);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  const auto replies = with_prefix(take_wifi_frames(bob), group_mesh::kGroupMessagePrefix);
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0].recipient, alice);
  // An explicit priority reaches the copy, whereas Alice's send without one went out as Medium.
  EXPECT_EQ(replies[0].priority, core::MessagePriority::High);
}

TEST_F(GroupMeshFormation, ALaterInviteCommitsToTheOthersOnlyAndTheNewcomerJoins) {
  const std::string carol = add_device();
  meet(alice, carol);
  const std::string group = create_group(alice);
  invite(alice, group, bob);
  // Calls the engine directly, so the frames it queues can be taken and examined before any of
  // them is delivered.
  ASSERT_TRUE(engine(alice).invite_to_group(group, carol).has_value());
  const auto frames = take_wifi_frames(alice);
  const auto commits = with_prefix(frames, group_mesh::kGroupCommitPrefix);
  ASSERT_EQ(commits.size(), 1U);  // never to the inviter itself or the invitee
  EXPECT_EQ(commits[0].recipient, bob);
  EXPECT_EQ(commits[0].priority, core::MessagePriority::High);
  // The match is on raw JSON text, so it also pins the spelling of the keys and that role directly
  // follows affected_member.
  EXPECT_NE(commits[0].content.find(R"("commit_type":"add")"), std::string::npos);
  EXPECT_NE(commits[0].content.find(R"("affected_member":")" + carol + R"(","role":"member")"), std::string::npos);
  const auto welcomes = with_prefix(frames, group_mesh::kGroupWelcomePrefix);
  ASSERT_EQ(welcomes.size(), 1U);
  EXPECT_EQ(welcomes[0].recipient, carol);
  // Only the Welcome is handed on, and that must be enough for Carol to join with all three
  // members. Bob's commit is not delivered here, so his view is not checked.
  for (const core::Message& frame : welcomes) mesh.inject_wifi(carol, alice, frame);
  mesh.settle();
  auto info = engine(carol).group_info(group);
  ASSERT_TRUE(info.has_value() && info->has_value());
  EXPECT_EQ((*info)->members.size(), 3U);
  EXPECT_EQ(roles(carol, group).at(alice), GroupRole::Admin);
}

// A secure session between two devices must not show up among the groups a user sees, on either
// side.
TEST_F(GroupMeshFormation, SessionGroupsAreNeverListed) {
  const std::string group = create_group(alice);
  auto session = engine(alice).establish_secure_session_core(bob);
  ASSERT_TRUE(session.has_value()) << session.error().display();
  mesh.settle();
  // Confirms that the session exists first; without it, Bob's empty list would prove nothing.
  EXPECT_EQ(engine(bob).mls_has_session(alice), true);
  EXPECT_TRUE(engine(bob).list_groups()->empty());
  EXPECT_EQ(engine(alice).list_groups(), std::vector<std::string>{group});
}

}  // namespace
}  // namespace velkor::engine::testing
