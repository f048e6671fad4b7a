/*
 * Walks the operations between two versions so that dependencies come before what rests on them.
 * The constructor cuts the target spans at node borders and counts, for each run, the runs it
 * waits for; next() takes a ready run off a stack and releases those it was holding back.
 * CausalIter splits these runs along stored changes and computes the version before each.
 * SorvDag::iter_causal picks the start version and mode and wires the two together.
 */
#include "docengine/dag/causal_iter.h"

#include <algorithm>
#include <queue>
#include <tuple>

#include "platform/base/internal_fault.h"

namespace velkor::docengine {

DagCausalIter::DagCausalIter(const SorvDag& dag, Frontiers frontier, IdSpanVector target)
    : frontier_(std::move(frontier)), dag_(&dag), target_(std::move(target)) {
  std::vector<std::pair<PeerID, CounterSpan>> spans(target_.begin(), target_.end());
  // Sorting by peer makes the discovery order independent of the container's own iteration order.
  std::sort(spans.begin(), spans.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<ID> work;
  for (const auto& [peer, span] : spans) {
    if (span.start < span.end) work.push_back(ID{peer, span.start});
  }
  while (!work.empty()) {
    const ID start = work.back();
    work.pop_back();
    const DagNode node = node_at(start);
    std::uint32_t count = 0;
    // A run starting inside a node rests on ops below the start version.
    if (node->cnt == start.counter) {
      for (const ID& dep : node->deps.ids()) {
        // A dependency outside the target will never be yielded, so counting it would leave this
        // run waiting for good.
        if (!in_target(dep)) continue;
        succ_[dep].push_back(start);
        ++count;
      }
    }
    in_degree_[start] = count;
    // Steps to the peer's next node until the span is covered.
    if (node->end_counter() < target_.at(start.peer).end) work.push_back(ID{start.peer, node->end_counter()});
  }
  // A peer's runs come in counter order even where no dependency links them.
  std::map<PeerID, std::vector<Counter>> starts;
  for (const auto& [id, count] : in_degree_) starts[id.peer].push_back(id.counter);
  for (auto& [peer, counters] : starts) {
    std::sort(counters.begin(), counters.end());
    // With runs of one peer starting at 0, 4 and 9, this adds the edges 0 to 4 and 4 to 9, and
    // each later run waits for one more.
    for (std::size_t i = 1; i < counters.size(); ++i) {
      ++in_degree_[ID{peer, counters[i]}];
      succ_[ID{peer, counters[i - 1]}].push_back(ID{peer, counters[i]});
    }
  }
  std::vector<ID> ready;
  for (const auto& [id, count] : in_degree_) {
    if (count == 0) ready.push_back(id);
  }
  // Descending, so the smallest id ends on top of the stack and is taken first.
  std::sort(ready.begin(), ready.end(), [](const ID& x, const ID& y) { return y < x; });
  for (const ID& id : ready) {
    // in_degree_ keeps just the runs still waiting; one that is ready lives on the stack instead.
    in_degree_.erase(id);
    stack_.push_back(id);
  }
}

// Throws rather than returning null, so callers dereference the result directly.
DagNode DagCausalIter::node_at(ID id) const {
  DagNode node = dag_->get_node(id);
  if (!node) throw InternalFault("the node of " + id.to_string() + " should be in the dag");
  return node;
}

// Meaningful while the spans are whole: next() moves their starts forward, and the constructor is
// done with this test by then.
bool DagCausalIter::in_target(ID id) const {
  const auto it = target_.find(id.peer);
  return it != target_.end() && it->second.start <= id.counter && id.counter < it->second.end;
}

std::optional<DagIterItem> DagCausalIter::next() {
  while (!stack_.empty()) {
    const ID id = stack_.back();
    stack_.pop_back();
    const auto span_it = target_.find(id.peer);
    if (span_it == target_.end()) throw InternalFault("the span of " + id.to_string() + " should be in the target");
    CounterSpan& span = span_it->second;
    if (id.counter != span.start) continue;  // stale
    const DagNode node = node_at(id);
    // Offsets count from the node's first op: for a node covering 10 to 20 and a span of 12 to 18
    // they are 2 and 8, the span's start becomes 18, and the frontier 17.
    const Counter start = std::max<Counter>(span.start - node->cnt, 0);
    const Counter end = std::min<Counter>(node->end_counter(), span.end) - node->cnt;
    if (start >= end) continue;
    span.start = std::min<Counter>(node->cnt + end, span.end);
    if (span.start < span.end) {
      const ID rest{id.peer, span.start};
      // A remainder that is still waiting gets released by its last dependency, and one on the
      // stack is already due; pushing either here would queue it twice.
      if (!in_degree_.contains(rest) && std::find(stack_.begin(), stack_.end(), rest) == stack_.end()) {
        stack_.push_back(rest);
      }
    }
    frontier_ = Frontiers(ID{id.peer, node->cnt + end - 1});

    // Released: the same peer's continuation first, then lower peers, then lower counters.
    const auto later = [&](const ID& x, const ID& y) {
      return std::make_tuple(x.peer != id.peer, x.peer, x.counter) <
             std::make_tuple(y.peer != id.peer, y.peer, y.counter);
    };
    // The queue hands out the least wanted id first, so the most wanted is pushed last and lies on
    // top of the stack.
    std::priority_queue<ID, std::vector<ID>, decltype(later)> released(later);
    // Dependencies may point at any op inside the node, so the whole counter range of the node is
    // looked up.
    const auto first = succ_.lower_bound(ID{id.peer, node->cnt});
    const auto last = succ_.lower_bound(ID{id.peer, node->end_counter()});
    for (auto it = first; it != last; ++it) {
      for (const ID& waiting : it->second) {
        const auto degree = in_degree_.find(waiting);
        if (degree == in_degree_.end()) continue;
        if (--degree->second == 0) {
          in_degree_.erase(degree);
          released.push(waiting);
        }
      }
    }
    // Used edges are dropped, so none can lower a count twice.
    succ_.erase(first, last);
    while (!released.empty()) {
      stack_.push_back(released.top());
      released.pop();
    }
    return DagIterItem{node, start, end};
  }
  return std::nullopt;
}

CausalIter::CausalIter(VersionVector common_vv, DiffMode mode, DagCausalIter dag_iter, const SorvDag& dag,
                       VersionVector start_vv, VersionVector end_vv)
    : common_vv(std::move(common_vv)),
      mode(mode),
      dag_iter(std::move(dag_iter)),
      dag(&dag),
      start_vv(std::move(start_vv)),
      end_vv(std::move(end_vv)) {
  // The parameter of the same name has been moved from, hence the explicit member.
  peeked = this->dag_iter.next();
}

std::optional<CausalChange> CausalIter::next() {
  if (!peeked) return std::nullopt;
  VersionVector& vv = *current_vv;
  vv.clear();
  // Keeps its own handle to the node, since `peeked` may be replaced below while the node is in
  // use.
  const DagNode node = peeked->node;
  merge_persistent(vv, dag->node_vv(node));
  // peeked_offset is a counter, not an offset into the node. For a node of 0 to 10 stored as
  // changes 0 to 4 and 4 to 10, the first call sets it to 4, and the second starts there, moves to
  // the next run and resets it to 0.
  const Counter start = std::max({node->cnt, peeked_offset, start_vv.get(node->peer)});
  const Counter end = std::min(node->end_counter(), end_vv.get(node->peer));
  std::optional<BlockChangeRef> ref = dag->change_store().get_change(ID{node->peer, start});
  if (!ref) throw InternalFault("the change of " + ID{node->peer, start}.to_string() + " should be stored");
  const Change& change = ref->change();
  const Counter change_end = change.ctr_end();
  if (change_end < end) {
    peeked_offset = change_end;
  } else {
    peeked = dag_iter.next();
    peeked_offset = 0;
  }
  // The node's version describes its first op. A change further in also rests on its author's
  // earlier ops, so a change starting at 4 raises that entry to 4. Counter 0 has no earlier ops
  // and adds no entry.
  if (change.id.counter > 0 && vv.get(change.peer()) < change.id.counter) vv.insert(change.peer(), change.id.counter);
  return CausalChange{std::move(*ref), start, end, current_vv};
}

CausalIter SorvDag::iter_causal(const VersionVector& from_vv, const Frontiers& from_frontiers,
                                const VersionVector& to_vv, const Frontiers& to_frontiers) const {
  // The merged version makes the walk cover ops found on either side, not just those of the
  // destination.
  VersionVector end_vv = from_vv;
  end_vv.merge(to_vv);
  Frontiers common;
  DiffMode mode = DiffMode::Checkout;
  if (!to_frontiers.is_empty()) {
    std::tie(common, mode) = find_common_ancestor(from_frontiers, to_frontiers);
    // A destination strictly ahead of the start only adds ops, so it counts as an import.
    if (mode == DiffMode::Checkout && to_vv.partial_cmp(from_vv) == std::partial_ordering::greater) {
      mode = DiffMode::Import;
    }
  }
  std::optional<VersionVector> start_vv = frontiers_to_vv(common);
  if (!start_vv) throw InternalFault("the common ancestor's version should be computable");
  if (!shallow_root_vv_.empty()) {
    const VersionVector root_vv = shallow_root_vv_.to_vv();
    const std::partial_ordering order = start_vv->partial_cmp(root_vv);
    // A start before the shallow root, or concurrent with it, is replaced by the root. Frontiers
    // and version vector change together, as one seeds the walk and the other bounds it.
    if (order == std::partial_ordering::less || order == std::partial_ordering::unordered) {
      common = shallow_root_frontiers_;
      start_vv = frontiers_to_vv(common).value_or(root_vv);
    }
  }
  IdSpanVector target = start_vv->diff(end_vv).right;
  DagCausalIter dag_iter(*this, common, std::move(target));
  // Copied here because start_vv is moved away in the next statement.
  VersionVector common_vv = *start_vv;
  return CausalIter(std::move(common_vv), mode, std::move(dag_iter), *this, std::move(*start_vv), std::move(end_vv));
}

}  // namespace velkor::docengine
