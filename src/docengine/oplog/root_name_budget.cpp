/*
 * Admits root names against the byte budget and keeps the three-state record around it. The
 * counting works on a RootNameTracking alone; the state changes replace or drop that record as a
 * whole.
 */
#include "docengine/oplog/root_name_budget.h"

namespace velkor::docengine {

bool register_root_name_within_budget(RootNameTracking& tracking, const ContainerID& id) {
  if (!id.is_root() || id.mergeable_parent().has_value()) return true;
  if (tracking.names.contains(id.name())) return true;
  const std::size_t len = id.name().size();
  // Comparing with the room left avoids an overflowing sum, and the total never passes the limit,
  // so the subtraction cannot wrap. With 262140 bytes counted, a new 4-byte name fits and a 5-byte
  // one is refused.
  if (len > RootNameTracking::kMaxTotalBytes - tracking.total_bytes) return false;
  tracking.names.insert(id.name());
  tracking.total_bytes += len;
  return true;
}

RootNameBudget::State RootNameBudget::state() const {
  if (exceeded_) return State::Exceeded;
  return tracking_ ? State::Tracking : State::Unchecked;
}

void RootNameBudget::start_tracking(RootNameTracking tracking) {
  tracking_ = std::move(tracking);
  exceeded_ = false;
}

void RootNameBudget::mark_exceeded() {
  tracking_.reset();
  exceeded_ = true;
}

}  // namespace velkor::docengine
