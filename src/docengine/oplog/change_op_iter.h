// Walks the ops of one change that meet a counter range, handing out whole
// copies with the part that lies inside. Borrows the change; not synchronised.
#pragma once

#include <cstdint>
#include <optional>

#include "docengine/oplog/change.h"

namespace velkor::docengine {

struct OperationVisit {
  Op operation;  // the whole stored op, not cut
  PeerID peer = 0;
  std::int64_t timestamp = 0;
  std::uint64_t start = 0;  // first atom of the op inside the range
  std::uint64_t end = 0;    // exclusive
  Lamport lamport = 0;      // of the op's first atom
};

class ChangeOpIter {
 public:
  // Range [range_start, range_end) in counters. `change` must outlive the iterator.
  ChangeOpIter(const Change& change, Counter range_start, Counter range_end)
      : change_(&change), range_start_(range_start), range_end_(range_end) {}

  std::optional<OperationVisit> next();

 private:
  const Change* change_;
  Counter range_start_;
  Counter range_end_;
  std::size_t next_op_ = 0;
};

}  // namespace velkor::docengine
