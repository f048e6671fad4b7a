#include "group_mesh/epoch_fork_records.h"

#include <algorithm>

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
    return now.nanos_since(entry.second.detected_at) / 1'000'000'000 >= kEpochForkRecordLifetimeSecs;
  });
}

std::optional<std::string> epoch_fork_leader(const std::vector<std::string>& members) {
  if (members.empty()) return std::nullopt;
  return *std::min_element(members.begin(), members.end());
}

}  // namespace velkor::group_mesh
