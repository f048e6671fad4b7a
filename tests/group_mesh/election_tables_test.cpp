// The leave-election and epoch-fork tables: the turn boundaries, the
// bounded election map, the fork records' candidates and sweep, and the
// turns of the fork's repairers.
#include <gtest/gtest.h>

#include "group_mesh/epoch_fork_records.h"
#include "group_mesh/leave_elections.h"

namespace velkor::group_mesh {
namespace {

using platform::time::Instant;

constexpr std::uint64_t kOneSecond = 1'000'000'000;

TEST(GroupManageElections, TheTurnMovesEveryThirtySecondsAndStaysWithTheLast) {
  struct Case {
    std::uint64_t age_nanos;
    std::size_t remaining;
    std::optional<std::size_t> position;
  };
  const Case cases[] = {
      {0, 3, 0},          {29 * kOneSecond + 999'999'999, 3, 0}, {30 * kOneSecond, 3, 1}, {59 * kOneSecond, 3, 1},
      {60 * kOneSecond, 3, 2},  {95 * kOneSecond, 3, 2},               {300 * kOneSecond, 3, 2}, {45 * kOneSecond, 1, 0},
      {45 * kOneSecond, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(elected_position(c.age_nanos, c.remaining), c.position) << c.age_nanos << " " << c.remaining;
  }
  EXPECT_EQ(remaining_members({"d", "b", "a", "d", "c"}, "d"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(GroupManageElections, TheSixtyFifthElectionEvictsTheEarliestStart) {
  LeaveElections elections;
  for (std::uint64_t i = 0; i < kMaxLeaveElections; ++i) {
    // Starts out of key order, the earliest on the key "g07".
    const std::uint64_t start = i == 7 ? 1 : 100 + i;
    record_leave_election(elections, {"g" + std::string(i < 10 ? "0" : "") + std::to_string(i), "m"}, Instant{start});
  }
  EXPECT_EQ(oldest_leave_election(elections)->first.first, "g07");
  record_leave_election(elections, {"new", "m"}, Instant{500});
  EXPECT_EQ(elections.size(), kMaxLeaveElections);
  EXPECT_FALSE(elections.contains({"g07", "m"}));
  // Recording an existing key again restarts its clock.
  record_leave_election(elections, {"g08", "m"}, Instant{900});
  EXPECT_EQ(elections.at({"g08", "m"}).started_at, Instant{900});
  const LeaveElections empty;
  EXPECT_EQ(oldest_leave_election(empty), empty.end());
}

TEST(GroupManageForks, CandidatesAfterThirtySecondsAndTheSweepAtThreeHundred) {
  const Instant detected{10 * kOneSecond};
  EpochForkRecords records;
  records["fresh"] = {.local_epoch = 5, .group_id = "fresh", .detected_at = detected, .resolving = false};
  records["flagged"] = {.local_epoch = 5, .group_id = "flagged", .detected_at = Instant{0}, .resolving = true};
  EXPECT_TRUE(epoch_fork_candidates(records, Instant{detected.nanos + 30 * kOneSecond}).empty());
  const auto due = epoch_fork_candidates(records, Instant{detected.nanos + 30 * kOneSecond + 1});
  ASSERT_EQ(due.size(), 1U);
  EXPECT_EQ(due[0].group_id, "fresh");

  sweep_stale_epoch_forks(records, Instant{300 * kOneSecond - 1});
  EXPECT_EQ(records.size(), 2U);
  sweep_stale_epoch_forks(records, Instant{300 * kOneSecond});
  EXPECT_EQ(records.size(), 1U);  // the flagged one, detected at 0
  EXPECT_TRUE(records.contains("fresh"));
}

// The first repairer acts 30 s after the detection, each next one a minute
// after the one before: the turn of the one before plus the time for its
// key update to arrive.
TEST(GroupManageForks, TheRepairersOfThisBranchTakeTurnsAMinuteApart) {
  EXPECT_EQ(epoch_fork_repairers({"c", "a", "d", "b"}, {"a", "x"}), (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_TRUE(epoch_fork_repairers({"a"}, {"a"}).empty());
  const Instant detected{10 * kOneSecond};
  const EpochForkRecord record{.local_epoch = 5, .group_id = "g", .detected_at = detected, .resolving = false};
  struct Case {
    std::uint64_t age_nanos;
    std::size_t place;
    bool due;
  };
  const Case cases[] = {
      {30 * kOneSecond, 0, false},  {30 * kOneSecond + 1, 0, true},  {60 * kOneSecond + 1, 1, false},
      {90 * kOneSecond, 1, false},  {90 * kOneSecond + 1, 1, true},  {90 * kOneSecond + 1, 2, false},
      {150 * kOneSecond, 2, false}, {150 * kOneSecond + 1, 2, true}, {270 * kOneSecond + 1, 4, true},
      {UINT64_MAX - detected.nanos, SIZE_MAX, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(epoch_fork_turn_due(record, c.place, Instant{detected.nanos + c.age_nanos}), c.due)
        << c.age_nanos << " " << c.place;
  }
}

}  // namespace
}  // namespace velkor::group_mesh
