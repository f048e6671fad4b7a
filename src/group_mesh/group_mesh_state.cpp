/*
 * Counts, by group and epoch, the frames sent to less than the whole roster since the last one to
 * all of it, and tells when they reach the budget.
 */
#include "group_mesh/group_mesh_state.h"

#include <limits>

namespace velkor::group_mesh {

void record_group_frame_sent(GroupMeshState& state, std::string_view group_id, std::uint64_t epoch,
                             bool whole_roster) {
  auto found = state.directed_frame_counters.find(group_id);
  if (found == state.directed_frame_counters.end()) {
    found = state.directed_frame_counters.emplace(std::string(group_id), DirectedFrameCounter{epoch, 0}).first;
  }
  DirectedFrameCounter& counter = found->second;
  if (counter.epoch != epoch) counter = DirectedFrameCounter{epoch, 0};
  if (whole_roster) {
    // A frame to the whole roster starts the count again; otherwise it stops at the maximum, as
    // wrapping to 0 would make a spent budget look fresh.
    counter.count = 0;
  } else if (counter.count < std::numeric_limits<std::uint32_t>::max()) {
    ++counter.count;
  }
}

bool directed_frame_budget_spent(const GroupMeshState& state, std::string_view group_id, std::uint64_t epoch) {
  const auto counter = state.directed_frame_counters.find(group_id);
  // A group without a counter counts as spent, but a counter from another epoch does not.
  return counter == state.directed_frame_counters.end() ||
         (counter->second.epoch == epoch && counter->second.count >= kDirectedFrameBudget);
}

}  // namespace velkor::group_mesh
