/*
 * Steps through a change's ops in order, skipping those outside the counter range.
 */
#include "docengine/oplog/change_op_iter.h"

#include <algorithm>

namespace velkor::docengine {

std::optional<OperationVisit> ChangeOpIter::next() {
  while (next_op_ < change_->ops.size()) {
    const Op& op = change_->ops[next_op_++];
    const std::int64_t len = static_cast<std::int64_t>(op.atom_len());
    // Range ends become offsets within the op: for range [12, 20), an op at 10 of length 5 gives
    // start 2 and end 5. An op outside the range clamps to start == end.
    const std::int64_t start = std::clamp<std::int64_t>(static_cast<std::int64_t>(range_start_) - op.counter, 0, len);
    const std::int64_t end = std::clamp<std::int64_t>(static_cast<std::int64_t>(range_end_) - op.counter, 0, len);
    if (start == end) continue;
    return OperationVisit{op,
                          change_->id.peer,
                          change_->timestamp,
                          static_cast<std::uint64_t>(start),
                          static_cast<std::uint64_t>(end),
                          change_->lamport + static_cast<Lamport>(op.counter - change_->id.counter)};
  }
  return std::nullopt;
}

}  // namespace velkor::docengine
