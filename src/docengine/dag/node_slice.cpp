/*
 * Finds a run's last op through a saturating end, and orders runs so that a max-heap yields the
 * latest Lamport first.
 */
#include "docengine/dag/node_slice.h"

namespace velkor::docengine {

ID NodeSlice::last_id() const {
  return ID{peer, static_cast<Counter>(saturating_end(cnt, len) - 1)};
}

std::weak_ordering operator<=>(const NodeSlice& a, const NodeSlice& b) {
  if (auto c = a.last_lamport() <=> b.last_lamport(); c != 0) return c;
  if (auto c = a.peer <=> b.peer; c != 0) return c;
  return b.len <=> a.len;
}

}  // namespace velkor::docengine
