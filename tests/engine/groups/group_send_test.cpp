// The group send on one device and on a pair: the refusals, the lone
// member, an engine that cannot send, and the rich rule.
#include <fmt/format.h>

#include "core/message.h"
#include "engine/groups/group_mesh_fixture.h"
#include "engine/mls/mls_state.h"
#include "group_mesh/message_payload.h"

namespace velkor::engine::testing {
namespace {

class GroupMeshSend : public GroupMeshFixture {
 protected:
  void SetUp() override {
    alice = add_device();
    group = create_group(alice);
  }

  std::uint64_t epoch() { return engine(alice).group_info(group)->value().epoch; }

  core::Message received(std::string content, std::uint32_t forward_count) {
    core::Message message;
    message.id = platform::codec::Uuid::v4();
    message.sender = "sam";
    message.recipient = alice;
    message.content = std::move(content);
    if (forward_count > 0) {
      message.forwarded_from = core::ForwardInfo{.original_sender = "orig",
                                                 .original_message_id = platform::codec::Uuid::v4(),
                                                 .original_timestamp = 1,
                                                 .forward_count = forward_count};
    }
    return message;
  }

};

TEST_F(GroupMeshSend, ALoneMemberSendsNothingAndSucceeds) {
  auto sent = engine(alice).send_group_message(group, "note to self", std::nullopt, std::nullopt);
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(sent->empty());
  const auto* event = node(alice).first<ProtocolEvent::GroupMessageSent>();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->member_count, 0U);
  EXPECT_TRUE(take_wifi_frames(alice).empty());
  EXPECT_EQ(engine(alice).group_mesh().directed_frame_counters.at(group).count, 0U);
}

TEST_F(GroupMeshSend, RefusalsComeBeforeAnyEncryption) {
  struct Case {
    std::string_view what;
    std::expected<std::vector<platform::codec::Uuid>, ProtocolError> result;
    std::string display;
  };
  core::Message file_chunk = received("chunk", 0);
  file_chunk.content_type = core::ContentType::FileChunk;
  const Case cases[] = {
      {"reserved send", engine(alice).send_group_message(group, "__MLS_ENC__x", std::nullopt, std::nullopt),
       "Message content must not start with a reserved internal prefix"},
      {"reserved forward", engine(alice).forward_message_to_group_core(received("__GRP_MLS_MSG__{}", 0), group, {}),
       "Cannot forward a message with reserved internal prefix content"},
      {"file chunk", engine(alice).forward_message_to_group_core(file_chunk, group, {}),
       "FileChunk is an internal content type and cannot be forwarded"},
      {"forward count", engine(alice).forward_message_to_group_core(received("hi", 100), group, {}),
       "Forward count 101 exceeds maximum of 100"},
      {"unknown group", engine(alice).send_group_message("group:none", "hi", std::nullopt, std::nullopt),
       "Group not found: group:none"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.what;
    EXPECT_EQ(c.result.error().display(), c.display) << c.what;
  }
  EXPECT_EQ(epoch(), 0U);
  EXPECT_TRUE(engine(alice).forward_message_to_group_core(received("hi", 99), group, {}).has_value());
}

// Each copy's seal is known from the send's one encryption: a send reads
// the group's stored state no more often for four members than for one.
TEST_F(GroupMeshSend, ASendReadsTheGroupStateAsOftenWhateverTheNumberOfMembers) {
  std::map<std::size_t, std::size_t> reads_by_members;
  for (const std::size_t members : {1U, 4U}) {
    while (engine(alice).group_info(group)->value().members.size() < members + 1) {
      const std::string member = add_device();
      meet(alice, member);
      invite(alice, group, member);
    }
    mls_backend(alice).calls.clear();
    auto sent = engine(alice).send_group_message(group, "hello", std::nullopt, std::nullopt);
    ASSERT_TRUE(sent.has_value());
    ASSERT_EQ(sent->size(), members);
    std::size_t reads = 0;
    for (const auto& call : mls_backend(alice).calls) reads += call.op == "load" ? 1 : 0;
    reads_by_members[members] = reads;
  }
  EXPECT_EQ(reads_by_members[4], reads_by_members[1]);
}

TEST_F(GroupMeshSend, AnEngineThatCannotSendReportsEveryMemberFailed) {
  const std::string bob = add_device();
  meet(alice, bob);
  invite(alice, group, bob);
  ASSERT_TRUE(engine(alice).pause().has_value());
  node(alice).events->clear();
  auto sent = engine(alice).send_group_message(group, "hi", std::nullopt, std::nullopt);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind(), ProtocolError::Kind::Transport);
  EXPECT_EQ(sent.error().display().find("All group message sends failed") != std::string::npos, true)
      << sent.error().display();
  const auto* failure = node(alice).first<ProtocolEvent::GroupMessagePartialFailure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->failed_members, std::vector<std::string>{bob});
  EXPECT_TRUE(failure->succeeded_members.empty());
  EXPECT_EQ(node(alice).count("protocol.group.message_sent"), 0U);
}

TEST_F(GroupMeshSend, ForwardsKeepTheirProvenanceOutsideWhenMembersAreNotRich) {
  const std::string bob = add_device();
  meet(alice, bob);
  invite(alice, group, bob);
  take_wifi_frames(alice);
  engine(alice).mls_state().key_package_pushes.erase(bob);
  core::Message original = received("look", 0);
  original.media_metadata = core::MediaMetadata{};
  node(alice).events->clear();
  ASSERT_TRUE(engine(alice).forward_message_to_group_core(original, group, std::nullopt).has_value());
  // Rich payloads are off: nobody counts as unknown and no key package is
  // pushed, but the media is dropped all the same.
  EXPECT_EQ(node(alice).count("protocol.group.rich_extras_dropped"), 1U);
  const auto frames = take_wifi_frames(alice);
  const auto copies = with_prefix(frames, group_mesh::kGroupMessagePrefix);
  ASSERT_EQ(copies.size(), 1U);
  auto payload = group_mesh::GroupMlsMessagePayload::parse(
      std::string_view(copies[0].content).substr(group_mesh::kGroupMessagePrefix.size()));
  ASSERT_TRUE(payload.has_value());
  ASSERT_TRUE(payload->forward_info.has_value());
  EXPECT_EQ(payload->forward_info->original_message_id, original.id);
  EXPECT_EQ(payload->forward_info->forward_count, 1U);
  EXPECT_TRUE(with_prefix(frames, "__MLS_KEY_PKG__").empty());
}

}  // namespace
}  // namespace velkor::engine::testing
