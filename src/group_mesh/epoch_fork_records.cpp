/*
 * Answers from the record map and a given time which suspected forks are due, who repairs them,
 * whose turn has come and which records to drop. It keeps no state and reads no clock.
 */
#include "group_mesh/epoch_fork_records.h"

#include <algorithm>

#include "platform/base/arith.h"

namespace velkor::group_mesh {

std::vector<EpochForkRecord> epoch_fork_candidates(const EpochForkRecords& records, platform::time::Instant now) {
  std::vector<EpochForkRecord> due;
  for (const auto& [group_id, record] : records) {
    if (!record.resolving && now.nanos_since(record.detected_at) > kEpochForkResolutionDelayNanos) {
      due.push_back(record);
    }
  }
  return due;
}

void sweep_stale_epoch_forks(EpochForkRecords& records, platform::time::Instant now) {
  std::erase_if(records, [&](const auto& entry) {
    // The division drops the fraction, so a record 299.9 s old counts as 299 and stays.
    return now.nanos_since(entry.second.detected_at) / 1'000'000'000 >= kEpochForkRecordLifetimeSecs;
  });
}

std::vector<std::string> epoch_fork_repairers(std::vector<std::string> members,
                                              const std::set<std::string, std::less<>>& other_branch) {
  std::erase_if(members, [&](const std::string& member) { return other_branch.contains(member); });
  // The place in this order sets the turn, so it must not depend on how the caller's list was
  // ordered.
  std::sort(members.begin(), members.end());
  return members;
}

bool epoch_fork_turn_due(const EpochForkRecord& record, std::size_t place, platform::time::Instant now) {
  // Place 0 waits 30 s, place 1 90 s and place 2 150 s. Saturating keeps a huge place from
  // wrapping round to a short wait.
  const std::uint64_t wait =
      saturating_add(kEpochForkResolutionDelayNanos, saturating_mul<std::uint64_t>(kEpochForkTurnNanos, place));
  return now.nanos_since(record.detected_at) > wait;
}

}  // namespace velkor::group_mesh
