// A change: the ops one peer made in one commit, with its Lamport time,
// dependencies, time stamp and message. A value; not synchronised.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "docengine/common/ids.h"
#include "docengine/oplog/op.h"
#include "docengine/version/frontiers.h"

namespace velkor::docengine {

struct Change {
  ID id;  // peer and the counter of the first op
  Lamport lamport = 0;
  Frontiers deps;
  std::int64_t timestamp = 0;
  std::shared_ptr<const std::string> commit_msg;  // null: no message
  std::vector<Op> ops;  // counters contiguous from id.counter

  PeerID peer() const { return id.peer; }
  // End counter of the last op minus id.counter; 0 without ops.
  std::uint64_t atom_len() const;
  Counter ctr_end() const;

  // Atoms [from, to). REQUIRES: from < to <= atom_len() (else InternalFault).
  Change slice(std::uint64_t from, std::uint64_t to) const;
  // Appends `op`, merging it into the last op when both are list contents
  // that continue each other. Returns whether it merged.
  bool push_op(Op op);
  // Whether `next` may be appended to this change as its continuation.
  bool can_merge_right(const Change& next, std::int64_t merge_interval) const;
};

// Whether `next` continues `prev` so that the two contents become one
// (consecutive typing, a run of Delete or Backspace presses).
bool list_contents_can_merge(const InnerListOp& prev, const InnerListOp& next);

// Appends `op` to a change's ops, merging it into the last one when both
// are list contents that continue each other. Returns whether it merged.
bool push_op_merging(std::vector<Op>& ops, Op&& op);

}  // namespace velkor::docengine
