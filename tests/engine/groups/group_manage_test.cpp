// Managing a group on four devices: removals, roles, renames, leaving, the
// elected removal of a leaver and the repair of a suspected epoch fork,
// each with what it changes on every device and the refusals that change
// nothing.
#include <algorithm>
#include <functional>

#include "engine/groups/group_mesh_fixture.h"
#include "engine/support/logged_count.h"
#include "group_mesh/commit_payload.h"
#include "group_mesh/management_payloads.h"
#include "group_mesh/relay_notice_payloads.h"
#include "group_mesh/rename_order.h"

namespace velkor::engine::testing {
namespace {

using mls::GroupRole;
using Kind = ProtocolError::Kind;

constexpr std::uint64_t kSecondNanos = 1'000'000'000;

// Lines with the message whose field `name` has `value`.
std::size_t logged_with(const platform::log::CaptureSink& sink, std::string_view message, std::string_view name,
                        std::string_view value) {
  std::size_t count = 0;
  for (const auto& record : sink.records()) {
    if (record.message != message) continue;
    for (const auto& field : record.fields) count += field.name == name && field.value == value ? 1 : 0;
  }
  return count;
}

class GroupManageMesh : public GroupMeshFixture {
 protected:
  // Four devices in bytewise order of their ids: a, b, c, d.
  void SetUp() override {
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(add_device());
    std::sort(ids.begin(), ids.end());
    a = ids[0];
    b = ids[1];
    c = ids[2];
    d = ids[3];
  }

  std::vector<std::string> all() const { return {a, b, c, d}; }

  // Every device has met every other; `admin` makes the group and invites
  // the others.
  void group_made_by(const std::string& admin) {
    const auto devices = all();
    for (std::size_t i = 0; i < devices.size(); ++i) {
      for (std::size_t j = i + 1; j < devices.size(); ++j) meet(devices[i], devices[j]);
    }
    group = create_group(admin);
    for (const std::string& device : devices) {
      if (device != admin) invite(admin, group, device);
    }
    for (const std::string& device : devices) node(device).events->clear();
    capture.sink().clear();
  }

  std::vector<std::string> members_on(const std::string& device) {
    auto info = engine(device).group_info(group);
    if (!info || !*info) return {};
    std::vector<std::string> members = (*info)->members;
    std::sort(members.begin(), members.end());
    return members;
  }

  std::uint64_t epoch_on(const std::string& device) {
    auto info = engine(device).group_info(group);
    return info && *info ? (*info)->epoch : 0;
  }

  bool holds_group(const std::string& device) {
    auto ids = engine(device).list_groups();
    return ids && std::find(ids->begin(), ids->end(), group) != ids->end();
  }

  // The device suspects a fork of the group, detected now at `local_epoch`.
  void suspect(const std::string& device, std::optional<std::uint64_t> local_epoch) {
    engine(device).group_mesh().epoch_fork_records[group] = group_mesh::EpochForkRecord{
        .local_epoch = local_epoch, .group_id = group, .detected_at = mesh.clock().now_monotonic(), .resolving = false};
  }

  // Hands the frames back to the links they were taken from and settles.
  void deliver(const std::string& from, const std::vector<core::Message>& frames) {
    for (const core::Message& frame : frames) mesh.inject_wifi(frame.recipient, from, frame);
    mesh.settle();
  }

  static std::vector<std::string> recipients(const std::vector<core::Message>& frames) {
    std::vector<std::string> out;
    for (const core::Message& frame : frames) out.push_back(frame.recipient);
    return out;
  }

  platform::log::ScopedCapture capture;
  std::string a, b, c, d;
};

TEST_F(GroupManageMesh, AnAdminRemovesOneMemberOnEveryDevice) {
  group_made_by(a);
  ASSERT_EQ(members_on(c), all());
  auto removed = engine(a).remove_group_members(group, d);
  ASSERT_TRUE(removed.has_value()) << removed.error().display();

  const auto frames = take_wifi_frames(a);
  const auto commits = with_prefix(frames, group_mesh::kGroupCommitPrefix);
  EXPECT_EQ(recipients(commits), (std::vector<std::string>{b, c}));
  auto payload = group_mesh::GroupMlsCommitPayload::parse(
      std::string_view(commits.at(0).content).substr(group_mesh::kGroupCommitPrefix.size()));
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->commit_type, group_mesh::CommitType::Remove);
  EXPECT_EQ(payload->affected_member, d);
  EXPECT_EQ(payload->epoch, epoch_on(a));
  const auto notices = with_prefix(frames, group_mesh::kGroupMemberRemovedPrefix);
  ASSERT_EQ(recipients(notices), std::vector<std::string>{d});
  const group_mesh::GroupMemberRemovedPayload notice{.group_id = group, .user_id = d, .removed_by = a};
  EXPECT_EQ(notices[0].content, std::string(group_mesh::kGroupMemberRemovedPrefix) + notice.serialize());
  ASSERT_EQ(node(a).count("protocol.group.member_removed"), 1U);
  EXPECT_EQ(node(a).first<ProtocolEvent::GroupMemberRemoved>()->authorized, true);
  EXPECT_EQ(engine(a).group_mesh().group_members.at(group), (std::vector<std::string>{a, b, c}));

  deliver(a, frames);
  const std::vector<std::string> three{a, b, c};
  for (const std::string& device : three) {
    EXPECT_EQ(members_on(device), three) << device;
    EXPECT_EQ(epoch_on(device), epoch_on(a)) << device;
  }
  EXPECT_FALSE(holds_group(d));
  const auto* told = node(d).first<ProtocolEvent::GroupMemberRemoved>();
  ASSERT_NE(told, nullptr);
  EXPECT_EQ(told->user_id, d);
  EXPECT_EQ(told->removed_by, a);
}

TEST_F(GroupManageMesh, RemovalRefusalsChangeNothing) {
  group_made_by(a);
  const std::uint64_t epoch = epoch_on(a);
  ASSERT_TRUE(engine(a).set_member_role(group, b, GroupRole::Admin).has_value());
  mesh.settle();
  struct Case {
    std::string remover;
    std::string group_id;
    std::string member;
    Kind kind;
    std::string display;
  };
  const Case cases[] = {
      {c, group, d, Kind::PermissionDenied, "Only admins can remove members"},
      {a, "group:unknown", d, Kind::GroupNotFound, "Group not found: group:unknown"},
      {a, group, "stranger", Kind::Mls, ""},
  };
  for (const Case& test : cases) {
    auto refused = engine(test.remover).remove_group_members(test.group_id, test.member);
    ASSERT_FALSE(refused.has_value()) << test.display;
    EXPECT_EQ(refused.error().kind(), test.kind) << test.display;
    if (!test.display.empty()) {
      EXPECT_EQ(refused.error().display(), test.display);
    }
  }
  // The last admin may not take itself out while at least two others are cached.
  ASSERT_TRUE(engine(b).set_member_role(group, b, GroupRole::Member).has_value());
  mesh.settle();
  auto last = engine(a).remove_group_members(group, a);
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().display(),
            "Cannot remove the last admin while other members remain. Promote another member to admin "
            "first.");
  // A stopped engine refuses before the MLS removal: no member would get the commit.
  ASSERT_TRUE(engine(a).stop().has_value());
  EXPECT_EQ(engine(a).remove_group_members(group, d).error().kind(), Kind::NotStarted);
  for (const std::string& device : all()) {
    EXPECT_EQ(epoch_on(device), epoch) << device;
    EXPECT_EQ(members_on(device), all()) << device;
  }
}

TEST_F(GroupManageMesh, AnAdminsRoleChangeAndRenameReachEveryDevice) {
  group_made_by(a);
  ASSERT_TRUE(engine(a).set_member_role(group, b, GroupRole::Admin).has_value());
  ASSERT_TRUE(engine(a).rename_group(group, "  Crew ").has_value());
  mesh.settle();
  for (const std::string& device : all()) {
    EXPECT_EQ(roles(device, group).at(b), GroupRole::Admin) << device;
    auto info = engine(device).group_info(group);
    ASSERT_TRUE(info && *info);
    EXPECT_EQ((*info)->name, "  Crew ") << device;  // kept untrimmed
    const auto* changed = node(device).first<ProtocolEvent::GroupRoleChanged>();
    ASSERT_NE(changed, nullptr) << device;
    EXPECT_EQ(changed->changed_by, a);
    EXPECT_EQ(changed->new_role, "admin");
    const auto* renamed = node(device).first<ProtocolEvent::GroupRenamed>();
    ASSERT_NE(renamed, nullptr) << device;
    EXPECT_EQ(renamed->old_name, "Team");
    EXPECT_EQ(renamed->renamed_by, a);
  }
  // With two admins either may be demoted.
  EXPECT_TRUE(engine(b).set_member_role(group, a, GroupRole::Member).has_value());
}

TEST_F(GroupManageMesh, ForgedRoleChangesAndRenamesChangeNothingAnywhere) {
  group_made_by(a);
  const std::string role = std::string(group_mesh::kGroupRoleChangePrefix) +
                           group_mesh::GroupRoleChangePayload{group, c, GroupRole::Admin, a}.serialize();
  const std::string rename = std::string(group_mesh::kGroupRenamePrefix) +
                             group_mesh::GroupRenamePayload{group, "Taken", a}.serialize();
  for (const std::string& target : {a, b, d}) {
    ASSERT_TRUE(engine(c).send_internal_message(target, role, core::MessagePriority::High).has_value());
    ASSERT_TRUE(engine(c).send_internal_message(target, rename, core::MessagePriority::High).has_value());
  }
  mesh.settle();
  for (const std::string& device : all()) {
    EXPECT_FALSE(roles(device, group).contains(c) && roles(device, group).at(c) == GroupRole::Admin) << device;
    EXPECT_EQ((*engine(device).group_info(group))->name, "Team") << device;
    EXPECT_EQ(node(device).count("protocol.group.role_changed"), 0U) << device;
    EXPECT_EQ(node(device).count("protocol.group.renamed"), 0U) << device;
  }
  EXPECT_EQ(logged_count(capture.sink(), "SECURITY: Role change from non-admin, ignoring"), 3U);
  EXPECT_EQ(logged_count(capture.sink(), "SECURITY: Group rename from non-admin, ignoring"), 3U);
  // The forged carrier ids are remembered: the same notices again are dropped silently.
  capture.sink().clear();
  const std::string payload = group_mesh::GroupRoleChangePayload{group, c, GroupRole::Admin, a}.serialize();
  engine(b).handle_group_role_change("carrier-1", a, payload);
  engine(b).handle_group_role_change("carrier-1", a, payload);
  EXPECT_EQ(node(b).count("protocol.group.role_changed"), 1U);
  // A notice signed by the admin but claiming another author names the real sender.
  engine(b).handle_group_rename("carrier-2", a, group_mesh::GroupRenamePayload{group, "", "someone"}.serialize(),
                                mesh.clock().now_unix_millis());
  ASSERT_NE(node(b).first<ProtocolEvent::GroupRenamed>(), nullptr);
  EXPECT_EQ(node(b).first<ProtocolEvent::GroupRenamed>()->renamed_by, a);
  EXPECT_EQ((*engine(b).group_info(group))->name, "");  // a received name is not tested
  engine(b).handle_group_role_change("carrier-3", a,
                                     R"({"group_id":")" + group + R"(","target_user_id":"x","new_role":"Admin","changed_by":"y"})");
  EXPECT_EQ(logged_count(capture.sink(), "Failed to parse GroupRoleChange payload"), 1U);
}

// An admin's rename stamped further ahead of its notice's time than the
// lead is refused, up to the top of the range, whatever the member's
// clock reads; a name held with such a stamp (kept by an earlier version,
// or carried by a Welcome) pins nothing: a later rename still reaches
// every member.
TEST_F(GroupManageMesh, ANameStampedTooFarAheadPinsNothing) {
  group_made_by(a);
  ASSERT_TRUE(engine(a).set_member_role(group, d, GroupRole::Admin).has_value());
  mesh.settle();
  const std::uint64_t now = mesh.clock().now_unix_millis_u64();
  const std::int64_t sent = mesh.clock().now_unix_millis();
  const auto notice = [&](std::string_view name, std::uint64_t at) {
    return group_mesh::GroupRenamePayload{group, std::string(name), d, at}.serialize();
  };
  engine(b).handle_group_rename("top", d, notice("Pinned", UINT64_MAX), sent);
  engine(b).handle_group_rename("past-lead", d, notice("Pinned", now + group_mesh::kRenameStampLeadMs + 1), sent);
  // A member whose clock is far ahead of the notice refuses it all the same.
  mesh.clock().advance_secs(3600);
  engine(b).handle_group_rename("past-lead-later", d, notice("Pinned", now + group_mesh::kRenameStampLeadMs + 1),
                                sent);
  EXPECT_EQ((*engine(b).group_info(group))->name, "Team");
  EXPECT_EQ(node(b).count("protocol.group.renamed"), 0U);
  EXPECT_EQ(logged_with(capture.sink(), "Ignoring group rename stamped too far ahead", "renamed_at_ms",
                        std::to_string(UINT64_MAX)),
            1U);
  EXPECT_EQ(logged_count(capture.sink(), "Ignoring group rename stamped too far ahead"), 3U);
  engine(b).handle_group_rename("at-lead", d, notice("Ahead", now + group_mesh::kRenameStampLeadMs), sent);
  EXPECT_EQ((*engine(b).group_info(group))->name, "Ahead");

  for (const std::string& device : all()) {
    auto pinned = with_manager(device, [&](const auto& manager) {
      return manager->edit_group_metadata(group, [&](mls::GroupMetadata& metadata) {
        group_mesh::hold_group_name(metadata, "Pinned", group_mesh::RenameStamp{UINT64_MAX, d});
      });
    });
    ASSERT_TRUE(pinned.has_value()) << device;
  }
  ASSERT_TRUE(engine(a).rename_group(group, "Free").has_value());
  mesh.settle();
  for (const std::string& device : all()) {
    EXPECT_EQ((*engine(device).group_info(group))->name, "Free") << device;
  }
}

// One rename notice, stamped at or just past the lead ahead of its
// sending, reaches two members 5 s apart (as clocks 5 s apart would see
// it): both decide alike, and a later rename by either then ends in one
// name everywhere.
TEST_F(GroupManageMesh, ARenameAtTheEdgeOfTheLeadIsDecidedAlikeByEveryMember) {
  struct Case {
    std::uint64_t past_lead;  // how far the stamp lies past the lead
    std::string_view held;    // what both members hold after the notice
  };
  group_made_by(a);
  for (const Case& test : {Case{0, "Edge"}, Case{1, "Team"}, Case{2000, "Team"}}) {
    SCOPED_TRACE(test.past_lead);
    group = create_group(a);
    for (const std::string& member : {b, c, d}) invite(a, group, member);
    for (const std::string& admin : {b, d}) {
      ASSERT_TRUE(engine(a).set_member_role(group, admin, GroupRole::Admin).has_value());
    }
    mesh.settle();
    const std::uint64_t stamp = mesh.clock().now_unix_millis_u64() + group_mesh::kRenameStampLeadMs + test.past_lead;
    const std::string notice = std::string(group_mesh::kGroupRenamePrefix) +
                               group_mesh::GroupRenamePayload{group, "Edge", d, stamp}.serialize();
    for (const std::string& member : {b, c}) {
      ASSERT_TRUE(engine(d).send_internal_message(member, notice, core::MessagePriority::High).has_value());
    }
    const auto frames = with_prefix(take_wifi_frames(d), group_mesh::kGroupRenamePrefix);
    ASSERT_EQ(recipients(frames), (std::vector<std::string>{b, c}));
    deliver(d, {frames[0]});
    mesh.clock().advance_secs(5);
    deliver(d, {frames[1]});
    for (const std::string& member : {b, c}) {
      EXPECT_EQ((*engine(member).group_info(group))->name, test.held) << member;
    }

    ASSERT_TRUE(engine(b).rename_group(group, "Later").has_value());
    mesh.settle();
    for (const std::string& device : all()) {
      EXPECT_EQ((*engine(device).group_info(group))->name, "Later") << device;
    }
  }
}

// Three renames of one admin, sent at one time and stamped now, the lead
// ahead give or take a millisecond, and far past it, reach two members in
// opposite orders: both keep the same name.
TEST_F(GroupManageMesh, RenamesSentAtOneTimeEndInOneNameWhicheverOrderTheyArriveIn) {
  struct Case {
    std::int64_t past_lead;
    std::string_view kept;
  };
  group_made_by(a);
  for (const Case& test : {Case{-1, "Ahead"}, Case{0, "Ahead"}, Case{1, "Now"}}) {
    SCOPED_TRACE(test.past_lead);
    group = create_group(a);
    for (const std::string& member : {b, c, d}) invite(a, group, member);
    ASSERT_TRUE(engine(a).set_member_role(group, d, GroupRole::Admin).has_value());
    mesh.settle();
    const std::uint64_t now = mesh.clock().now_unix_millis_u64();
    const std::pair<std::string_view, std::uint64_t> renames[] = {
        {"Now", now},
        {"Ahead", now + group_mesh::kRenameStampLeadMs + static_cast<std::uint64_t>(test.past_lead)},
        {"Far", now + (std::uint64_t{1} << 63) + (std::uint64_t{1} << 61)}};
    std::vector<core::Message> to_b;
    std::vector<core::Message> to_c;
    for (const auto& [name, at] : renames) {
      const std::string notice = std::string(group_mesh::kGroupRenamePrefix) +
                                 group_mesh::GroupRenamePayload{group, std::string(name), d, at}.serialize();
      for (const std::string& member : {b, c}) {
        ASSERT_TRUE(engine(d).send_internal_message(member, notice, core::MessagePriority::High).has_value());
      }
      const auto frames = with_prefix(take_wifi_frames(d), group_mesh::kGroupRenamePrefix);
      ASSERT_EQ(recipients(frames), (std::vector<std::string>{b, c}));
      to_b.push_back(frames[0]);
      to_c.insert(to_c.begin(), frames[1]);
    }
    deliver(d, to_b);
    deliver(d, to_c);
    for (const std::string& member : {b, c}) {
      EXPECT_EQ((*engine(member).group_info(group))->name, test.kept) << member;
    }
  }
}

TEST_F(GroupManageMesh, RoleAndRenameRefusalsInTheirOrder) {
  group_made_by(a);
  struct Case {
    std::string caller;
    std::function<std::expected<void, ProtocolError>(Velkor&)> call;
    std::string display;
  };
  const Case cases[] = {
      {b, [&](Velkor& e) { return e.set_member_role(group, c, GroupRole::Admin); },
       "Only admins can change roles"},
      {a, [&](Velkor& e) { return e.set_member_role(group, "stranger", GroupRole::Admin); },
       "User stranger is not a member of group " + group},
      {a, [&](Velkor& e) { return e.set_member_role(group, a, GroupRole::Member); },
       "Cannot demote the last admin"},
      {a, [&](Velkor& e) { return e.set_member_role("group:unknown", b, GroupRole::Admin); },
       "Group not found: group:unknown"},
      {a, [&](Velkor& e) { return e.rename_group(group, " \t\u00a0\u3000"); },
       "Group name cannot be empty"},
      {b, [&](Velkor& e) { return e.rename_group(group, "Mine"); }, "Only admins can rename groups"},
      {a, [&](Velkor& e) { return e.rename_group("", "Mine"); }, "MLS error: Invalid group id: Group ID cannot be empty"},
  };
  for (const Case& test : cases) {
    auto refused = test.call(engine(test.caller));
    ASSERT_FALSE(refused.has_value()) << test.display;
    EXPECT_EQ(refused.error().display(), test.display);
  }
  mesh.settle();
  for (const std::string& device : all()) {
    EXPECT_EQ(node(device).count("protocol.group.role_changed"), 0U);
    EXPECT_EQ(node(device).count("protocol.group.renamed"), 0U);
    EXPECT_EQ(roles(device, group).at(a), GroupRole::Admin);
  }
}

TEST_F(GroupManageMesh, LeavingRulesAndWhatStays) {
  group_made_by(a);
  // The only admin may not leave while others remain.
  auto refused = engine(a).leave_group(group);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "Cannot leave group as the last admin while other members remain. Promote another member "
            "to admin first.");
  // Every notice failing leaves everything in place.
  ASSERT_TRUE(engine(d).stop().has_value());
  auto failed = engine(d).leave_group(group);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), Kind::Transport);
  EXPECT_NE(failed.error().display().find("All leave notifications failed — local state preserved for retry"),
            std::string::npos);
  EXPECT_TRUE(holds_group(d));
  EXPECT_EQ(node(a).count("protocol.group.member_removed"), 0U);
  EXPECT_TRUE(take_wifi_frames(a).empty());
}

TEST_F(GroupManageMesh, ALeaverIsRemovedByTheFirstRemainingMemberOnEveryDevice) {
  group_made_by(a);
  engine(d).group_mesh().relay_registrations[group] = {.last_sent_unix_ms = 1, .attempts = 1};
  auto left = engine(d).leave_group(group);
  ASSERT_TRUE(left.has_value()) << left.error().display();
  // The leaver dropped the group, its roles and its bookkeeping.
  EXPECT_FALSE(holds_group(d));
  EXPECT_EQ(engine(d).group_roles(group).error().kind(), Kind::GroupNotFound);
  EXPECT_FALSE(engine(d).group_mesh().group_members.contains(group));
  const auto* sync = node(d).first<ProtocolEvent::GroupRelaySyncChanged>();
  ASSERT_NE(sync, nullptr);
  EXPECT_EQ(sync->reason, "left");
  EXPECT_FALSE(sync->synced);

  mesh.settle();
  const std::vector<std::string> three{a, b, c};
  for (const std::string& device : three) {
    EXPECT_EQ(members_on(device), three) << device;
    EXPECT_TRUE(engine(device).group_mesh().leave_elections.empty()) << device;
  }
  EXPECT_EQ(logged_count(capture.sink(), "Received mesh group leave notification"), 3U);
  EXPECT_EQ(node(a).count("protocol.group.member_removed"), 1U);
}

// However a device is taken out of a group (its own leave, an admin's
// commit or a removal notice), the group's metadata goes with it: no stale
// role answers afterwards, and a device invited again starts from the
// Welcome's roles, so an admin removed meanwhile holds no authority there.
TEST_F(GroupManageMesh, RemovalDeletesTheMetadataAndARejoinInheritsNoRole) {
  group_made_by(a);
  ASSERT_TRUE(engine(a).set_member_role(group, b, GroupRole::Admin).has_value());
  mesh.settle();
  ASSERT_EQ(roles(d, group).at(b), GroupRole::Admin);
  const auto gone = [&](const std::string& device) {
    EXPECT_FALSE(holds_group(device)) << device;
    EXPECT_EQ(engine(device).group_roles(group).error().kind(), Kind::GroupNotFound) << device;
    EXPECT_FALSE(engine(device).is_group_admin(group, a).has_value()) << device;
    auto metadata = with_manager(device, [&](const auto& manager) { return manager->group_metadata(group); });
    EXPECT_TRUE(metadata.has_value() && !metadata->has_value()) << device;
  };
  ASSERT_TRUE(engine(a).remove_group_members(group, d).has_value());
  mesh.settle();
  gone(d);  // by the removal notice

  ASSERT_TRUE(engine(a).remove_group_members(group, c).has_value());
  const auto commits = with_prefix(take_wifi_frames(a), group_mesh::kGroupCommitPrefix);
  ASSERT_EQ(commits.size(), 1U);
  const std::string_view commit = std::string_view(commits[0].content).substr(group_mesh::kGroupCommitPrefix.size());
  EXPECT_EQ(engine(c).process_group_commit(a, commit).kind, GroupCommitOutcome::Kind::Done);
  gone(c);  // by the commit alone
  deliver(a, commits);

  ASSERT_TRUE(engine(a).remove_group_members(group, b).has_value());
  mesh.settle();
  invite(a, group, d);
  ASSERT_TRUE(holds_group(d));
  EXPECT_EQ(roles(d, group), roles(a, group));
  EXPECT_EQ(engine(d).is_group_admin(group, b), false);
}

// Only d, the creator, is an admin: every elected removal is refused, so
// the duty passes down a, b, c by the clock.
TEST_F(GroupManageMesh, TheElectionTurnsPassDownTheSortedMembers) {
  group_made_by(d);
  const std::string notice = group_mesh::GroupMlsLeavePayload{group, d}.serialize();
  for (const std::string& device : {a, b, c}) engine(device).handle_group_leave_message("leave-1", d, notice);
  EXPECT_EQ(logged_count(capture.sink(), "Failed to issue MLS remove-commit for leaving member"), 1U);  // a, at once
  EXPECT_TRUE(engine(a).group_mesh().leave_elections.empty());
  ASSERT_EQ(engine(b).group_mesh().leave_elections.size(), 1U);
  ASSERT_EQ(engine(c).group_mesh().leave_elections.size(), 1U);

  const auto pass = [&](std::uint64_t advance_nanos) {
    mesh.clock().advance_nanos(advance_nanos);
    for (const std::string& device : {b, c}) engine(device).run_leave_elections();
  };
  const std::string_view reelected = "Re-elected to issue MLS remove-commit (prior elected member timed out)";
  pass(30 * kSecondNanos);  // exactly 30.000 s: not yet
  EXPECT_EQ(logged_count(capture.sink(), reelected), 0U);
  pass(1);
  EXPECT_EQ(logged_with(capture.sink(), reelected, "attempt", "2"), 1U);
  EXPECT_EQ(logged_count(capture.sink(), "Failed to issue MLS remove-commit during re-election"), 1U);
  pass(4'900'000'000);  // 4.9 s after b's attempt
  EXPECT_EQ(logged_with(capture.sink(), reelected, "attempt", "2"), 1U);
  pass(100'000'000);  // 5.0 s
  EXPECT_EQ(logged_with(capture.sink(), reelected, "attempt", "2"), 2U);
  pass(25 * kSecondNanos);  // 60 s: c's turn
  EXPECT_EQ(logged_with(capture.sink(), reelected, "attempt", "3"), 1U);
  EXPECT_EQ(logged_with(capture.sink(), reelected, "attempt", "2"), 2U);
  pass(240 * kSecondNanos - 1);  // exactly 300.000 s: still handled, c keeps the duty
  EXPECT_EQ(logged_with(capture.sink(), reelected, "attempt", "3"), 2U);
  EXPECT_EQ(engine(c).group_mesh().leave_elections.size(), 1U);
  pass(1'000'000);  // 300.001 s
  EXPECT_EQ(logged_count(capture.sink(),
                         "Leave election exceeded max lifetime, abandoning — member may need manual removal"),
            2U);
  EXPECT_TRUE(engine(b).group_mesh().leave_elections.empty());
  EXPECT_TRUE(engine(c).group_mesh().leave_elections.empty());
}

TEST_F(GroupManageMesh, LeaveNoticesFromTheWrongSenderStartNoElection) {
  group_made_by(a);
  struct Case {
    std::string carrier;
    std::string sender;
    std::string payload;
    std::string line;
  };
  const Case cases[] = {
      {"n1", c, group_mesh::GroupMlsLeavePayload{group, d}.serialize(),
       "SECURITY: Leave notification sender mismatch — possible spoofing attempt, ignoring"},
      {"n2", "stranger", group_mesh::GroupMlsLeavePayload{group, "stranger"}.serialize(),
       "SECURITY: Leave notification from non-member, ignoring"},
      {"n3", d, group_mesh::GroupMlsLeavePayload{"group:unknown", d}.serialize(),
       "SECURITY: Leave notification from non-member, ignoring"},
      {"n4", d, "{}", "Failed to parse GroupMlsLeave payload"},
  };
  for (const Case& test : cases) {
    capture.sink().clear();
    engine(b).handle_group_leave_message(test.carrier, test.sender, test.payload);
    EXPECT_EQ(logged_count(capture.sink(), test.line), 1U) << test.line;
  }
  // A replayed carrier id of its sender's is a duplicate; the unreadable one
  // was never recorded.
  EXPECT_TRUE(engine(b).group_mesh().seen_group_message_ids.contains(group_mesh::SeenGroupMessage::of(c, "n1")));
  EXPECT_FALSE(engine(b).group_mesh().seen_group_message_ids.contains(group_mesh::SeenGroupMessage::of(d, "n4")));
  capture.sink().clear();
  engine(b).handle_group_leave_message("n1", c, group_mesh::GroupMlsLeavePayload{group, c}.serialize());
  EXPECT_EQ(logged_count(capture.sink(), "Duplicate leave notification, skipping"), 1U);
  EXPECT_TRUE(engine(b).group_mesh().leave_elections.empty());
  EXPECT_EQ(members_on(b), all());
}

TEST_F(GroupManageMesh, TheSmallestMemberRepairsASuspectedFork) {
  group_made_by(a);
  const std::uint64_t epoch = epoch_on(a);
  for (const std::string& device : all()) suspect(device, epoch);
  mesh.clock().advance_nanos(30 * kSecondNanos);
  engine(a).resolve_epoch_forks();  // exactly 30 s: untouched
  EXPECT_TRUE(take_wifi_frames(a).empty());
  mesh.clock().advance_nanos(1);
  engine(b).resolve_epoch_forks();  // the next in order waits for its turn
  EXPECT_FALSE(engine(b).group_mesh().epoch_fork_records.at(group).resolving);
  EXPECT_TRUE(take_wifi_frames(b).empty());

  engine(a).resolve_epoch_forks();
  const auto commits = with_prefix(take_wifi_frames(a), group_mesh::kGroupCommitPrefix);
  std::vector<std::string> roster = (*engine(a).group_info(group))->members;
  std::erase(roster, a);
  EXPECT_EQ(recipients(commits), roster);  // roster order, not sorted order
  const auto* resolved = node(a).first<ProtocolEvent::GroupEpochForkResolved>();
  ASSERT_NE(resolved, nullptr);
  EXPECT_EQ(resolved->resolved_epoch, epoch + 1);
  EXPECT_TRUE(resolved->failed_members.empty());
  EXPECT_FALSE(engine(a).group_mesh().epoch_fork_records.contains(group));

  // Applying the key update clears every other record before its turn.
  deliver(a, commits);
  for (const std::string& device : {b, c, d}) {
    EXPECT_FALSE(engine(device).group_mesh().epoch_fork_records.contains(group)) << device;
    EXPECT_EQ(epoch_on(device), epoch + 1) << device;
  }

  // A record whose epoch has moved on since detection is dropped silently.
  suspect(c, epoch);
  mesh.clock().advance_nanos(31 * kSecondNanos);
  engine(c).resolve_epoch_forks();
  EXPECT_FALSE(engine(c).group_mesh().epoch_fork_records.contains(group));
  EXPECT_EQ(logged_count(capture.sink(), "Epoch fork auto-cancelled: epoch advanced since detection"), 1U);
  EXPECT_EQ(node(c).count("protocol.group.epoch_fork_resolved"), 0U);
}

// The smallest member has gone (it holds no record and never acts): a
// minute after its turn the next one repairs, and the one after it waits.
TEST_F(GroupManageMesh, WhenTheSmallestMemberHasGoneTheNextRepairs) {
  group_made_by(a);
  const std::uint64_t epoch = epoch_on(a);
  for (const std::string& device : {b, c, d}) suspect(device, epoch);
  mesh.clock().advance_nanos(90 * kSecondNanos);
  engine(b).resolve_epoch_forks();
  EXPECT_TRUE(take_wifi_frames(b).empty());
  mesh.clock().advance_nanos(1);
  engine(c).resolve_epoch_forks();
  EXPECT_TRUE(take_wifi_frames(c).empty());
  engine(b).resolve_epoch_forks();
  const auto commits = with_prefix(take_wifi_frames(b), group_mesh::kGroupCommitPrefix);
  EXPECT_EQ(commits.size(), 3U);
  EXPECT_NE(node(b).first<ProtocolEvent::GroupEpochForkResolved>(), nullptr);
  deliver(b, commits);
  for (const std::string& device : {c, d}) {
    EXPECT_FALSE(engine(device).group_mesh().epoch_fork_records.contains(group)) << device;
    EXPECT_EQ(epoch_on(device), epoch + 1) << device;
  }
}

// Commits that cannot apply on b, by where they stand against what b
// applied: a copy of one b applied is dropped on arrival; one from an epoch
// b has not reached waits and goes silently; one leading to an epoch b
// reached by another commit (another admin's, made apart) tells of the
// fork when it expires, once.
TEST_F(GroupManageMesh, OnlyACommitFromAConcurrentBranchTellsOfAFork) {
  group_made_by(a);
  ASSERT_TRUE(engine(a).set_member_role(group, c, GroupRole::Admin).has_value());
  mesh.settle();
  const std::uint64_t epoch = epoch_on(b);
  const auto commit_payloads = [&](const std::string& admin) {
    std::vector<std::string> payloads;
    for (const core::Message& frame : with_prefix(take_wifi_frames(admin), group_mesh::kGroupCommitPrefix)) {
      if (frame.recipient == b) payloads.push_back(frame.content.substr(group_mesh::kGroupCommitPrefix.size()));
    }
    return payloads;
  };
  // Apart from each other, a removes d and invites it again, c removes d.
  ASSERT_TRUE(engine(a).remove_group_members(group, d).has_value());
  const auto removal = commit_payloads(a);
  ASSERT_TRUE(engine(a).invite_to_group(group, d).has_value());
  const auto invite = commit_payloads(a);
  ASSERT_TRUE(engine(c).remove_group_members(group, d).has_value());
  const auto concurrent = commit_payloads(c);
  ASSERT_EQ(removal.size() + invite.size() + concurrent.size(), 3U);

  const auto& queues = engine(b).group_mesh().pending_commits.queues();
  engine(b).handle_group_commit_message("ahead", a, invite[0]);
  engine(b).handle_group_commit_message("removal", a, removal[0]);  // the drain applies both
  ASSERT_EQ(epoch_on(b), epoch + 2);
  EXPECT_EQ(queues.count(group), 0U);
  engine(b).handle_group_commit_message("copy", a, removal[0]);
  EXPECT_EQ(queues.count(group), 0U);
  EXPECT_EQ(logged_count(capture.sink(), "Dropping a copy of a commit already applied"), 1U);
  engine(b).handle_group_commit_message("concurrent", c, concurrent[0]);
  ASSERT_EQ(queues.count(group), 1U);

  // c, on its own branch, holds only a's second commit, which leads to an
  // epoch c has not reached.
  engine(c).handle_group_commit_message("ahead", a, invite[0]);
  mesh.clock().advance_secs(301);
  for (const std::string& device : {b, c}) {
    engine(device).drain_pending_commits(group);
    engine(device).prune_group_mesh_state();
  }
  EXPECT_EQ(queues.count(group), 0U);
  ASSERT_EQ(node(b).count("protocol.group.epoch_fork_detected"), 1U);
  EXPECT_EQ(node(b).first<ProtocolEvent::GroupEpochForkDetected>()->local_epoch, epoch + 2);
  EXPECT_EQ(node(c).count("protocol.group.epoch_fork_detected"), 0U);

  // Once the fork is repaired, another commit of c's branch raises nothing
  // new.
  engine(b).group_mesh().epoch_fork_records.erase(group);
  engine(b).handle_group_commit_message("concurrent-again", c, concurrent[0]);
  mesh.clock().advance_secs(301);
  engine(b).prune_group_mesh_state();
  EXPECT_EQ(node(b).count("protocol.group.epoch_fork_detected"), 1U);
}

TEST(GroupManageForks, ALeaderWithoutMlsTakesTheRecordUpAgain) {
  TestMesh mesh;
  Velkor& engine = *mesh.add_node("a-local").engine;
  platform::log::ScopedCapture capture;
  engine.group_mesh().group_members["group:g"] = {"z-other", "a-local"};
  engine.group_mesh().epoch_fork_records["group:g"] = group_mesh::EpochForkRecord{
      .local_epoch = std::nullopt, .group_id = "group:g", .detected_at = mesh.clock().now_monotonic(), .resolving = false};
  mesh.clock().advance_secs(31);
  engine.resolve_epoch_forks();
  engine.resolve_epoch_forks();
  EXPECT_EQ(logged_count(capture.sink(), "MLS unavailable during epoch fork resolution"), 2U);
  EXPECT_FALSE(engine.group_mesh().epoch_fork_records.at("group:g").resolving);
}

}  // namespace
}  // namespace velkor::engine::testing
