// The suspected epoch forks as their resolution reads them: which records
// are due (unflagged and older than 30 s), who repairs the fork on this
// device's branch and when (the members not seen committing on another
// branch, smallest id first; the first 30 s after the detection, each next
// one a minute after the one before, for when that one has gone) and the
// sweep of records 300 s old. Pure functions over the record map of the
// group-mesh state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "group_mesh/group_mesh_state.h"

namespace velkor::group_mesh {

inline constexpr std::uint64_t kEpochForkResolutionDelayNanos = 30'000'000'000;
// Between two repairers' turns: the one before may act up to 30 s after
// this device's detection (it counts from its own), and its key update then
// needs time to arrive; acting before it did would split the branch again.
inline constexpr std::uint64_t kEpochForkTurnNanos = 60'000'000'000;
inline constexpr std::uint64_t kEpochForkRecordLifetimeSecs = 300;

using EpochForkRecords = std::map<std::string, EpochForkRecord, std::less<>>;

// Copies of the unflagged records detected more than 30 s before `now`, in
// map order.
std::vector<EpochForkRecord> epoch_fork_candidates(const EpochForkRecords& records, platform::time::Instant now);

// Removes every record, flagged or not, 300 or more whole seconds old.
void sweep_stale_epoch_forks(EpochForkRecords& records, platform::time::Instant now);

// The members that repair the fork on this device's branch, in the order
// they take it up: `members` without those seen committing on another
// branch, bytewise ascending.
std::vector<std::string> epoch_fork_repairers(std::vector<std::string> members,
                                              const std::set<std::string, std::less<>>& other_branch);

// Whether the repairer at `place` in that order acts now: the first more
// than 30 s after the detection, each next one a turn (60 s) later.
bool epoch_fork_turn_due(const EpochForkRecord& record, std::size_t place, platform::time::Instant now);

}  // namespace velkor::group_mesh
