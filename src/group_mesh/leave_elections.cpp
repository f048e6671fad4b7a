/*
 * Keeps the bounded map of running leave elections and works out whose turn it is. The position
 * from elected_position counts into the sorted list from remaining_members, so devices with the
 * same list and age pick the same member.
 */
#include "group_mesh/leave_elections.h"

#include <algorithm>

namespace velkor::group_mesh {

LeaveElections::const_iterator oldest_leave_election(const LeaveElections& elections) {
  auto oldest = elections.begin();
  for (auto it = elections.begin(); it != elections.end(); ++it) {
    if (it->second.started_at < oldest->second.started_at) oldest = it;
  }
  return oldest;
}

void record_leave_election(LeaveElections& elections, LeaveElectionKey key, platform::time::Instant now) {
  // The bound is above zero, so the map is not empty here and there is an entry to erase.
  if (elections.size() >= kMaxLeaveElections) elections.erase(oldest_leave_election(elections));
  elections.insert_or_assign(std::move(key), LeaveElection{.started_at = now, .last_attempt_at = std::nullopt});
}

std::vector<std::string> remaining_members(std::vector<std::string> members, std::string_view leaver) {
  std::erase(members, leaver);
  std::stable_sort(members.begin(), members.end());
  return members;
}

std::optional<std::size_t> elected_position(std::uint64_t age_nanos, std::size_t remaining) {
  if (remaining == 0) return std::nullopt;
  // With 3 remaining, 29 s gives position 0 and 95 s gives turn 3, capped to 2.
  const std::uint64_t turn = age_nanos / 1'000'000'000 / 30;
  return static_cast<std::size_t>(std::min<std::uint64_t>(turn, remaining - 1));
}

}  // namespace velkor::group_mesh
