// Removals made on both sides of a parted group from the same epoch fork
// its MLS state: once the sides meet again each holds the other's commit,
// which can never apply. The hosts must hear of the fork when those commits
// expire, the elected member must run its repair, and the hosts' own mend
// (leave, invite again) must bring the members together.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/support/logged_count.h"
#include "parted_group_mesh.h"

namespace velkor::ffi {
namespace {

using engine::testing::logged_count;

constexpr std::uint64_t kTickMillis = 5'000;

class PartedEpochFork : public testing::PartedGroupMesh {
 protected:
  // a removes d while c removes b, the sides apart; then they meet again.
  void removals_made_apart() {
    part();
    ASSERT_TRUE(api(a).remove_from_group(group, d).has_value());
    ASSERT_TRUE(api(c).remove_from_group(group, b).has_value());
    mesh.settle();
    heal();
    ASSERT_EQ(members_on(a), (std::vector<std::string>{a, b, c}));
    ASSERT_EQ(members_on(c), (std::vector<std::string>{a, c, d}));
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

  platform::log::ScopedCapture capture;
};

TEST_F(PartedEpochFork, RemovalsMadeApartAreReportedWhenTheirCommitsExpireAndTheLeaderRepairsItsSide) {
  removals_made_apart();
  const std::uint64_t epoch_on_c = (*api(c).get_group_info(group))->epoch;

  // Nothing else moves either group: the other side's commit expires 300 s
  // after it came, and only then is the fork told.
  run_for(295);
  EXPECT_EQ(events_on(a, "group_epoch_fork_detected"), 0U);
  run_for(5);
  for (const std::string& member : {a, c}) {
    const auto detected = mesh.node(member).events_of("group_epoch_fork_detected");
    ASSERT_EQ(detected.size(), 1U) << member;
    EXPECT_NE(detected[0].find(group), std::string::npos) << member;
  }

  // 30 s later the smallest member of a's roster, a itself, issues the key
  // update; c's roster elects a too, so c waits. Only a's side can apply
  // the key update: a's messages still never reach c.
  run_for(35);
  ASSERT_EQ(events_on(a, "group_epoch_fork_resolved"), 1U);
  EXPECT_EQ(logged_count(capture.sink(), "Epoch fork resolution commit distributed"), 1U);
  EXPECT_EQ(events_on(c, "group_epoch_fork_resolved"), 0U);
  EXPECT_EQ((*api(c).get_group_info(group))->epoch, epoch_on_c);
  ASSERT_TRUE(api(a).send_group_message(group, "across", std::nullopt, std::nullopt).has_value());
  mesh.settle();
  EXPECT_EQ(events_on(c, "group_message_received"), 0U);

  // The hosts' mend: c leaves, a's side removes it, a invites it again and
  // removes b, whom c had removed.
  ASSERT_TRUE(api(c).leave_group(group).has_value());
  mesh.settle();
  run_for(5);
  ASSERT_TRUE(api(a).invite_to_group(group, c).has_value());
  mesh.settle();
  ASSERT_TRUE(api(a).remove_from_group(group, b).has_value());
  mesh.settle();
  EXPECT_EQ(members_on(c), (std::vector<std::string>{a, c}));
  ASSERT_TRUE(api(a).send_group_message(group, "again", std::nullopt, std::nullopt).has_value());
  mesh.settle();
  const auto received = mesh.node(c).events_of("group_message_received");
  ASSERT_EQ(received.size(), 1U);
  EXPECT_NE(received[0].find("again"), std::string::npos);
}

}  // namespace
}  // namespace velkor::ffi
