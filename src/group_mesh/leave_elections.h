// Leave elections: when a member announces leaving, the remaining members,
// sorted bytewise, take turns at removing it without talking: position 0
// at once, then one position further every 30 s, the last one keeping the
// duty until the election is abandoned after 300 s. Pure functions over
// the election map of the group-mesh state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "group_mesh/group_mesh_state.h"

namespace velkor::group_mesh {

inline constexpr std::size_t kMaxLeaveElections = 64;
inline constexpr std::uint64_t kLeaveElectionTurnNanos = 30'000'000'000;
inline constexpr std::uint64_t kLeaveElectionLifetimeNanos = 300'000'000'000;
inline constexpr std::uint64_t kLeaveElectionAttemptSpacingSecs = 5;

using LeaveElections = std::map<LeaveElectionKey, LeaveElection>;

// The election with the earliest start (the first visited on a tie), or
// end() for an empty map.
LeaveElections::const_iterator oldest_leave_election(const LeaveElections& elections);

// Records the election under `key`, restarting an existing one; at the
// bound the oldest goes first.
void record_leave_election(LeaveElections& elections, LeaveElectionKey key, platform::time::Instant now);

// The members without every entry equal to the leaver, sorted bytewise.
std::vector<std::string> remaining_members(std::vector<std::string> members, std::string_view leaver);

// The position whose turn it is at `age_nanos` among `remaining` members:
// whole seconds / 30, capped at the last member; none without members.
std::optional<std::size_t> elected_position(std::uint64_t age_nanos, std::size_t remaining);

}  // namespace velkor::group_mesh
