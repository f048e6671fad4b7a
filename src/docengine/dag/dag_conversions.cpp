// Version conversions of the causal DAG: Lamport of an id, the version
// before a node or after an id, frontiers to version vector and back, and
// the tests against a shallow history's start.
#include <algorithm>
#include <limits>
#include <queue>
#include <set>

#include "docengine/change_store/change_store_log.h"
#include "docengine/dag/sorv_dag.h"
#include "platform/base/arith.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {
namespace {

// Saturates, so the largest counter does not wrap to a negative end.
Counter next_counter(Counter counter) { return saturating_add<Counter>(counter, 1); }

}  // namespace

// None when no node is found or the node ends before the id. A node that starts after the id
// breaks what this code relies on get_node for, and throws.
std::optional<Lamport> SorvDag::lamport_of(ID id) const {
  const DagNode node = get_node(id);
  if (!node) return std::nullopt;
  if (id.counter < node->cnt) throw InternalFault("assertion failed: id.counter >= node.cnt");
  if (id.counter >= node->end_counter()) return std::nullopt;
  return node->lamport_at(id.counter);
}

// Fills the cache with the version before `node`, which leaves out the node's own ops. A node
// whose dependencies are not computed goes back on the stack beneath them and is finished when
// popped again. `node` must not be null.
PersistentVersionVector SorvDag::node_vv(const DagNode& node) const {
  if (const PersistentVersionVector* cached = node->vv_cache()) return *cached;
  const auto require_trimmed = [&](ID id) {
    if (!trimmed(id)) throw InternalFault("deps should be in the dag");
  };
  std::vector<DagNode> stack{node};
  while (!stack.empty()) {
    const DagNode top = std::move(stack.back());
    stack.pop_back();
    // Several dependents can stack the same node, so an earlier pass may have filled it already.
    if (top->vv_cache() != nullptr) continue;
    if (top->deps == shallow_root_deps_) {
      top->fill_vv_cache(shallow_root_vv_);
      continue;
    }
    const std::vector<ID> deps = top->deps.ids();
    // Kept index-aligned with `deps`; a null entry marks a trimmed dependency.
    std::vector<DagNode> dep_nodes;
    dep_nodes.reserve(deps.size());
    bool waiting = false;
    for (const ID& id : deps) {
      DagNode dep = get_node(id);
      if (!dep) {
        require_trimmed(id);
      } else if (dep->vv_cache() == nullptr) {
        // Pushed once and ahead of its dependencies, so that they are popped and computed first.
        if (!waiting) stack.push_back(top);
        waiting = true;
        stack.push_back(dep);
      }
      dep_nodes.push_back(std::move(dep));
    }
    if (waiting) continue;
    PersistentVersionVector answer;
    for (std::size_t i = 0; i < deps.size(); ++i) {
      const DagNode& dep = dep_nodes[i];
      if (!dep) {
        // A trimmed dependency has no node to ask, so the whole version at the shallow root stands
        // in for it.
        answer.merge(shallow_root_vv_);
        continue;
      }
      const PersistentVersionVector* cached = dep->vv_cache();
      if (cached == nullptr) throw InternalFault("the version of a dependency should be computed");
      if (answer.empty()) {
        answer = *cached;
      } else {
        answer.merge(*cached);
      }
      // Raised to the dependency itself, which for a consistent DAG is the
      // dependency node's last op.
      const Counter end = next_counter(deps[i].counter);
      // Entries are exclusive ends: a dependency at counter 7 raises its peer to 8, and a greater
      // end is left alone.
      if (answer.get(dep->peer).value_or(0) < end) answer.insert(dep->peer, end);
    }
    top->fill_vv_cache(std::move(answer));
  }
  return *node->vv_cache();
}

// The version before the id's node, with the id's own peer set to end just after the id: counter 7
// gives 8.
std::optional<PersistentVersionVector> SorvDag::vv_of_id(ID id) const {
  const DagNode node = get_node(id);
  if (!node) return std::nullopt;
  PersistentVersionVector vv = node_vv(node);
  vv.insert(id.peer, next_counter(id.counter));
  return vv;
}

std::optional<VersionVector> SorvDag::frontiers_to_vv(const Frontiers& frontiers) const {
  // These deps are answered from the stored root version, without a node lookup that could fail.
  if (frontiers == shallow_root_deps_) return shallow_root_vv_.to_vv();
  VersionVector vv;
  for (const ID& id : frontiers.ids()) {
    const DagNode node = get_node(id);
    if (!node) return std::nullopt;
    merge_persistent(vv, node_vv(node));
    if (id.counter >= 0 && vv.get(id.peer) < next_counter(id.counter)) vv.insert(id.peer, next_counter(id.counter));
  }
  return vv;
}

// Takes the last op of each peer and drops those in the past of another. Throws when shrinking
// meets an id the DAG cannot resolve.
Frontiers SorvDag::vv_to_frontiers(const VersionVector& vv) const {
  if (vv.empty()) return {};
  std::vector<std::pair<PeerID, Counter>> entries(vv.begin(), vv.end());
  std::sort(entries.begin(), entries.end());
  Frontiers last_ids;
  for (const auto& [peer, end] : entries) {
    if (end < 1) continue;
    const std::optional<Counter> trimmed_end = shallow_root_vv_.get(peer);
    // A peer that does not pass its trimmed end is covered by the root: with a trimmed end of 10,
    // an end of 10 adds nothing and 11 adds counter 10.
    if (trimmed_end && *trimmed_end >= end) continue;
    last_ids.push(ID{peer, end - 1});
  }
  if (last_ids.is_empty()) return shallow_root_frontiers_;
  auto shrunk = shrink_frontiers(last_ids, *this);
  if (!shrunk) throw InternalFault("the id " + shrunk.error().to_string() + " of a version should be in the dag");
  return std::move(*shrunk);
}

bool SorvDag::is_before_shallow_root(const Frontiers& frontiers) const {
  if (shallow_root_vv_.empty()) return false;
  if (frontiers.is_empty()) return true;
  const std::vector<ID> ids = frontiers.ids();
  if (std::any_of(ids.begin(), ids.end(), [&](const ID& id) { return trimmed(id); })) return true;
  const std::vector<ID> root = shallow_root_frontiers_.ids();
  const bool touches_root = std::any_of(ids.begin(), ids.end(), [&](const ID& id) {
    return std::find(root.begin(), root.end(), id) != root.end();
  });
  // Naming a root head without being exactly the root version counts as before it.
  return touches_root && !(frontiers == shallow_root_frontiers_);
}

bool SorvDag::deps_before_shallow_root(const Frontiers& deps) const {
  if (shallow_root_vv_.empty()) return false;
  if (deps.is_empty()) return true;
  if (const std::optional<VersionVector> vv = frontiers_to_vv(deps)) {
    // Strictly below only: the root's own deps compare equal and concurrent deps are unordered, so
    // both give false.
    return vv->partial_cmp(shallow_root_vv_.to_vv()) == std::partial_ordering::less;
  }
  const std::vector<ID> root = shallow_root_frontiers_.ids();
  // With no version to compare, the first dep that is a root head or trimmed decides.
  for (const ID& dep : deps.ids()) {
    if (std::find(root.begin(), root.end(), dep) != root.end()) return false;
    if (trimmed(dep)) return true;
  }
  return false;
}

// One past the latest dependency, or 0 without any: Lamports 4 and 9 give 10. A single unknown dep
// voids the result.
std::optional<Lamport> SorvDag::lamport_after_deps(const Frontiers& deps) const {
  Lamport next = 0;
  for (const ID& dep : deps.ids()) {
    const std::optional<Lamport> lamport = lamport_of(dep);
    if (!lamport) return std::nullopt;
    next = std::max<Lamport>(next, *lamport + 1);
  }
  return next;
}

// Replaces versions that are unknown or strictly older than the root; equal, later and concurrent
// ones pass unchanged.
Frontiers SorvDag::clamp_to_shallow_root(Frontiers frontiers) const {
  if (shallow_root_vv_.empty()) return frontiers;
  const std::optional<VersionVector> vv = frontiers_to_vv(frontiers);
  if (!vv) return shallow_root_frontiers_;
  if (vv->partial_cmp(shallow_root_vv_.to_vv()) == std::partial_ordering::less) return shallow_root_frontiers_;
  return frontiers;
}

namespace {

// Whether `e` (at Lamport `e_lamport`) lies in the causal past of `r`.
bool in_past_of(const SorvDag& dag, ID e, Lamport e_lamport, ID r) {
  const auto later = [](const DagNode& x, const DagNode& y) {
    // Added in 64 bits, so a node near the top of the Lamport range still sorts as the latest and
    // leaves the heap first.
    const std::uint64_t xe = std::uint64_t{x->lamport} + x->len;
    const std::uint64_t ye = std::uint64_t{y->lamport} + y->len;
    if (xe != ye) return xe < ye;
    return x->peer < y->peer;
  };
  std::priority_queue<DagNode, std::vector<DagNode>, decltype(later)> heap(later);
  DagNode start = dag.get_node(r);
  if (!start) throw InternalFault("the node of a retained id should be in the dag");
  heap.push(std::move(start));
  std::set<std::pair<PeerID, Counter>> visited;
  while (!heap.empty()) {
    const DagNode m = heap.top();
    heap.pop();
    if (m->contains(e)) return true;
    // Dependencies have lower Lamports, so nothing below this node can be `e`.
    if (e_lamport > m->last_lamport()) continue;
    for (const ID& dep : m->deps.ids()) {
      DagNode d = dag.get_node(dep);
      if (d && visited.emplace(d->peer, d->cnt).second) heap.push(std::move(d));
    }
  }
  return false;
}

}  // namespace

// Keeps the ids that are not in the past of another. The error is the first id without a Lamport;
// fewer than two ids are returned without a lookup.
std::expected<Frontiers, ID> shrink_frontiers(const Frontiers& last_ids, const SorvDag& dag) {
  change_store_log::span(kSorvDagLogTarget, "shrink_frontiers",
                         {platform::log::field("last_ids", last_ids.debug_string())});
  if (last_ids.len() < 2) return last_ids;
  std::vector<std::pair<ID, Lamport>> with_lamport;
  for (const ID& id : last_ids.sorted_ids()) {
    const std::optional<Lamport> lamport = dag.lamport_of(id);
    if (!lamport) return std::unexpected(id);
    with_lamport.emplace_back(id, *lamport);
  }
  std::stable_sort(with_lamport.begin(), with_lamport.end(),
                   [](const auto& x, const auto& y) { return x.second < y.second; });
  std::vector<ID> retained;
  // Latest Lamport first, so an id can only be covered by one already retained.
  for (auto it = with_lamport.rbegin(); it != with_lamport.rend(); ++it) {
    const auto [e, lamport] = *it;
    const bool covered = std::any_of(retained.begin(), retained.end(),
                                     [&](const ID& r) { return in_past_of(dag, e, lamport, r); });
    if (!covered) retained.push_back(e);
  }
  return Frontiers::from_ids(retained);
}

}  // namespace velkor::docengine
