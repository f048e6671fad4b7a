// Receiving group traffic on the mesh: three devices deliver every message
// exactly once, a message ahead of its commit waits with its acknowledgement
// withheld, and commits are judged against the committer's admin rights.
#include <fmt/format.h>

#include <algorithm>

#include "engine/groups/group_mesh_fixture.h"
#include "engine/support/logged_count.h"
#include "group_mesh/bounded_base64.h"
#include "group_mesh/commit_payload.h"
#include "group_mesh/message_payload.h"
#include "group_mesh/welcome_payload.h"
#include "platform/codec/base64.h"
#include "platform/mls/framing.h"
#include "sealed/envelope.h"

namespace velkor::engine::testing {
namespace {

using mls::GroupRole;
using protocol::TransportType;

// Flattens a node's received group messages to "sender:content" strings. Sorting removes the
// arrival order, which the tests do not fix, while repeats are kept, so comparing with an expected
// list also catches a message delivered twice.
std::vector<std::string> received_texts(const MeshNode& node) {
  std::vector<std::string> texts;
  for (const ProtocolEvent& e : *node.events) {
    if (const auto* received = e.get_if<ProtocolEvent::GroupMessageReceived>()) {
      texts.push_back(received->sender + ":" + received->content);
    }
  }
  std::sort(texts.begin(), texts.end());
  return texts;
}

// Lines with the message whose field "error" is `error`.
std::size_t logged_with_error(const platform::log::CaptureSink& sink, std::string_view message,
                              std::string_view error) {
  std::size_t count = 0;
  for (const auto& record : sink.records()) {
    if (record.message != message) continue;
    // The match is exact on name and value, and the && binds tighter than the conditional, so a
    // field adds 1 only when both agree. Pass the full error text; a fragment counts 0.
    for (const auto& field : record.fields) count += field.name == "error" && field.value == error ? 1 : 0;
  }
  return count;
}

// Completes the triangle on top of the base fixture: Alice has already met both others, and SetUp
// adds the missing link between Bob and Carol. The log capture is a member, so it exists before
// SetUp runs, and the counts in the tests cover lines logged during setup too.
class GroupReceiveMesh : public GroupMeshFixture {
 protected:
  void SetUp() override {
    three_devices_and_a_group();
    // Only the link is made here. Bob has not discovered Carol, so a test in which he invites her
    // must trigger that exchange first.
    mesh.link_wifi(bob, carol);
    // Also delivers the invitation that the base fixture left queued, so Bob is in the group when
    // a test body starts.
    mesh.settle();
  }

  platform::log::ScopedCapture capture;
};

TEST_F(GroupReceiveMesh, ThreeDevicesDeliverEveryMessageExactlyOnce) {
  invite(alice, group, carol);
  const auto* added = node(bob).first<ProtocolEvent::GroupMemberAdded>();
  ASSERT_NE(added, nullptr);  // bob applied the commit that added carol
  // Start from empty event lists, so that the later comparison sees only the three messages sent
  // below.
  for (const std::string& device : {alice, bob, carol}) node(device).events->clear();
  for (const std::string& device : {alice, bob, carol}) {
    auto sent = engine(device).send_group_message(group, "from " + device.substr(0, 8), std::nullopt, std::nullopt);
    ASSERT_TRUE(sent.has_value()) << sent.error().display();
    // A group of three gives two entries for each send, one for each member other than the sender.
    EXPECT_EQ(sent->size(), 2U);
  }
  mesh.settle();
  // Time moves on after the mesh has settled, so that a copy delivered late would show up as an
  // extra entry in the comparison below.
  mesh.tick_all(1'000);
  for (const std::string& device : {alice, bob, carol}) {
    std::vector<std::string> expected;
    for (const std::string& other : {alice, bob, carol}) {
      // Each device expects the texts of the other two and not its own. Alice, for example,
      // expects one line from Bob and one from Carol, so a lost, repeated or echoed message breaks
      // the equality.
      if (other != device) expected.push_back(other + ":from " + other.substr(0, 8));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(received_texts(node(device)), expected);
  }
  EXPECT_EQ(roles(bob, group).at(carol), GroupRole::Member);  // stored from the admin's commit
  EXPECT_TRUE(engine(bob).group_mesh().pending_group_messages.empty());
}

TEST_F(GroupReceiveMesh, AMessageAheadOfItsCommitWaitsAndItsAcknowledgementFollows) {
  // Calls the engine directly because the invite() helper settles the mesh, which would deliver
  // the commit to Bob at once.
  ASSERT_TRUE(engine(alice).invite_to_group(group, carol).has_value());
  const auto from_alice = take_wifi_frames(alice);
  const auto commits = with_prefix(from_alice, group_mesh::kGroupCommitPrefix);
  ASSERT_EQ(commits.size(), 1U);
  // Only the welcome goes on to Carol. She joins at the new epoch while the commit stays in
  // `commits`, leaving Bob one epoch behind her.
  for (const core::Message& frame : with_prefix(from_alice, group_mesh::kGroupWelcomePrefix)) {
    mesh.inject_wifi(carol, alice, frame);
  }
  mesh.settle();
  ASSERT_TRUE(engine(carol).group_mesh().group_members.contains(group));
  // Discards whatever Carol queued while joining, so the next take starts from an empty link.
  take_wifi_frames(carol);

  ASSERT_TRUE(engine(carol).send_group_message(group, "early", std::nullopt, std::nullopt).has_value());
  const auto copies = with_prefix(take_wifi_frames(carol), group_mesh::kGroupMessagePrefix);
  // The message is queued as one copy per recipient; the test needs the copy addressed to Bob and
  // hands it over itself to see the dispatch outcome.
  const auto to_bob = std::find_if(copies.begin(), copies.end(), [&](const core::Message& m) { return m.recipient == bob; });
  ASSERT_NE(to_bob, copies.end());
  EXPECT_EQ(engine(bob).dispatch_inbound_message(*to_bob, TransportType::WifiDirect).kind,
            DispatchOutcome::Kind::Unacknowledged);
  EXPECT_EQ(engine(bob).dispatch_inbound_message(*to_bob, TransportType::WifiDirect).kind,
            DispatchOutcome::Kind::Unacknowledged);  // the retransmission while it waits
  EXPECT_EQ(logged_count(capture.sink(), "Duplicate of a still-pending group message, deferring ACK"), 1U);
  // Two dispatches leave one entry: the second copy is recognised by the first one still waiting
  // and is not buffered again.
  ASSERT_EQ(engine(bob).group_mesh().pending_group_messages.queues().at(group).size(), 1U);
  // Empties Bob's link, so an acknowledgement found further down must have been queued after the
  // commit arrived.
  take_wifi_frames(bob);

  // Nothing settles or ticks between this call and the checks below, so applying the commit must
  // itself drain the waiting message and queue its acknowledgement.
  EXPECT_EQ(engine(bob).dispatch_inbound_message(commits[0], TransportType::WifiDirect).kind,
            DispatchOutcome::Kind::Handled);
  EXPECT_EQ(received_texts(node(bob)), std::vector<std::string>{carol + ":early"});
  EXPECT_TRUE(engine(bob).group_mesh().pending_group_messages.empty());
  const auto answers = take_wifi_frames(bob);
  const auto ack = std::find_if(answers.begin(), answers.end(), [&](const core::Message& m) {
    return m.recipient == carol && m.metadata.contains("ack_for");
  });
  ASSERT_NE(ack, answers.end());
  // The acknowledgement refers to the id of the buffered message, not to that of the commit that
  // released it.
  EXPECT_EQ(ack->metadata.at("ack_for"), to_bob->id.to_string());
  EXPECT_EQ(ack->metadata.at("ack_hop_count"), "0");
  EXPECT_EQ(ack->metadata.at("ack_transport"), "wifiDirect");
  EXPECT_EQ(ack->priority, core::MessagePriority::Low);
  EXPECT_FALSE(ack->requires_ack);
  // Once delivered, a late copy is an ordinary duplicate.
  EXPECT_EQ(engine(bob).dispatch_inbound_message(*to_bob, TransportType::WifiDirect).kind,
            DispatchOutcome::Kind::Handled);
  EXPECT_EQ(received_texts(node(bob)).size(), 1U);
}

// Commit enforcement inside MLS is off here, so the commit applies; the
// admin policy then reports it and stores nothing it claims.
TEST_F(GroupReceiveMesh, ACommitFromAMemberWhoIsNotAdminIsReportedAndStoresNoRole) {
  // SetUp only linked these two. Bob needs Carol's key package before he can invite her.
  engine(bob).handle_neighbor_discovered(carol, TransportType::WifiDirect);
  mesh.settle();
  // Bob's device is made to believe it is an admin; Alice's is not.
  with_manager(bob, [&](const auto& manager) {
    // Written to Bob's own metadata only, so his engine lets the invitation through while Alice
    // still judges him by the role she has stored.
    ASSERT_TRUE(manager->set_member_role(group, bob, GroupRole::Admin).has_value());
  });
  ASSERT_TRUE(engine(bob).invite_to_group(group, carol).has_value());
  mesh.settle();
  const auto* report = node(alice).first<ProtocolEvent::GroupUnauthorizedMembershipChange>();
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->committer, bob);
  EXPECT_EQ(report->added, std::vector<std::string>{carol});
  // Not enforced means the commit took effect in MLS and was only reported, which is why an event
  // for Carol's addition is still expected below.
  EXPECT_FALSE(report->enforced);
  EXPECT_EQ(report->reason, "sender_not_admin");
  EXPECT_FALSE(roles(alice, group).contains(carol));
  EXPECT_EQ(logged_count(capture.sink(), "Ignoring role from commit: sender is not admin"), 1U);
  const ProtocolEvent::GroupMemberAdded* added = nullptr;
  for (const ProtocolEvent& e : *node(alice).events) {
    // Selects by user id, since the list may also hold additions of other members.
    if (const auto* event = e.get_if<ProtocolEvent::GroupMemberAdded>(); event && event->user_id == carol) added = event;
  }
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->authorized, false);
}

TEST_F(GroupReceiveMesh, AnAppliedCommitWhoseClaimDoesNotMatchIsReportedAndStoresNothing) {
  // The genuine commit is taken off the link, so the altered copy is the only one Bob processes.
  ASSERT_TRUE(engine(alice).invite_to_group(group, carol).has_value());
  const auto commits = with_prefix(take_wifi_frames(alice), group_mesh::kGroupCommitPrefix);
  ASSERT_EQ(commits.size(), 1U);
  auto payload = group_mesh::GroupMlsCommitPayload::parse(
      std::string_view(commits[0].content).substr(group_mesh::kGroupCommitPrefix.size()));
  ASSERT_TRUE(payload.has_value());
  // Only the claim around the commit changes; the ciphertext is untouched. MLS therefore still
  // applies it and adds Carol, and the comparison with "someone-else" fails. Alice is an admin, so
  // the refusal cannot come from her rights.
  payload->affected_member = "someone-else";
  payload->role = GroupRole::Admin;
  engine(bob).handle_group_commit_message("carrier-1", alice, payload->serialize());
  EXPECT_EQ(logged_count(capture.sink(),
                         "SECURITY: Commit affected_member does not match actual MLS state delta — possible forgery"),
            1U);
  const ProtocolEvent::GroupMemberAdded* added = nullptr;
  for (const ProtocolEvent& e : *node(bob).events) {
    if (const auto* event = e.get_if<ProtocolEvent::GroupMemberAdded>(); event && event->user_id == carol) added = event;
  }
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->authorized, false);
  const auto* report = node(bob).first<ProtocolEvent::GroupUnauthorizedMembershipChange>();
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->reason, "affected_member_mismatch");
  EXPECT_FALSE(report->enforced);
  // Neither the member really added nor the one claimed gets a role, although the payload asked
  // for Admin.
  EXPECT_FALSE(roles(bob, group).contains(carol));
  EXPECT_FALSE(roles(bob, group).contains("someone-else"));
}

TEST_F(GroupReceiveMesh, CommitsThatCannotBeReadOrAppliedEndCleanly) {
  struct Case {
    std::string payload;
    std::string line;
  };
  const std::string g = group;
  // Each payload breaks one thing: missing fields, an empty ciphertext, a field one character over
  // the encoded limit, an empty group id, and valid base64 that holds no usable commit. Doubled
  // braces are fmt's escape for literal ones.
  const Case cases[] = {
      {R"({"group_id":"g"})", "Failed to parse GroupMlsCommit payload"},
      {fmt::format(R"({{"group_id":"{}","commit_type":"add","ciphertext":"","epoch":1}})", g),
       "Received Commit with empty ciphertext, cannot advance MLS epoch"},
      {fmt::format(R"({{"group_id":"{}","commit_type":"add","ciphertext":"{}","epoch":1}})", g,
                   std::string(group_mesh::kMaxEncodedFieldBytes + 1, 'A')),
       "Failed to decode commit ciphertext"},
      {R"({"group_id":"","commit_type":"add","ciphertext":"AA==","epoch":1})",
       "Rejecting group commit with invalid group id"},
      {fmt::format(R"({{"group_id":"{}","commit_type":"add","ciphertext":"AAAA","epoch":1}})", g),
       "Permanently failed to process group commit (not retriable)"},
  };
  for (const Case& c : cases) {
    const GroupCommitOutcome outcome = engine(bob).process_group_commit(alice, c.payload);
    EXPECT_EQ(outcome.kind, GroupCommitOutcome::Kind::Done) << c.line;
    // The capture accumulates over the loop, so a count of 1 also shows that no earlier case ended
    // in this line.
    EXPECT_EQ(logged_count(capture.sink(), c.line), 1U) << c.line;
  }
  EXPECT_TRUE(engine(bob).group_mesh().pending_commits.empty());
}

// A message framed by a sender outside the group's tree is a security
// refusal on both ways in, never a decryption failure to buffer and retry.
TEST_F(GroupReceiveMesh, AMessageFromANonMemberSenderIsRejectedAsASecurityEvent) {
  namespace lib = platform::mls;
  auto info = engine(bob).group_info(group);
  ASSERT_TRUE(info && *info);
  const struct {
    lib::Sender sender;
    std::string named;
  } cases[] = {{lib::SenderExternal{3}, "External(3)"},
               {lib::SenderNewMemberProposal{}, "NewMemberProposal"},
               {lib::SenderNewMemberCommit{}, "NewMemberCommit"}};
  // Gives each carrier its own id (first byte 1, 2, then 3), so that a later case is not skipped
  // as a duplicate of an earlier one from Alice.
  std::uint8_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    lib::PublicMessage framed;
    framed.content = lib::FramedContent{.group_id = Bytes(group.begin(), group.end()),
                                        .epoch = (*info)->epoch,
                                        .sender = c.sender,
                                        .authenticated_data = {},
                                        .content = lib::Proposal{lib::Remove{0}}};
    // Filler bytes, not a real signature. The expected error names the sender role, so the refusal
    // must not depend on a valid signature.
    framed.auth.signature = Bytes(64, 7);
    const Bytes wire = lib::encode(lib::MlsMessage{.version = lib::ProtocolVersion::Mls10, .message = framed});
    const std::string refusal = "Unsupported sender: a message was authenticated to " + c.named +
                                ", which is not a group member; this SDK issues and expects only member senders";

    core::Message carrier;
    carrier.id = platform::codec::Uuid{.bytes = {++n}};
    group_mesh::GroupMlsMessagePayload payload;
    payload.group_id = group;
    payload.ciphertext = platform::codec::base64_encode(wire);
    payload.epoch = (*info)->epoch;
    // First way in: the group message payload, with the framed bytes as base64 inside it.
    EXPECT_EQ(engine(bob).handle_group_mls_message(carrier, alice, payload.serialize(), std::nullopt),
              DispatchOutcome::rejected());
    // The error text contains the sender's name, which differs per case, so the count stays 1
    // although the capture spans the whole loop.
    EXPECT_EQ(logged_with_error(capture.sink(), "SECURITY: rejecting a group message from an unsupported sender role",
                                refusal),
              1U);

    const sealed::EncryptedMessage envelope{.group_id = *sealed::GroupId::create(group),
                                            .message_type = sealed::MlsMessageType::Application,
                                            .epoch = (*info)->epoch,
                                            .ciphertext = wire,
                                            .sender_id = alice,
                                            .timestamp_ms = 0};
    // Second way in: the same bytes unencoded in a sealed envelope. It logs a different line but
    // must carry the same error text.
    EXPECT_EQ(engine(bob).handle_encrypted_payload(alice, envelope.to_json(), carrier, std::nullopt),
              DispatchOutcome::rejected());
    EXPECT_EQ(logged_with_error(capture.sink(),
                                "SECURITY: group leaf does not prove the identity it claims, rejecting message", refusal),
              1U);
  }
  EXPECT_TRUE(engine(bob).group_mesh().pending_group_messages.empty());
  EXPECT_EQ(node(bob).count("protocol.message.decryption_failed"), 0U);
}

}  // namespace
}  // namespace velkor::engine::testing
