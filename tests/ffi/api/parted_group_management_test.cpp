// Group management made on both sides of a parted group: once the two
// sides meet again, every member must hold the same name and the same
// roles, whatever each side did apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <utility>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "engine/support/logged_count.h"
#include "parted_group_mesh.h"

namespace velkor::ffi {
namespace {

using testing::PartedGroupMesh;

bool mentions(const std::string& event, const std::string& text) { return event.find(text) != std::string::npos; }

// The JSON text a "new_name" member has for `name`.
std::string new_name_member(const std::string& name) { return R"("new_name":")" + name + '"'; }

struct RenameRace {
  const char* label;
  // Milliseconds from a's rename to c's; negative when c renames first.
  std::int64_t c_after_a_ms;
  bool c_wins;
  friend void PrintTo(const RenameRace& race, std::ostream* out) { *out << race.label; }
};

class PartedRenames : public PartedGroupMesh, public ::testing::WithParamInterface<RenameRace> {};

// a renames on one side, c on the other; the later rename wins, and the
// greater renamer id (c) when both come in the same millisecond.
TEST_P(PartedRenames, EveryMemberEndsWithTheRenameThatWins) {
  const RenameRace race = GetParam();
  part();
  const auto rename = [&](const std::string& admin, const std::string& name) {
    auto renamed = api(admin).rename_group(group, name);
    ASSERT_TRUE(renamed.has_value()) << renamed.error().display();
    mesh.settle();
  };
  if (race.c_after_a_ms >= 0) {
    rename(a, "Alpha");
    mesh.clock().advance_millis(static_cast<std::uint64_t>(race.c_after_a_ms));
    rename(c, "Gamma");
  } else {
    rename(c, "Gamma");
    mesh.clock().advance_millis(static_cast<std::uint64_t>(-race.c_after_a_ms));
    rename(a, "Alpha");
  }
  heal();

  const std::string winner = race.c_wins ? "Gamma" : "Alpha";
  const std::vector<std::string> winning_side = race.c_wins ? std::vector{c, d} : std::vector{a, b};
  for (const std::string& member : all()) {
    EXPECT_EQ(name_on(member), winner) << member;
    // The losing side learns the winner; the losing notice raises nothing.
    const auto renames = mesh.node(member).events_of("group_renamed");
    const bool on_winning_side = member == winning_side[0] || member == winning_side[1];
    ASSERT_EQ(renames.size(), on_winning_side ? 1U : 2U) << member;
    EXPECT_TRUE(mentions(renames.back(), new_name_member(winner))) << member;
  }
}

INSTANTIATE_TEST_SUITE_P(Races, PartedRenames,
                         ::testing::Values(RenameRace{"LaterRenameOfTheGreaterId", 5'000, true},
                                           RenameRace{"LaterRenameOfTheSmallerId", -5'000, false},
                                           RenameRace{"SameMillisecond", 0, true}),
                         [](const auto& info) { return std::string(info.param.label); });

// A rename made on a device whose clock is behind the name it holds still
// comes after that name, on every member.
TEST_F(PartedGroupMesh, ARenameAfterANameFromAheadWinsEverywhere) {
  const std::int64_t start_ms = mesh.clock().now_unix_millis();
  mesh.clock().advance_millis(60'000);
  ASSERT_TRUE(api(c).rename_group(group, "From ahead").has_value());
  mesh.settle();
  mesh.clock().set_unix_millis(start_ms);
  ASSERT_TRUE(api(a).rename_group(group, "From behind").has_value());
  mesh.settle();
  for (const std::string& member : all()) {
    EXPECT_EQ(name_on(member), "From behind") << member;
    EXPECT_EQ(mesh.node(member).events_of("group_renamed").size(), 2U) << member;
  }
}

// The order in which the six pairs of a, b, c, d (by place) meet again.
struct Meetings {
  const char* label;
  std::array<std::pair<std::size_t, std::size_t>, 6> pairs;
  friend void PrintTo(const Meetings& meetings, std::ostream* out) { *out << meetings.label; }
};

class ApartRenames : public PartedGroupMesh, public ::testing::WithParamInterface<Meetings> {};

// Three admins rename the group while all four members are apart, c on a
// clock an hour ahead; the members meet again pair by pair, so that each
// hears the renames in its own order. Every member ends with c's rename,
// stamped latest, and a rename made afterwards on a clock behind that stamp
// still wins everywhere.
TEST_P(ApartRenames, EveryMemberEndsWithOneName) {
  ASSERT_TRUE(api(a).set_member_role(group, b, "admin").has_value());
  mesh.settle();
  const std::vector<std::string> members = all();
  for (std::size_t i = 0; i < members.size(); ++i) {
    for (std::size_t j = i + 1; j < members.size(); ++j) mesh.unlink_wifi(members[i], members[j]);
  }
  const std::int64_t start_ms = mesh.clock().now_unix_millis();
  const auto rename_at = [&](const std::string& admin, const std::string& name, std::int64_t at_ms) {
    mesh.clock().set_unix_millis(at_ms);
    auto renamed = api(admin).rename_group(group, name);
    ASSERT_TRUE(renamed.has_value()) << renamed.error().display();
    mesh.settle();
  };
  rename_at(c, "Gamma", start_ms + 3'600'000);
  rename_at(a, "Alpha", start_ms + 1'000);
  rename_at(b, "Beta", start_ms + 2'000);

  platform::log::ScopedCapture capture;
  for (const auto& [i, j] : GetParam().pairs) {
    mesh.link_wifi(members.at(i), members.at(j));
    mesh.settle();
  }
  for (const std::string& member : members) EXPECT_EQ(name_on(member), "Gamma") << member;
  // Some member heard a rename after one that comes later.
  EXPECT_GT(engine::testing::logged_count(capture.sink(), "Ignoring group rename that comes before the name held"), 0U);

  rename_at(a, "Later", start_ms + 3'000);
  for (const std::string& member : members) EXPECT_EQ(name_on(member), "Later") << member;
}

INSTANTIATE_TEST_SUITE_P(
    Orders, ApartRenames,
    ::testing::Values(Meetings{"LatestFirst", {{{2, 3}, {0, 3}, {1, 3}, {0, 2}, {0, 1}, {1, 2}}}},
                      Meetings{"LatestLast", {{{0, 1}, {0, 3}, {1, 3}, {2, 3}, {1, 2}, {0, 2}}}},
                      Meetings{"Interleaved", {{{1, 3}, {0, 2}, {2, 3}, {0, 1}, {1, 2}, {0, 3}}}}),
    [](const auto& info) { return std::string(info.param.label); });

// Members by their place in a, b, c, d.
struct InviteRace {
  const char* label;
  std::size_t renamer;
  std::size_t inviter;  // an admin on the other side
  friend void PrintTo(const InviteRace& race, std::ostream* out) { *out << race.label; }
};

class PartedInviteAndRename : public PartedGroupMesh, public ::testing::WithParamInterface<InviteRace> {};

// One admin renames the group while an admin on the other side invites a
// fifth device there: after the heal the newcomer holds the rename too.
TEST_P(PartedInviteAndRename, AMemberInvitedApartGetsTheRename) {
  const InviteRace race = GetParam();
  const std::string renamer = all().at(race.renamer);
  const std::string inviter = all().at(race.inviter);
  const std::string e = add_outsider();
  std::vector<std::string> left{a, b};
  std::vector<std::string> right{c, d};
  (inviter == a ? left : right).push_back(e);
  part(left, right);

  ASSERT_TRUE(api(renamer).rename_group(group, "Renamed").has_value());
  mesh.settle();
  auto invited = api(inviter).invite_to_group(group, e);
  ASSERT_TRUE(invited.has_value()) << invited.error().display();
  mesh.settle();
  ASSERT_EQ(name_on(e), "Team");
  heal();

  std::vector<std::string> everyone = all();
  everyone.push_back(e);
  std::sort(everyone.begin(), everyone.end());
  for (const std::string& member : everyone) {
    EXPECT_EQ(members_on(member), everyone) << member;
    EXPECT_EQ(name_on(member), "Renamed") << member;
  }
}

INSTANTIATE_TEST_SUITE_P(Races, PartedInviteAndRename,
                         ::testing::Values(InviteRace{"CRenamesWhileAInvites", 2, 0},
                                           InviteRace{"ARenamesWhileCInvites", 0, 2}),
                         [](const auto& info) { return std::string(info.param.label); });

struct RemovalRace {
  const char* label;
  std::size_t remover;
  std::size_t promoter;
  std::size_t target;  // on the promoter's side
  friend void PrintTo(const RemovalRace& race, std::ostream* out) { *out << race.label; }
};

class PartedRoleChanges : public PartedGroupMesh, public ::testing::WithParamInterface<RemovalRace> {};

// One admin removes a member while an admin on the other side makes that
// member an admin: after the heal no member lists a role for the removed
// user, and the remover's side never raised the promotion.
TEST_P(PartedRoleChanges, APromotionOfARemovedMemberIsRefused) {
  const RemovalRace race = GetParam();
  const std::string remover = all().at(race.remover);
  const std::string promoter = all().at(race.promoter);
  const std::string target = all().at(race.target);
  std::map<std::string, std::string> expected = roles_on(a);
  expected.erase(target);

  part();
  auto removed = api(remover).remove_from_group(group, target);
  ASSERT_TRUE(removed.has_value()) << removed.error().display();
  mesh.settle();
  auto promoted = api(promoter).set_member_role(group, target, "admin");
  ASSERT_TRUE(promoted.has_value()) << promoted.error().display();
  mesh.settle();
  heal();

  std::vector<std::string> remaining;
  for (const std::string& member : all()) {
    if (member != target) remaining.push_back(member);
  }
  for (const std::string& member : remaining) {
    EXPECT_EQ(members_on(member), remaining) << member;
    EXPECT_EQ(roles_on(member), expected) << member;
  }
  const std::string remover_partner = remover == a ? b : d;
  for (const std::string& member : {remover, remover_partner}) {
    EXPECT_TRUE(mesh.node(member).events_of("group_role_changed").empty()) << member;
  }
  EXPECT_TRUE(members_on(target).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Races, PartedRoleChanges,
    ::testing::Values(RemovalRace{"ARemovesDWhileCPromotesD", 0, 2, 3}, RemovalRace{"CRemovesBWhileAPromotesB", 2, 0, 1}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace velkor::ffi
