// The shared group helpers on one device: the admin rule, the cached
// member list, seen carrier ids, the rate-limited reports and the relay
// registration.
#include <fmt/format.h>

#include "engine/groups/group_mesh_fixture.h"
#include "engine/support/logged_count.h"
#include "group_mesh/group_site.h"
#include "protocol/relay_operation.h"
#include "reliability/deduplicator.h"

namespace velkor::engine::testing {
namespace {

using mls::GroupRole;

// One device in a group of its own, so the helpers can be called directly without any traffic from
// peers.
class GroupMeshHelpers : public GroupMeshFixture {
 protected:
  void SetUp() override {
    alice = add_device();
    group = create_group(alice);
  }

  // Loads the stored metadata, lets the caller edit it and saves it back, so a test can set up
  // role states that the normal group calls would not produce on one device.
  template <typename Change>
  void change_metadata(Change change) {
    with_manager(alice, [&](const auto& manager) {
      auto metadata = manager->group_metadata(group);
      ASSERT_TRUE(metadata.has_value() && metadata->has_value());
      change(**metadata);
      ASSERT_TRUE(manager->save_group_metadata(group, **metadata).has_value());
    });
  }

  // Collects log records for the whole test, since the rate-limit test counts suppressed reports
  // by their log message.
  platform::log::ScopedCapture capture;
};

// The creator is a fallback only. With bob as recorded Admin, alice is refused despite having
// created the group; once bob is a mere Member nobody is recorded as admin and alice counts again;
// with the creator erased too, no one does.
TEST_F(GroupMeshHelpers, RecordedAdminsWinAndTheCreatorCountsOnlyWithoutThem) {
  EXPECT_EQ(engine(alice).is_group_admin(group, alice), true);
  change_metadata([&](mls::GroupMetadata& m) {
    m.roles.clear();
    m.roles["bob"] = GroupRole::Admin;
  });
  EXPECT_EQ(engine(alice).is_group_admin(group, alice), false);
  EXPECT_EQ(engine(alice).is_group_admin(group, "bob"), true);
  change_metadata([&](mls::GroupMetadata& m) { m.roles["bob"] = GroupRole::Member; });  // no admin recorded
  EXPECT_EQ(engine(alice).is_group_admin(group, alice), true);
  EXPECT_EQ(engine(alice).is_group_admin(group, "bob"), false);
  change_metadata([&](mls::GroupMetadata& m) { m.created_by.reset(); });
  EXPECT_EQ(engine(alice).is_group_admin(group, alice), false);

  auto unknown = engine(alice).is_group_admin("group:none", alice);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().display(), "Group not found: group:none");
  auto roles = engine(alice).group_roles("group:none");
  ASSERT_FALSE(roles.has_value());
  EXPECT_EQ(roles.error().kind(), ProtocolError::Kind::GroupNotFound);
  // An unknown group is not an error here: the call succeeds with an empty optional, unlike
  // is_group_admin and group_roles above.
  auto info = engine(alice).group_info("group:none");
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->has_value());
  // An empty id fails as an Mls error, not as GroupNotFound, so callers must not treat the two
  // alike.
  auto bad = engine(alice).is_group_admin("", alice);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ProtocolError::Kind::Mls);
  // Someone without a recorded role reads as Member, so this answer does not prove membership.
  EXPECT_EQ(engine(alice).member_role(group, "stranger"), GroupRole::Member);
}

TEST_F(GroupMeshHelpers, TheMemberListIsReadOnceAndSeenIdsAreForgottenEverywhere) {
  auto& state = engine(alice).group_mesh();
  // Erasing the entry forces the next call to rebuild the list from the group.
  state.group_members.erase(group);
  EXPECT_EQ(engine(alice).group_member_list(group), std::vector<std::string>{alice});
  // The made-up member exists only in the cache, so getting it back shows that a cached list is
  // returned without a fresh read. Code that changes membership must therefore update the entry.
  state.group_members[group] = {alice, "cached"};
  EXPECT_EQ(engine(alice).group_member_list(group), (std::vector<std::string>{alice, "cached"}));
  auto missing = engine(alice).group_member_list("group:none");
  ASSERT_FALSE(missing.has_value());
  // A failed lookup must not leave an empty entry behind, which later calls would take for the
  // answer.
  EXPECT_FALSE(state.group_members.contains("group:none"));

  // Forgotten as one sender's: another's copy under the id stays seen.
  const platform::codec::Uuid id = platform::codec::Uuid::v4();
  const std::string text = id.to_string();
  // Both stores key an id by its sender, so the same id is recorded once for bob and once for
  // mallory.
  for (const char* sender : {"bob", "mallory"}) {
    engine(alice).deduplicator().record_inbound(reliability::SeenKey::of(id, sender));
    engine(alice).note_seen_group_message_id(sender, text);
  }
  engine(alice).note_seen_group_message_id("bob", "not-a-uuid");
  // Baseline for the dirty count. Forgetting text that is no UUID cannot touch the deduplicator,
  // so the count must stay put.
  const std::uint32_t dirty = engine(alice).dedup_dirty_count();
  engine(alice).forget_seen_message_id("bob", "not-a-uuid");
  EXPECT_EQ(engine(alice).dedup_dirty_count(), dirty);
  engine(alice).forget_seen_message_id("bob", text);
  EXPECT_FALSE(state.seen_group_message_ids.contains(group_mesh::SeenGroupMessage::of("bob", text)));
  EXPECT_FALSE(engine(alice).deduplicator().contains(reliability::SeenKey::of(id, "bob")));
  EXPECT_TRUE(state.seen_group_message_ids.contains(group_mesh::SeenGroupMessage::of("mallory", text)));
  EXPECT_TRUE(engine(alice).deduplicator().contains(reliability::SeenKey::of(id, "mallory")));
  // Forgetting the id in both stores raises the count by one; repeating the call finds nothing and
  // leaves it there.
  EXPECT_EQ(engine(alice).dedup_dirty_count(), dirty + 1);
  engine(alice).forget_seen_message_id("bob", text);  // nothing left to forget
  EXPECT_EQ(engine(alice).dedup_dirty_count(), dirty + 1);
}

TEST_F(GroupMeshHelpers, SeenIdsAgeOutAndTheNewestTenThousandStay) {
  auto& seen = engine(alice).group_mesh().seen_group_message_ids;
  const auto of_bob = [](std::string_view id) { return group_mesh::SeenGroupMessage::of("bob", id); };
  engine(alice).note_seen_group_message_id("bob", "old");
  mesh.clock().advance_secs(299);
  engine(alice).note_seen_group_message_id("bob", "young");
  mesh.clock().advance_secs(1);
  // At this point old is 300 seconds of age and is dropped, while young is 1 second old and stays.
  engine(alice).prune_group_mesh_state();
  EXPECT_FALSE(seen.contains(of_bob("old")));
  EXPECT_TRUE(seen.contains(of_bob("young")));
  for (int i = 0; i < 9'999; ++i) {
    // Each id gets its own timestamp, so which entry is oldest is never a tie. The steps add up to
    // about ten microseconds, far too little for any entry to age out.
    mesh.clock().advance_nanos(1);
    engine(alice).note_seen_group_message_id("bob", fmt::format("id-{}", i));
  }
  // The 9,999 new ids plus young fill the set exactly.
  EXPECT_EQ(seen.size(), 10'000U);
  mesh.clock().advance_nanos(1);
  engine(alice).note_seen_group_message_id("bob", "newest");  // the 10,001st trims at once
  EXPECT_EQ(seen.size(), 10'000U);
  // As the oldest entry, young makes room for newest, without a call to prune_group_mesh_state.
  EXPECT_FALSE(seen.contains(of_bob("young")));
  EXPECT_TRUE(seen.contains(of_bob("newest")));
}

// The site is part of the key: at 299 seconds CommitRefused is held back while WelcomeDeclined
// passes. At 300 seconds CommitRefused passes again, so the window runs from the last report that
// was emitted and a suppressed one does not extend it.
TEST_F(GroupMeshHelpers, ReportsAreLimitedPerKeyForThreeHundredSeconds) {
  using group_mesh::GroupSite;
  EXPECT_TRUE(engine(alice).emit_unproven_leaf_warning(group, "peer", GroupSite::CommitRefused, "detail"));
  mesh.clock().advance_secs(299);
  EXPECT_FALSE(engine(alice).emit_unproven_leaf_warning(group, "peer", GroupSite::CommitRefused, "detail"));
  EXPECT_TRUE(engine(alice).emit_unproven_leaf_warning(group, "peer", GroupSite::WelcomeDeclined, "detail"));
  mesh.clock().advance_secs(1);
  EXPECT_TRUE(engine(alice).emit_unproven_leaf_warning(group, "peer", GroupSite::CommitRefused, "detail"));
  // Four calls, one of them suppressed, which leaves three events and one log line.
  EXPECT_EQ(node(alice).count("protocol.security.warning"), 3U);
  EXPECT_EQ(logged_count(capture.sink(), "Suppressing repeated unproven-leaf report within the rate-limit window"), 1U);
  const auto& records = capture.sink().records();
  const auto suppressed = std::find_if(records.begin(), records.end(), [](const auto& r) {
    return r.message == "Suppressing repeated unproven-leaf report within the rate-limit window";
  });
  ASSERT_NE(suppressed, records.end());
  // Reads the last field of the record, so the site has to stay last in that log call.
  EXPECT_EQ(suppressed->fields.back().value, "CommitRefused");

  engine(alice).report_unauthorized_membership_change(group, "mallory", {"x"}, {}, "sender_not_admin", true);
  // Differs from the first report only in its reason and is still suppressed, so a changed reason
  // does not open a new window.
  engine(alice).report_unauthorized_membership_change(group, "mallory", {"x"}, {}, "affected_member_mismatch", true);
  engine(alice).report_unauthorized_membership_change(group, "mallory", {}, {"y"}, "sender_not_admin", false);
  // The first and third reports get through, each with its own log text: one for a refused change,
  // one for an applied change.
  EXPECT_EQ(node(alice).count("protocol.group.unauthorized_membership_change"), 2U);
  EXPECT_EQ(logged_count(capture.sink(),
                         "SECURITY: Unauthorized group membership change refused — the commit was not merged, so our "
                         "epoch now trails members that accepted it"),
            1U);
  EXPECT_EQ(logged_count(capture.sink(),
                         "SECURITY: Unauthorized group membership change applied — MLS accepted the commit, but the "
                         "SDK's admin policy did not authorize it"),
            1U);
}

// Adds its device by hand, because relay_enabled has to be in the configuration the engine is
// created with.
class GroupMeshRelayRegistration : public GroupMeshFixture {
 protected:
  void SetUp() override {
    stores_relay = std::make_unique<MlsStores>();
    // The address comes from the same stores that initialize_mls receives below, so the device's
    // user id and its identity belong together.
    const std::string address = identity_address(*stores_relay);
    EngineConfig config = mls_mesh_config(address);
    config.protocol.group.relay_enabled = true;
    MeshNode& added = mesh.add_node(address, std::move(config));
    ASSERT_TRUE(added.engine->initialize_mls(stores_relay->secure, stores_relay->state).has_value());
    alice = address;
    // Registration needs this link: with it unavailable, nothing is sent or recorded, as the last
    // test shows.
    node(alice).internet->set_status(transport::TransportStatus::Available);
  }

  // Takes frames off the internet link until it has none left or reports an error, and skips those
  // that do not decode. As it empties the queue, a second call returns only what was sent in
  // between.
  std::vector<core::Message> internet_frames() {
    std::vector<core::Message> frames;
    while (auto frame = node(alice).internet->get_next_message()) {
      if (!*frame) break;
      if (auto decoded = decode_mesh_frame((*frame)->bytes)) frames.push_back(std::move(*decoded));
    }
    return frames;
  }

  std::unique_ptr<MlsStores> stores_relay;
};

TEST_F(GroupMeshRelayRegistration, CreationRegistersTheTrimmedNameMembersAndAdminFlag) {
  const std::string group = create_group(alice, "  Club ");
  const auto frames = internet_frames();
  ASSERT_EQ(frames.size(), 1U);
  EXPECT_EQ(frames[0].sender, alice);
  // The registration is addressed to the sending device itself; its content prefix is what marks
  // it as a relay operation.
  EXPECT_EQ(frames[0].recipient, alice);
  const std::string body =
      fmt::format(R"({{"group_id":"{}","group_name":"Club","members":["{}"],"is_admin":true}})", group, alice);
  EXPECT_EQ(frames[0].content, "__GRP_RELAY_REG__" + body);
  // The prefix selects the operation name and is stripped, so the payload is the bare JSON body.
  const auto operation = protocol::relay_operation_of(alice, frames[0]);
  ASSERT_TRUE(operation.has_value());
  EXPECT_EQ(operation->operation, "group_relay_register");
  EXPECT_EQ(operation->payload, body);
  EXPECT_EQ(engine(alice).group_mesh().relay_registrations.at(group).attempts, 1U);

  // A blank name falls back to the stored one; without an admin or creator
  // the flag is left out.
  with_manager(alice, [&](const auto& manager) {
    auto metadata = manager->group_metadata(group);
    (*metadata)->roles.clear();
    (*metadata)->created_by.reset();
    ASSERT_TRUE(manager->save_group_metadata(group, **metadata).has_value());
  });
  // The member list is sent as passed in: bob appears in the frame although he never joined this
  // group.
  ASSERT_EQ(engine(alice).register_group_with_relay(group, " ", {alice, "bob"}), true);
  const auto again = internet_frames();
  ASSERT_EQ(again.size(), 1U);
  EXPECT_EQ(again[0].content,
            fmt::format(R"(__GRP_RELAY_REG__{{"group_id":"{}","group_name":"Club","members":["{}","bob"]}})", group,
                        alice));
  // A repeated registration adds to the group's existing record instead of starting a new one.
  EXPECT_EQ(engine(alice).group_mesh().relay_registrations.at(group).attempts, 2U);
}

TEST_F(GroupMeshRelayRegistration, NothingIsSentOrRecordedWithoutTheLinkOrWhilePaused) {
  node(alice).internet->set_status(transport::TransportStatus::Unavailable);
  const std::string group = create_group(alice);
  EXPECT_TRUE(engine(alice).group_mesh().relay_registrations.empty());
  // A missing link yields a plain false, not an error, so callers can tell not sent from failed.
  EXPECT_EQ(engine(alice).register_group_with_relay(group, std::nullopt, {alice}), false);
  // The link is restored before the pause, so that the pause alone accounts for the refusals that
  // follow.
  node(alice).internet->set_status(transport::TransportStatus::Available);
  ASSERT_TRUE(engine(alice).pause().has_value());
  auto refused = engine(alice).send_relay_control_message("__GRP_RELAY_REG__{}");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ProtocolError::Kind::NotStarted);
  // While paused, the lower-level send reports NotStarted, but registration turns that into false
  // and records no attempt.
  EXPECT_EQ(engine(alice).register_group_with_relay(group, std::nullopt, {alice}), false);
  EXPECT_TRUE(engine(alice).group_mesh().relay_registrations.empty());
  EXPECT_TRUE(internet_frames().empty());
}

}  // namespace
}  // namespace velkor::engine::testing
