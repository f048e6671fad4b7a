// Removals made on both sides of a parted group from the same epoch fork
// its MLS state: once the sides meet again each holds the other's commit,
// which can never apply. The hosts must hear of the fork when those commits
// expire, a member of each side must repair its side (whoever holds the
// smallest id, or the next when that one has gone), no alarm may follow
// from the repairs, and the hosts' own mend (leave, invite again) must
// bring the members together.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "engine/support/logged_count.h"
#include "parted_group_mesh.h"

namespace velkor::ffi {
namespace {

using engine::testing::logged_count;

constexpr std::uint64_t kTickMillis = 5'000;

// Members by their place in a, b, c, d: `x` removes `w` while `z` removes
// `y`, the sides {x, y} | {z, w} apart. Each removed member drops the group
// on the other side's removal notice once the sides meet.
struct ForkRace {
  const char* label;
  std::size_t x, y, z, w;
  friend void PrintTo(const ForkRace& race, std::ostream* out) { *out << race.label; }
};

class PartedEpochFork : public testing::PartedGroupMesh, public ::testing::WithParamInterface<ForkRace> {
 protected:
  // Every member an admin, so that any of them may remove.
  void SetUp() override {
    PartedGroupMesh::SetUp();
    for (const std::string& member : {b, d}) ASSERT_TRUE(api(a).set_member_role(group, member, "admin").has_value());
    mesh.settle();
    const ForkRace race = GetParam();
    x = all().at(race.x);
    y = all().at(race.y);
    z = all().at(race.z);
    w = all().at(race.w);
  }

  static std::vector<std::string> sorted(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  void removals_made_apart() {
    part({x, y}, {z, w});
    ASSERT_TRUE(api(x).remove_from_group(group, w).has_value());
    ASSERT_TRUE(api(z).remove_from_group(group, y).has_value());
    mesh.settle();
    heal();
    ASSERT_EQ(members_on(x), sorted({x, y, z}));
    ASSERT_EQ(members_on(z), sorted({x, z, w}));
    ASSERT_TRUE(members_on(y).empty());
    ASSERT_TRUE(members_on(w).empty());
    for (const std::string& member : all()) mesh.node(member).events->clear();
    capture.sink().clear();
  }

  // The hosts tick every 5 s until `seconds` have passed.
  void run_for(std::uint64_t seconds) {
    for (std::uint64_t passed = 0; passed < seconds * 1000; passed += kTickMillis) {
      mesh.clock().advance_millis(kTickMillis);
      for (const std::string& member : all()) EXPECT_TRUE(api(member).process().has_value());
      mesh.settle();
    }
  }

  std::size_t events_on(const std::string& member, std::string_view type) {
    return mesh.node(member).events_of(type).size();
  }

  std::string x, y, z, w;
  platform::log::ScopedCapture capture;
};

TEST_P(PartedEpochFork, EachSideHearsOfTheForkOnceAndRepairsItself) {
  removals_made_apart();
  const std::uint64_t epoch_on_x = (*api(x).get_group_info(group))->epoch;
  const std::uint64_t epoch_on_z = (*api(z).get_group_info(group))->epoch;

  // Nothing else moves either group: the other side's commit expires 300 s
  // after it came, and only then is the fork told.
  run_for(295);
  EXPECT_EQ(events_on(x, "group_epoch_fork_detected"), 0U);
  run_for(5);
  for (const std::string& member : {x, z}) {
    const auto detected = mesh.node(member).events_of("group_epoch_fork_detected");
    ASSERT_EQ(detected.size(), 1U) << member;
    EXPECT_NE(detected[0].find(group), std::string::npos) << member;
  }

  // Within 60 s each side's remaining admin issues the key update: at once
  // when it holds the smallest id of its side, 30 s later when the member
  // before it has gone. Neither side can apply the other's.
  run_for(65);
  EXPECT_EQ(events_on(x, "group_epoch_fork_resolved"), 1U);
  EXPECT_EQ(events_on(z, "group_epoch_fork_resolved"), 1U);
  EXPECT_EQ(logged_count(capture.sink(), "Epoch fork resolution commit distributed"), 2U);
  EXPECT_EQ((*api(x).get_group_info(group))->epoch, epoch_on_x + 1);
  EXPECT_EQ((*api(z).get_group_info(group))->epoch, epoch_on_z + 1);
  ASSERT_TRUE(api(x).send_group_message(group, "across", std::nullopt, std::nullopt).has_value());
  mesh.settle();
  EXPECT_EQ(events_on(z, "group_message_received"), 0U);

  // Each side's key update, expiring unapplied on the other, raises no
  // second alarm and no second repair.
  run_for(310);
  for (const std::string& member : all()) {
    EXPECT_EQ(events_on(member, "group_epoch_fork_detected"), member == x || member == z ? 1U : 0U) << member;
    EXPECT_EQ(events_on(member, "group_epoch_fork_resolved"), member == x || member == z ? 1U : 0U) << member;
  }

  // The hosts' mend: z leaves, x's side removes it (its leave election
  // passes over y, gone, after 30 s), x invites it again and removes y,
  // whom z had removed.
  ASSERT_TRUE(api(z).leave_group(group).has_value());
  mesh.settle();
  run_for(35);
  auto invited = api(x).invite_to_group(group, z);
  ASSERT_TRUE(invited.has_value()) << invited.error().display();
  mesh.settle();
  ASSERT_TRUE(api(x).remove_from_group(group, y).has_value());
  mesh.settle();
  EXPECT_EQ(members_on(z), sorted({x, z}));
  ASSERT_TRUE(api(x).send_group_message(group, "again", std::nullopt, std::nullopt).has_value());
  mesh.settle();
  const auto received = mesh.node(z).events_of("group_message_received");
  ASSERT_EQ(received.size(), 1U);
  EXPECT_NE(received[0].find("again"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Races, PartedEpochFork,
                         ::testing::Values(ForkRace{"TheSmallestIdsRemove", 0, 1, 2, 3},
                                           ForkRace{"TheSmallestIdOfEachSideHasGone", 1, 0, 3, 2},
                                           ForkRace{"SidesAcrossTheOrder", 0, 2, 1, 3}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace velkor::ffi
