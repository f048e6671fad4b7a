// Groups over the Internet relay: the test plays the relay client, which
// answers registrations, delivers broadcasts to the other members as relay
// notices and reports back. Registrations and broadcasts left unanswered,
// the link's edges, the relay's notices and delivery reports.
#include <algorithm>

#include "engine/groups/group_mesh_fixture.h"
#include "engine/support/logged_count.h"
#include "group_mesh/message_payload.h"
#include "group_mesh/relay_broadcasts.h"
#include "platform/json/reader.h"
#include "transport/ingress.h"

namespace velkor::engine::testing {
namespace {

using transport::TransportStatus;

constexpr std::string_view kRegistrationPrefix = "__GRP_RELAY_REG__";

class GroupRelayMesh : public GroupMeshFixture {
 protected:
  void SetUp() override {
    alice = add_device(50, true);
    bob = add_device(50, true);
    carol = add_device(50, true);
    meet(alice, bob);
    meet(alice, carol);
    meet(bob, carol);
    for (const std::string& device : {alice, bob, carol}) {
      node(device).internet->set_status(TransportStatus::Available);
      engine(device).set_relay_capabilities({"group_delivery_v3"});
    }
    mesh.on_relay_frame = [this](std::string_view from, const core::Message& frame) {
      relay_inbox_.emplace_back(std::string(from), frame);
    };
  }

  // Alice's group with Bob and Carol, confirmed by the relay.
  void synced_group() {
    group = create_group(alice);
    invite(alice, group, bob);
    invite(alice, group, carol);
    relay_pass();
    ASSERT_EQ(engine(alice).group_relay_sync_state(group), GroupRelaySync::Synced);
    for (const std::string& device : {alice, bob, carol}) node(device).events->clear();
  }

  // A relay notice to the device: unsigned, over the Internet link, no peer.
  void relay_notice(const std::string& to, std::string content) {
    const core::Message notice = core::Message::build(
        core::Message::builder("relay", to, "chat").content(std::move(content)).requires_ack(false));
    (void)node(to).internet->on_data_received(*transport::serialize_for_transport(notice));
  }

  static std::string registered_group(std::string_view json) {
    auto body = platform::json::parse(json);
    for (const auto& [key, value] : body->as_object()) {
      if (key == "group_id") return value.as_string();
    }
    return {};
  }

  struct Pass {
    std::size_t registrations = 0;
    std::vector<group_mesh::GroupMlsMessagePayload> broadcasts;
  };

  // Settles the mesh while playing the relay client: registrations are
  // answered with "__GROUP_CREATED__", broadcasts (when `answer_broadcasts`)
  // delivered as "__GROUP_MSG__" to the other members and reported
  // delivered to them.
  Pass relay_pass(bool answer_broadcasts = true) {
    Pass pass;
    for (int round = 0; round < 8; ++round) {
      mesh.settle();
      if (relay_inbox_.empty()) break;
      auto inbox = std::move(relay_inbox_);
      relay_inbox_.clear();
      for (const auto& [from, frame] : inbox) {
        const std::string_view content = frame.content;
        if (content.starts_with(kRegistrationPrefix)) {
          ++pass.registrations;
          const std::string group_id = registered_group(content.substr(kRegistrationPrefix.size()));
          relay_notice(from, R"(__GROUP_CREATED__{"group_id":")" + group_id + R"(","name":"Team"})");
        } else if (content.starts_with(group_mesh::kRelayBroadcastPrefix)) {
          auto payload = group_mesh::GroupMlsMessagePayload::parse(content.substr(group_mesh::kRelayBroadcastPrefix.size()));
          if (!payload) continue;
          pass.broadcasts.push_back(*payload);
          if (answer_broadcasts) deliver_broadcast(from, *payload);
        }
      }
    }
    return pass;
  }

  // The relay's "__GROUP_MSG__" of a broadcast to every other member, and
  // its report naming them delivered.
  void deliver_broadcast(const std::string& from, const group_mesh::GroupMlsMessagePayload& payload) {
    std::string delivered;
    for (const std::string& member : {alice, bob, carol}) {
      if (member == from) continue;
      relay_notice(member, R"(__GROUP_MSG__{"sender":")" + from + R"(","group_id":")" + payload.group_id +
                               R"(","content":")" + payload.ciphertext + R"(","timestamp":"t","message_id":")" +
                               *payload.message_id + R"("})");
      delivered += (delivered.empty() ? "\"" : ",\"") + member + "\"";
    }
    mesh.settle();
    ASSERT_TRUE(engine(from)
                    .internet_group_report_received(R"({"group_id":")" + payload.group_id + R"(","message_id":")" +
                                                    *payload.message_id + R"(","delivered":[)" + delivered + "]}")
                    .has_value());
  }

  std::size_t received(const std::string& device) { return node(device).count("protocol.group.message_received"); }

  platform::log::ScopedCapture capture;

 private:
  std::vector<std::pair<std::string, core::Message>> relay_inbox_;
};

TEST_F(GroupRelayMesh, ABroadcastReachesEveryMemberOnceAndItsReportSettlesIt) {
  group = create_group(alice);
  EXPECT_EQ(engine(alice).group_relay_sync_state(group), GroupRelaySync::Pending);
  invite(alice, group, bob);
  invite(alice, group, carol);
  EXPECT_GE(relay_pass().registrations, 1U);
  EXPECT_EQ(engine(alice).group_relay_sync_state(group), GroupRelaySync::Synced);
  const auto* registered = node(alice).first<ProtocolEvent::GroupRelaySyncChanged>();
  ASSERT_NE(registered, nullptr);
  EXPECT_EQ(registered->reason, "registered");
  EXPECT_TRUE(registered->synced);
  for (const std::string& device : {alice, bob, carol}) node(device).events->clear();

  auto sent = engine(alice).send_group_message(group, "hello", std::nullopt, std::nullopt);
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
  ASSERT_EQ(sent->size(), 1U);
  EXPECT_TRUE(take_wifi_frames(alice).empty());  // no per-member copy
  const Pass pass = relay_pass();
  ASSERT_EQ(pass.broadcasts.size(), 1U);
  EXPECT_EQ(received(bob), 1U);
  EXPECT_EQ(received(carol), 1U);
  EXPECT_EQ(node(bob).first<ProtocolEvent::GroupMessageReceived>()->content, "hello");
  EXPECT_EQ(node(bob).first<ProtocolEvent::GroupMessageReceived>()->message_id, sent->at(0).to_string());
  EXPECT_TRUE(engine(alice).group_mesh().relay_broadcasts.empty());
  const auto* report = node(alice).first<ProtocolEvent::GroupMessageDeliveryReport>();
  ASSERT_NE(report, nullptr);
  EXPECT_TRUE(report->missed_reissued.empty());
}

TEST_F(GroupRelayMesh, MembersTheReportLeavesOutGetACopyTheOthersDropAsDuplicate) {
  synced_group();
  ASSERT_TRUE(engine(alice).send_group_message(group, "again", std::nullopt, std::nullopt).has_value());
  const Pass pass = relay_pass(false);
  ASSERT_EQ(pass.broadcasts.size(), 1U);
  const group_mesh::GroupMlsMessagePayload& broadcast = pass.broadcasts[0];
  // The relay reaches Bob but reports nobody delivered; Carol it names missed.
  relay_notice(bob, R"(__GROUP_MSG__{"sender":")" + alice + R"(","group_id":")" + group + R"(","content":")" +
                        broadcast.ciphertext + R"(","timestamp":"t","message_id":")" + *broadcast.message_id + R"("})");
  mesh.settle();
  const std::string report = R"({"group_id":")" + group + R"(","message_id":")" + *broadcast.message_id +
                             R"(","missed":[{"username":")" + carol + R"("}]})";
  ASSERT_TRUE(engine(alice).internet_group_report_received(report).has_value());
  mesh.settle();
  std::vector<std::string> others = *engine(alice).group_member_list(group);
  std::erase(others, alice);
  const auto* delivery = node(alice).first<ProtocolEvent::GroupMessageDeliveryReport>();
  ASSERT_NE(delivery, nullptr);
  EXPECT_EQ(delivery->missed_reissued, others);
  EXPECT_EQ(received(bob), 1U);  // the re-issued copy carried the broadcast's id
  EXPECT_EQ(received(carol), 1U);
  // The same report again finds nothing tracked.
  ASSERT_TRUE(engine(alice).internet_group_report_received(report).has_value());
  EXPECT_EQ(node(alice).count("protocol.group.delivery_report"), 1U);
}

TEST_F(GroupRelayMesh, UnansweredBroadcastsAreSentThreeTimesThenGoPerMember) {
  synced_group();
  ASSERT_TRUE(engine(alice).send_group_message(group, "late", std::nullopt, std::nullopt).has_value());
  ASSERT_EQ(relay_pass(false).broadcasts.size(), 1U);
  const auto tick = [&](std::uint64_t ms) {
    mesh.clock().advance_millis(ms);
    engine(alice).retry_relay_broadcasts();
    return relay_pass(false).broadcasts.size();
  };
  EXPECT_EQ(tick(59'999), 0U);
  EXPECT_EQ(tick(1), 1U);  // 60 s: the same id again
  EXPECT_EQ(logged_count(capture.sink(), "Group broadcast delivery report lost, re-sent broadcast"), 1U);
  EXPECT_EQ(engine(alice).group_mesh().relay_broadcasts.begin()->second.attempts, 2U);
  EXPECT_EQ(tick(60'000), 1U);
  EXPECT_EQ(engine(alice).group_mesh().relay_broadcasts.begin()->second.attempts, 3U);
  EXPECT_EQ(received(bob), 0U);
  EXPECT_EQ(tick(60'000), 0U);  // the third wait ended: per member
  EXPECT_TRUE(engine(alice).group_mesh().relay_broadcasts.empty());
  EXPECT_EQ(logged_count(capture.sink(), "Downgrading relay group broadcast to per-member fan-out"), 1U);
  EXPECT_EQ(received(bob), 1U);
  EXPECT_EQ(received(carol), 1U);
}

// The report's wait counts on the monotonic clock: the device clock set
// back or forward sends the broadcast neither later nor sooner.
TEST_F(GroupRelayMesh, AWallClockStepMovesNoBroadcastResend) {
  synced_group();
  for (const std::int64_t step_ms : {-3'600'000, 3'600'000}) {
    SCOPED_TRACE(step_ms);
    ASSERT_TRUE(engine(alice).send_group_message(group, "late", std::nullopt, std::nullopt).has_value());
    ASSERT_EQ(relay_pass(false).broadcasts.size(), 1U);
    mesh.clock().set_unix_millis(mesh.clock().now_unix_millis() + step_ms);
    const auto tick = [&](std::uint64_t ms) {
      mesh.clock().advance_millis(ms);
      engine(alice).retry_relay_broadcasts();
      return relay_pass(false).broadcasts.size();
    };
    EXPECT_EQ(tick(59'999), 0U);
    EXPECT_EQ(tick(1), 1U);
    engine(alice).group_mesh().relay_broadcasts.clear();  // settled, as its report would
  }
}

TEST_F(GroupRelayMesh, RegistrationsAreResentEveryThirtySecondsThenExpire) {
  group = create_group(alice);
  auto take_registrations = [&] {
    std::size_t count = 0;
    while (auto frame = node(alice).internet->get_next_message()) {
      if (!*frame) break;
      node(alice).internet->confirm_sent((*frame)->key);
      auto message = decode_mesh_frame((*frame)->bytes);
      count += message && message->content.starts_with(kRegistrationPrefix) ? 1 : 0;
    }
    return count;
  };
  EXPECT_EQ(take_registrations(), 1U);
  const auto tick = [&](std::uint64_t ms) {
    mesh.clock().advance_millis(ms);
    engine(alice).retry_relay_registrations();
    return take_registrations();
  };
  EXPECT_EQ(tick(29'999), 0U);
  EXPECT_EQ(tick(1), 1U);
  EXPECT_EQ(engine(alice).group_mesh().relay_registrations.at(group).attempts, 2U);
  EXPECT_EQ(tick(30'000), 1U);
  EXPECT_EQ(engine(alice).group_relay_sync_state(group), GroupRelaySync::Pending);
  node(alice).events->clear();
  EXPECT_EQ(tick(30'000), 0U);
  EXPECT_EQ(logged_count(capture.sink(), "Expired unanswered relay group registration"), 1U);
  EXPECT_EQ(engine(alice).group_relay_sync_state(group), GroupRelaySync::NotRegistered);
  const auto* expired = node(alice).first<ProtocolEvent::GroupRelaySyncChanged>();
  ASSERT_NE(expired, nullptr);
  EXPECT_EQ(expired->reason, "ack_timeout");
  // The host may ask again; a synced group answers true without a send.
  EXPECT_EQ(engine(alice).request_group_relay_registration(group), true);
  EXPECT_EQ(take_registrations(), 1U);
  EXPECT_EQ(engine(alice).request_group_relay_registration("group:unknown").error().kind(),
            ProtocolError::Kind::GroupNotFound);
}

TEST_F(GroupRelayMesh, TheLinkGoingDownEndsRelaySyncAndSendsTrackedBroadcastsPerMember) {
  synced_group();
  const std::string second = create_group(alice);  // synced
  relay_pass();
  const std::string pending = create_group(alice);  // registered, unanswered
  (void)take_wifi_frames(alice);
  while (auto frame = node(alice).internet->get_next_message()) {
    if (!*frame) break;
    node(alice).internet->confirm_sent((*frame)->key);
  }
  ASSERT_EQ(engine(alice).group_relay_sync_state(second), GroupRelaySync::Synced);
  ASSERT_EQ(engine(alice).group_relay_sync_state(pending), GroupRelaySync::Pending);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(engine(alice).send_group_message(group, "m" + std::to_string(i), std::nullopt, std::nullopt));
  }
  ASSERT_EQ(relay_pass(false).broadcasts.size(), 3U);
  mesh.tick_all(1);  // the link is seen up
  node(alice).events->clear();

  node(alice).internet->set_status(TransportStatus::Unavailable);
  mesh.tick_all(1);
  std::vector<std::string> dropped;
  for (const ProtocolEvent& e : *node(alice).events) {
    if (const auto* changed = e.get_if<ProtocolEvent::GroupRelaySyncChanged>()) {
      EXPECT_EQ(changed->reason, "internet_dropped");
      dropped.push_back(changed->group_id);
    }
  }
  std::sort(dropped.begin(), dropped.end());
  std::vector<std::string> expected{group, second, pending};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dropped, expected);
  EXPECT_TRUE(engine(alice).relay_capabilities().empty());
  EXPECT_TRUE(engine(alice).group_mesh().relay_registrations.empty());
  EXPECT_TRUE(engine(alice).group_mesh().relay_broadcasts.empty());
  EXPECT_EQ(received(bob), 3U);  // each broadcast went per member
  EXPECT_EQ(received(carol), 3U);

  node(alice).internet->set_status(TransportStatus::Available);
  mesh.tick_all(1);
  EXPECT_EQ(engine(alice).group_relay_sync_state(second), GroupRelaySync::Pending);
  EXPECT_EQ(engine(alice).group_relay_sync_state(pending), GroupRelaySync::Pending);
}

TEST_F(GroupRelayMesh, RelayNoticesTable) {
  synced_group();
  const std::string g = group;
  struct Case {
    std::string content;
    bool over_internet;
    std::string event;  // the event raised, or empty
    std::string line;   // a log line it writes
  };
  const Case cases[] = {
      {"__GROUP_CREATED__", true, "", "Failed to parse GroupCreated payload"},
      {R"(__GROUP_CREATED__{"group_id":"x","name":"n"} x)", true, "", "Failed to parse GroupCreated payload"},
      {R"(__GROUP_INFO__{"group_id":"x","name":"n","created_by":"c","created_at":"t","members":[{"user_id":"u","role":"Owner","joined_at":"j"}]})",
       true, "protocol.group.info", "Group info received"},
      {R"(__USER_GROUPS__{"groups":[]})", true, "protocol.group.user_groups", "User groups received"},
      {R"(__GROUP_ERROR__{"reason":"Group not found."})", true, "protocol.group.error", "Group error"},
      {R"(__GROUP_MEMBER_ADDED__{"group_id":")" + g + R"(","user_id":"zed","added_by":"relay"})", false, "",
       "SECURITY: dropping __GROUP_MEMBER_ADDED__ not delivered over the Internet relay path (mesh forgery)"},
      {R"(__GROUP_MEMBER_ADDED__{"group_id":")" + g + R"(","user_id":"zed","added_by":"relay","v":3})", true,
       "protocol.group.member_added", "Group member added"},
      {R"(__GROUP_MEMBER_REMOVED__{"group_id":")" + g + R"(","user_id":")" + bob + R"(","removed_by":")" + alice +
           R"("})",
       true, "", "SECURITY: Unsigned group removal notification, ending relay sync only"},
      {R"(__GROUP_MSG__{"sender":")" + alice + R"(","group_id":")" + g +
           R"(","content":"not base64!","timestamp":"t","message_id":"p1"})",
       true, "protocol.security.warning", "SECURITY: dropping non-MLS plaintext naming an MLS-secured group (sender spoofing)"},
      {R"(__GROUP_MSG__{"sender":"s","group_id":"","content":"plain","timestamp":"t","message_id":"p2"})", true,
       "protocol.group.message_received", "Group message received"},
  };
  for (const Case& test : cases) {
    node(bob).events->clear();
    capture.sink().clear();
    if (test.over_internet) {
      relay_notice(bob, test.content);
    } else {
      ASSERT_TRUE(engine(carol).send_internal_message(bob, test.content, core::MessagePriority::High).has_value());
    }
    mesh.settle();
    EXPECT_EQ(logged_count(capture.sink(), test.line), 1U) << test.content;
    if (test.event.empty()) {
      EXPECT_TRUE(node(bob).events->empty()) << test.content;
    } else {
      EXPECT_EQ(node(bob).count(test.event), 1U) << test.content;
    }
    if (const auto* warning = node(bob).first<ProtocolEvent::SecurityWarning>()) {
      EXPECT_EQ(warning->reason_code, protocol::SecurityWarningCode::PlaintextReceiveRejected);
      EXPECT_EQ(warning->reason,
                "Plaintext group message rejected: the named group is secured with MLS, so unauthenticated plaintext "
                "cannot be attributed to the claimed sender");
    }
  }
  // The relay's reason reaches the host as a code; the member-added cache grows once.
  EXPECT_EQ(engine(bob).group_mesh().group_members.at(g).back(), "zed");
  // The unsigned removal naming Bob left his group in place but ended its relay sync.
  EXPECT_TRUE(engine(bob).group_info(g)->has_value());
  // A refused plaintext forgets its id: the same id may come again.
  EXPECT_FALSE(engine(bob).group_mesh().seen_group_message_ids.contains(group_mesh::SeenGroupMessage::of(alice, "p1")));
}

TEST_F(GroupRelayMesh, DeliveryReportsTable) {
  synced_group();
  ASSERT_TRUE(engine(alice).send_group_message(group, "x", std::nullopt, std::nullopt).has_value());
  const std::string id = engine(alice).group_mesh().relay_broadcasts.begin()->first;
  struct Case {
    std::string report;
    bool ok;
    std::string line;
  };
  const Case cases[] = {
      {"{", false, ""},
      {R"({"group_id":"g"})", false, ""},
      {R"({"group_id":"g","message_id":"m","missed":[{"reason":"r"}]})", false, ""},
      {R"({"group_id":"g","message_id":"m"} x)", false, ""},
      {R"({"group_id":"g","message_id":"m"})", true, "Group delivery report correlates with no in-flight broadcast, ignoring"},
      {R"({"group_id":"group:other","message_id":")" + id + R"("})", true,
       "Group delivery report names a different group than the armed broadcast, ignoring"},
  };
  for (const Case& test : cases) {
    capture.sink().clear();
    auto result = engine(alice).internet_group_report_received(test.report);
    EXPECT_EQ(result.has_value(), test.ok) << test.report;
    if (!result) {
      EXPECT_EQ(result.error().kind(), ProtocolError::Kind::Serialization);
      EXPECT_TRUE(result.error().display().starts_with("Serialization error: Parse group delivery report: "))
          << result.error().display();
    } else {
      EXPECT_EQ(logged_count(capture.sink(), test.line), 1U) << test.report;
    }
  }
  EXPECT_TRUE(engine(alice).group_mesh().relay_broadcasts.contains(id));
  EXPECT_EQ(node(alice).count("protocol.group.delivery_report"), 0U);
}

}  // namespace
}  // namespace velkor::engine::testing
