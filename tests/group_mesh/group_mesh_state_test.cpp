// The bookkeeping of group messaging: the report rate limit on the
// monotonic clock, the directed-frame counter and its budget, how far each
// member may have got in this device's frames, the seals kept of the group
// copies in flight, and the group-name rule.
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <memory>

#include "group_mesh/group_mesh_state.h"
#include "group_mesh/group_name.h"
#include "group_mesh/report_rate_limit.h"

namespace velkor::group_mesh {
namespace {

using platform::time::Instant;

constexpr std::uint64_t kSec = 1'000'000'000;

Instant at(std::uint64_t secs) { return Instant{1'000 * kSec + secs * kSec}; }

TEST(GroupMeshRateLimit, SuppressesWithinThreeHundredWholeSecondsPerKey) {
  ReportRateLimit<UnprovenLeafKey> limit;
  const UnprovenLeafKey key{"group:a", "peer", 2};
  EXPECT_TRUE(limit.admit(key, at(0)));
  EXPECT_FALSE(limit.admit(key, Instant{at(299).nanos + kSec - 1}));  // 299.999 s
  EXPECT_EQ(limit.entries().at(key), at(0));                          // the instant did not move
  EXPECT_TRUE(limit.admit({"group:a", "peer", 0}, at(1)));            // another site
  EXPECT_TRUE(limit.admit({"group:a", "other", 2}, at(1)));           // another peer
  EXPECT_TRUE(limit.admit(key, at(300)));
  EXPECT_EQ(limit.entries().at(key), at(300));
}

TEST(GroupMeshRateLimit, AtTheCapOldEntriesGoFirstElseTheSingleOldest) {
  ReportRateLimit<UnauthorizedChangeKey> limit;
  for (std::uint64_t i = 0; i < kReportLimitCap; ++i) {
    ASSERT_TRUE(limit.admit({"g", "sender" + std::to_string(i), false}, at(i)));
  }
  // At 300 s only the first entry is 300 s old: it alone goes.
  EXPECT_TRUE(limit.admit({"g", "new", false}, at(300)));
  EXPECT_EQ(limit.entries().size(), kReportLimitCap);
  EXPECT_FALSE(limit.entries().contains({"g", "sender0", false}));
  // Nothing is 300 s old at 300 s + 0: the single oldest (sender1) goes.
  EXPECT_TRUE(limit.admit({"g", "newer", true}, at(300)));
  EXPECT_EQ(limit.entries().size(), kReportLimitCap);
  EXPECT_FALSE(limit.entries().contains({"g", "sender1", false}));
  EXPECT_TRUE(limit.entries().contains({"g", "sender2", false}));
  // Far later every entry is stale and all but the new one are swept.
  EXPECT_TRUE(limit.admit({"g", "late", false}, at(10'000)));
  EXPECT_EQ(limit.entries().size(), 1U);
}

TEST(GroupMeshState, DirectedFrameCounterRestartsPerEpochAndSaturates) {
  GroupMeshState state;
  record_group_frame_sent(state, "g", 5, false);
  EXPECT_EQ(state.directed_frame_counters.at("g"), (DirectedFrameCounter{5, 1}));
  record_group_frame_sent(state, "g", 5, false);
  EXPECT_EQ(state.directed_frame_counters.at("g").count, 2U);
  record_group_frame_sent(state, "g", 6, false);  // a new epoch restarts the count
  EXPECT_EQ(state.directed_frame_counters.at("g"), (DirectedFrameCounter{6, 1}));
  record_group_frame_sent(state, "g", 6, true);  // a whole-roster frame clears it
  EXPECT_EQ(state.directed_frame_counters.at("g"), (DirectedFrameCounter{6, 0}));
  state.directed_frame_counters.at("g").count = std::numeric_limits<std::uint32_t>::max();
  record_group_frame_sent(state, "g", 6, false);
  EXPECT_EQ(state.directed_frame_counters.at("g").count, std::numeric_limits<std::uint32_t>::max());
}

TEST(GroupMeshState, DirectedFrameBudgetIsSpentAtTwoHundredFiftySixPerEpochOrWhenNothingWasSent) {
  GroupMeshState state;
  EXPECT_TRUE(directed_frame_budget_spent(state, "g", 5));  // nothing sent since the start: unknown
  record_group_frame_sent(state, "g", 5, true);
  EXPECT_FALSE(directed_frame_budget_spent(state, "g", 5));
  for (std::uint32_t i = 0; i < kDirectedFrameBudget - 1; ++i) record_group_frame_sent(state, "g", 5, false);
  EXPECT_FALSE(directed_frame_budget_spent(state, "g", 5));  // 255
  record_group_frame_sent(state, "g", 5, false);
  EXPECT_TRUE(directed_frame_budget_spent(state, "g", 5));  // 256
  EXPECT_FALSE(directed_frame_budget_spent(state, "g", 6));  // the next epoch starts afresh
  EXPECT_TRUE(directed_frame_budget_spent(state, "other", 5));
  record_group_frame_sent(state, "g", 5, true);
  EXPECT_FALSE(directed_frame_budget_spent(state, "g", 5));
}

TEST(GroupMeshState, ReleasedFramesTellWhatLiesBehindAMembersWindow) {
  ReleasedGroupFrames released;
  const Bytes epoch{1, 2, 3};
  const Bytes next_epoch{4, 5, 6};
  EXPECT_FALSE(released.behind_window("g", "m", epoch, 0, 32));  // nothing released
  released.note("g", "m", 1, epoch, 40);
  released.note("g", "m", 1, epoch, 10);  // an older frame does not lower it
  struct Row {
    std::uint32_t generation;
    bool behind;
  };
  for (const Row row : {Row{7, true}, Row{8, false}, Row{9, false}, Row{40, false}, Row{41, false}}) {
    EXPECT_EQ(released.behind_window("g", "m", epoch, row.generation, 32), row.behind) << row.generation;
  }
  EXPECT_FALSE(released.behind_window("g", "m", next_epoch, 0, 32));  // another epoch is not compared
  EXPECT_FALSE(released.behind_window("g", "other", epoch, 0, 32));  // nor another member
  EXPECT_FALSE(released.behind_window("h", "m", epoch, 0, 32));      // nor another group
  released.note("g", "m", 2, next_epoch, 3);  // a new epoch replaces what was known
  EXPECT_FALSE(released.behind_window("g", "m", epoch, 0, 32));
  EXPECT_FALSE(released.behind_window("g", "m", next_epoch, 0, 32));
  released.note("g", "m", 2, next_epoch, 33);
  EXPECT_TRUE(released.behind_window("g", "m", next_epoch, 0, 32));
  released.note("g", "m", 1, epoch, 50);  // a copy of the older epoch sent late changes nothing
  EXPECT_TRUE(released.behind_window("g", "m", next_epoch, 0, 32));
  released.note("g", "m", 2, Bytes{7}, 1);  // another branch of the same epoch number replaces it
  EXPECT_FALSE(released.behind_window("g", "m", next_epoch, 0, 32));
  released.forget("g");
  EXPECT_FALSE(released.behind_window("g", "m", next_epoch, 0, 32));
}

// At capacity the oldest copy goes, whatever was replaced or forgotten
// since; a copy sealed anew keeps its age.
TEST(GroupMeshState, CopySealsKeepAtMostTheirCapacityDroppingTheOldestFirst) {
  GroupCopySeals seals;
  const auto seal = [](std::string group_id, std::uint32_t generation) {
    return std::make_shared<const GroupCopySeal>(
        GroupCopySeal{.group_id = std::move(group_id), .epoch_tag = {1}, .generation = generation, .readers = {}});
  };
  const auto id = [](std::size_t n) {
    std::array<std::uint8_t, 16> raw{};
    raw[14] = static_cast<std::uint8_t>(n >> 8);
    raw[15] = static_cast<std::uint8_t>(n);
    return platform::codec::Uuid::from_bytes(raw);
  };
  for (std::size_t n = 0; n < kGroupCopySealCapacity; ++n) seals.keep(id(n), seal(n % 2 == 0 ? "g" : "h", 0));
  EXPECT_EQ(seals.size(), kGroupCopySealCapacity);
  seals.keep(id(0), seal("g", 7));  // sealed anew: no new entry, same age
  EXPECT_EQ(seals.size(), kGroupCopySealCapacity);
  ASSERT_NE(seals.find(id(0)), nullptr);
  EXPECT_EQ(seals.find(id(0))->generation, 7u);
  seals.forget(id(1));
  seals.keep(id(kGroupCopySealCapacity), seal("g", 0));  // room left by the forgotten one
  EXPECT_NE(seals.find(id(0)), nullptr);
  seals.keep(id(kGroupCopySealCapacity + 1), seal("g", 0));  // full: the oldest goes
  EXPECT_EQ(seals.size(), kGroupCopySealCapacity);
  EXPECT_EQ(seals.find(id(0)), nullptr);
  EXPECT_NE(seals.find(id(2)), nullptr);
  seals.forget_group("h");
  const std::size_t left = kGroupCopySealCapacity / 2 + 1;  // g's first ones but the oldest, and the two added
  EXPECT_EQ(seals.size(), left);
  EXPECT_EQ(seals.find(id(3)), nullptr);
  seals.forget(id(0));  // not kept: nothing changes
  EXPECT_EQ(seals.size(), left);
}

TEST(GroupMeshState, GroupNamesIgnoreUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_TRUE(is_blank_group_name(""));
  EXPECT_TRUE(is_blank_group_name(" \t\u00a0\u3000\n"));
  EXPECT_FALSE(is_blank_group_name(" a "));
  EXPECT_EQ(normalize_group_name(std::string("\u2003 Team \n")), "Team");
  EXPECT_EQ(normalize_group_name(std::string("  ")), std::nullopt);
  EXPECT_EQ(normalize_group_name(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace velkor::group_mesh
