// Removals made on both sides of a parted group from the same epoch fork
// its MLS state: once the sides meet again each holds the other's commit,
// which can never apply. The hosts must hear of the fork when those commits
// expire, a member of each side must repair its side (whoever holds the
// smallest id, or the next when that one has gone), no alarm may follow
// from the repairs, and the hosts' own mend (leave, invite again) must
// bring the members together. A repair slow to reach the next member of
// its side must not split that side again.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/support/logged_count.h"
#include "parted_group_mesh.h"

namespace velkor::ffi {
namespace {

using engine::testing::logged_count;

constexpr std::uint64_t kTickMillis = 5'000;

class ForkedGroupMesh : public testing::PartedGroupMesh {
 protected:
  static std::vector<std::string> sorted(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // The hosts tick every `tick_millis` until `seconds` have passed;
  // `after_tick` runs once the air of each tick settled.
  void run_for(std::uint64_t seconds, std::uint64_t tick_millis = kTickMillis,
               const std::function<void()>& after_tick = nullptr) {
    for (std::uint64_t passed = 0; passed < seconds * 1000; passed += tick_millis) {
      mesh.clock().advance_millis(tick_millis);
      for (const std::string& member : all()) EXPECT_TRUE(api(member).process().has_value());
      mesh.settle();
      if (after_tick) after_tick();
    }
  }

  std::size_t events_on(const std::string& member, std::string_view type) {
    return mesh.node(member).events_of(type).size();
  }

  // `from` sends a group message; whether `to` receives it.
  bool message_crosses(const std::string& from, const std::string& to, const std::string& text) {
    EXPECT_TRUE(api(from).send_group_message(group, text, std::nullopt, std::nullopt).has_value()) << from;
    mesh.settle();
    return testing::mentions(mesh.node(to).events_of("group_message_received"), text);
  }

  platform::log::ScopedCapture capture;
};

// Members by their place in a, b, c, d: `x` removes `w` while `z` removes
// `y`, the sides {x, y} | {z, w} apart. Each removed member drops the group
// on the other side's removal notice once the sides meet.
struct ForkRace {
  const char* label;
  std::size_t x, y, z, w;
  friend void PrintTo(const ForkRace& race, std::ostream* out) { *out << race.label; }
};

class PartedEpochFork : public ForkedGroupMesh, public ::testing::WithParamInterface<ForkRace> {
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

  std::string x, y, z, w;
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

  // Within 90 s each side's remaining admin issues the key update: 30 s
  // after the alarm when it holds the smallest id of its side, a minute
  // later when the member before it has gone. Neither side can apply the
  // other's.
  run_for(95);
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

// a and c remove d from the same epoch while {a, b} | {c, d} are apart: a's
// side keeps two members who both repair it in turn, a first, then b. a's
// key update reaches b only `hold_secs` later (the link from a to b holds
// every frame that long, in order); b must not repair too, or its side
// splits again.
class SlowRepairOnOneLink : public ForkedGroupMesh, public ::testing::WithParamInterface<std::uint64_t> {
 protected:
  void removals_of_d_made_apart() {
    part();
    ASSERT_TRUE(api(a).remove_from_group(group, d).has_value());
    ASSERT_TRUE(api(c).remove_from_group(group, d).has_value());
    mesh.settle();
    heal();
    for (const std::string& member : {a, b, c}) ASSERT_EQ(members_on(member), sorted({a, b, c})) << member;
    ASSERT_TRUE(members_on(d).empty());
    for (const std::string& member : all()) mesh.node(member).events->clear();
  }

  // From a's repair on, what a sends b is held `hold_secs`, then handed
  // over in order.
  void hold_link_from_a_to_b(std::uint64_t hold_secs) {
    mesh.set_drop([this, hold_secs](const testing::CarriedFrame& frame) {
      if (released_ || frame.air != testing::Air::WifiDirect || frame.from != a || frame.to != b ||
          events_on(a, "group_epoch_fork_resolved") == 0) {
        return false;
      }
      if (!release_at_ms_) release_at_ms_ = mesh.clock().now_unix_millis() + static_cast<std::int64_t>(hold_secs * 1000);
      held_.push_back(frame.data);
      return true;
    });
  }
  void release_when_due() {
    if (released_ || !release_at_ms_ || mesh.clock().now_unix_millis() < *release_at_ms_) return;
    released_ = true;
    for (const Bytes& data : held_) EXPECT_TRUE(api(b).wifi_direct_message_received(a, data).has_value());
    mesh.settle();
  }

  std::optional<std::int64_t> release_at_ms_;
  std::vector<Bytes> held_;
  bool released_ = false;
};

TEST_P(SlowRepairOnOneLink, TheSideDoesNotSplitAgain) {
  const std::uint64_t hold_secs = GetParam();
  removals_of_d_made_apart();
  run_for(300);
  for (const std::string& member : {a, b, c}) ASSERT_EQ(events_on(member, "group_epoch_fork_detected"), 1U) << member;

  // Second by second through the turns, with a's frames to b held back.
  hold_link_from_a_to_b(hold_secs);
  run_for(120, 1'000, [this] { release_when_due(); });
  ASSERT_TRUE(released_);
  EXPECT_FALSE(held_.empty());
  EXPECT_EQ(events_on(a, "group_epoch_fork_resolved"), 1U);
  EXPECT_EQ(events_on(b, "group_epoch_fork_resolved"), 0U);
  EXPECT_EQ(events_on(c, "group_epoch_fork_resolved"), 1U);

  // The other side's repair, expiring unapplied, raises no alarm; none
  // follows on a's side, whose members read each other again.
  run_for(310);
  for (const std::string& member : {a, b, c}) {
    EXPECT_EQ(events_on(member, "group_epoch_fork_detected"), 1U) << member;
  }
  EXPECT_TRUE(message_crosses(a, b, "from a"));
  EXPECT_TRUE(message_crosses(b, a, "from b"));
  EXPECT_FALSE(message_crosses(a, c, "across"));
}

// Around the 30 s between two turns, and past it.
INSTANTIATE_TEST_SUITE_P(Holds, SlowRepairOnOneLink, ::testing::Values(std::uint64_t{29}, std::uint64_t{31}, std::uint64_t{35}),
                         [](const auto& info) { return "Held" + std::to_string(info.param) + "s"; });

}  // namespace
}  // namespace velkor::ffi
