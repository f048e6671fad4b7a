// The suspected epoch forks as their resolution reads them: which records
// are due (unflagged and older than 30 s), who leads the repair (the
// smallest member id) and the sweep of records 300 s old, which frees a
// group whose elected leader never acted. Pure functions over the record
// map of the group-mesh state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "group_mesh/group_mesh_state.h"

namespace velkor::group_mesh {

inline constexpr std::uint64_t kEpochForkResolutionDelayNanos = 30'000'000'000;
inline constexpr std::uint64_t kEpochForkRecordLifetimeSecs = 300;

using EpochForkRecords = std::map<std::string, EpochForkRecord, std::less<>>;

// Copies of the unflagged records detected more than 30 s before `now`, in
// map order.
std::vector<EpochForkRecord> epoch_fork_candidates(const EpochForkRecords& records, platform::time::Instant now);

// Removes every record, flagged or not, 300 or more whole seconds old.
void sweep_stale_epoch_forks(EpochForkRecords& records, platform::time::Instant now);

// The member that repairs the fork: the smallest id bytewise; none for no
// members.
std::optional<std::string> epoch_fork_leader(const std::vector<std::string>& members);

}  // namespace velkor::group_mesh
