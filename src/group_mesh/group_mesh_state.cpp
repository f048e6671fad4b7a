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
    counter.count = 0;
  } else if (counter.count < std::numeric_limits<std::uint32_t>::max()) {
    ++counter.count;
  }
}

}  // namespace velkor::group_mesh
