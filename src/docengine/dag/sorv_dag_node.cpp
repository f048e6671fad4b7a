/*
 * Turns the changes of a block into DAG nodes and provides the steps that cut, grow and share
 * them. Both block forms, parsed changes and encoded header, feed one path through push_merged, so
 * they follow the same merge rule. A shared node is copied before it grows, so other holders keep
 * the length they saw. Counter arithmetic runs in 64 bits and is clamped.
 */
#include "docengine/dag/sorv_dag_node.h"

#include <algorithm>
#include <limits>

#include "docengine/change_store/change_block.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {
namespace {

Counter saturating_counter(std::int64_t value) {
  return static_cast<Counter>(
      std::clamp<std::int64_t>(value, std::numeric_limits<Counter>::min(), std::numeric_limits<Counter>::max()));
}

}  // namespace

// The length is capped before the cast, so the signed sum cannot overflow: start 2147483600 with
// len 100 gives 2147483647.
Counter saturating_end(Counter start, std::uint64_t len) {
  return saturating_counter(std::int64_t{start} + static_cast<std::int64_t>(std::min<std::uint64_t>(len, INT32_MAX)));
}

Counter SorvDagNode::end_counter() const { return saturating_end(cnt, len); }

// With cnt 10, lamport 20 and len 5, slice(2, 5) starts at counter 12 and Lamport 22 and depends
// on counter 11.
SorvDagNode SorvDagNode::slice(std::uint64_t from, std::uint64_t to) const {
  if (from >= to || to > len) throw InternalFault("assertion failed: from < to && to <= self.len");
  SorvDagNode out;
  const Counter start = saturating_counter(std::int64_t{cnt} + static_cast<std::int64_t>(from));
  out.deps = from > 0 ? Frontiers(ID{peer, saturating_counter(std::int64_t{start} - 1)}) : deps;
  out.peer = peer;
  out.len = to - from;
  out.cnt = start;
  out.lamport = static_cast<Lamport>(lamport + from);
  // A slice that stops early has its last op referenced by the op after it.
  out.end_referenced = to == len ? end_referenced : true;
  if (vv_cache_) {
    PersistentVersionVector vv = *vv_cache_;
    // Before the slice's first op, the peer's own ops up to `start` are also in the version.
    vv.insert(peer, start);
    out.vv_cache_ = std::move(vv);
  }
  return out;
}

void SorvDagNode::fill_vv_cache(PersistentVersionVector vv) const {
  if (!vv_cache_) vv_cache_ = std::move(vv);
}

SorvDagNode& make_unique(DagNodeHandle& handle) {
  if (handle.use_count() > 1) handle = std::make_shared<SorvDagNode>(*handle);
  return *handle;
}

void push_merged(std::vector<DagNodeHandle>& nodes, DagNodeHandle node) {
  if (!nodes.empty()) {
    DagNodeHandle& last = nodes.back();
    const std::optional<ID> dep = node->deps.as_single();
    if (!last->end_referenced && last->peer == node->peer && last->end_counter() == node->cnt && dep &&
        dep->peer == node->peer && static_cast<std::uint64_t>(last->lamport) + last->len == node->lamport) {
      if (dep->counter != node->cnt - 1) {
        throw InternalFault("assertion failed: dep.counter == last.cnt + last.len - 1");
      }
      // Growing at the end leaves the first op's deps, Lamport and cached version valid.
      SorvDagNode& merged = make_unique(last);
      merged.len += node->len;
      merged.end_referenced = node->end_referenced;
      return;
    }
  }
  nodes.push_back(std::move(node));
}

std::vector<DagNodeHandle> dag_nodes_of_block(const ChangeBlock& block) {
  std::vector<DagNodeHandle> nodes;
  const auto push = [&](const Frontiers& deps, Counter cnt, Lamport lamport, std::uint64_t len) {
    auto node = std::make_shared<SorvDagNode>();
    node->deps = deps;
    node->peer = block.peer();
    node->cnt = cnt;
    node->lamport = lamport;
    node->len = len;
    push_merged(nodes, std::move(node));
  };
  if (block.is_parsed()) {
    for (const Change& change : block.changes()) {
      if (change.atom_len() == 0) continue;  // holds no id
      push(change.deps, change.id.counter, change.lamport, change.atom_len());
    }
    return nodes;
  }
  auto header = block.bytes()->header();
  if (!header) throw InternalFault("change block header should decode: " + header.error().display());
  const BlockHeader& h = **header;
  for (std::size_t i = 0; i < h.n_changes; ++i) {
    // Neighbouring counters bound a change: 0, 4, 9 give lengths 4 and 5, so n changes need n + 1
    // counters.
    const std::int64_t len = std::int64_t{h.counters[i + 1]} - h.counters[i];
    if (len <= 0) continue;
    push(h.deps[i], h.counters[i], h.lamports[i], static_cast<std::uint64_t>(len));
  }
  return nodes;
}

}  // namespace velkor::docengine
