/*
 * Parks remote changes under the id of an op they still miss, hands them back once that op is
 * known, and can revert both steps. park and take_up_to write to an import's undo log when given
 * one, and undo replays that log backwards. change_readiness tells the importer whether a change
 * is known, can be applied or must wait, and for which id. A peer's map entry goes with its last
 * list, so an empty map means nothing is parked.
 */
#include "docengine/dag/pending_changes.h"

#include <algorithm>

#include "platform/base/arith.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

bool has_list_or_tree_op(const Change& change) {
  return std::any_of(change.ops.begin(), change.ops.end(), [](const Op& op) {
    const ContainerType type = op.container.get_type();
    return type == ContainerType::kList || type == ContainerType::kTree;
  });
}

void widen_span(IdSpanVector& spans, PeerID peer, Counter start, Counter end) {
  // The span is a hull, gaps included: [5, 8) widened by [12, 15) becomes [5, 15).
  auto [it, inserted] = spans.try_emplace(peer, CounterSpan{start, end});
  if (inserted) return;
  it->second.start = std::min(it->second.start, start);
  it->second.end = std::max(it->second.end, end);
}

void PendingChanges::tally(const PendingChange& change, bool added) {
  if (!has_list_or_tree_op(change.change)) return;
  if (added) {
    ++list_or_tree_parked_;
  } else {
    --list_or_tree_parked_;
  }
}

void PendingChanges::park(ID missing, PendingChange change, PendingUndoLog* undo) {
  if (undo != nullptr) undo->parked_keys.push_back(missing);
  // Counted before the move below, since the tally reads the change's ops.
  tally(change, true);
  by_peer_[missing.peer][missing.counter].push_back(std::move(change));
}

std::vector<std::pair<Counter, std::vector<PendingChange>>> PendingChanges::take_up_to(PeerID peer, Counter n,
                                                                                       PendingUndoLog* undo) {
  std::vector<std::pair<Counter, std::vector<PendingChange>>> taken;
  const auto found = by_peer_.find(peer);
  if (found == by_peer_.end() || n < 0) return taken;
  Entries& entries = found->second;
  // The bound is inclusive: with keys 3, 7 and 9 and n = 7, the lists under 3 and 7 are taken.
  const auto last = entries.upper_bound(n);
  for (auto it = entries.begin(); it != last; ++it) {
    if (undo != nullptr) {
      // The log copies the list before it is moved out, and notes how many parkings came earlier
      // so that undo can interleave the two records.
      undo->removed_entries.push_back({ID{peer, it->first}, it->second, undo->parked_keys.size()});
    }
    for (const PendingChange& change : it->second) tally(change, false);
    taken.emplace_back(it->first, std::move(it->second));
  }
  entries.erase(entries.begin(), last);
  if (entries.empty()) by_peer_.erase(found);
  return taken;
}

void PendingChanges::unpark_last(ID key) {
  const auto found = by_peer_.find(key.peer);
  if (found == by_peer_.end()) throw InternalFault("a parked change to undo is missing");
  const auto entry = found->second.find(key.counter);
  if (entry == found->second.end() || entry->second.empty()) throw InternalFault("a parked change to undo is missing");
  tally(entry->second.back(), false);
  // park appends and undo runs newest first, so the change to remove is the last of its list.
  entry->second.pop_back();
  if (entry->second.empty()) found->second.erase(entry);
  if (found->second.empty()) by_peer_.erase(found);
}

void PendingChanges::undo(const PendingUndoLog& log) {
  std::size_t parkings = log.parked_keys.size();
  for (auto removed = log.removed_entries.rbegin(); removed != log.removed_entries.rend(); ++removed) {
    // Parkings made after this entry was taken are undone first. For park A, take E, park B, the
    // entry holds parkings_before = 1: B is unparked, E restored, and A unparked after the loop.
    for (; parkings > removed->parkings_before; --parkings) unpark_last(log.parked_keys[parkings - 1]);
    std::vector<PendingChange>& list = by_peer_[removed->key.peer][removed->key.counter];
    if (!list.empty()) throw InternalFault("a taken entry to undo is occupied");
    list = removed->changes;
    for (const PendingChange& change : list) tally(change, true);
  }
  for (; parkings > 0; --parkings) unpark_last(log.parked_keys[parkings - 1]);
}

std::size_t PendingChanges::size() const {
  std::size_t n = 0;
  for (const auto& [peer, entries] : by_peer_) {
    for (const auto& [counter, list] : entries) n += list.size();
  }
  return n;
}

std::optional<IdSpanVector> PendingChanges::spans() const {
  if (by_peer_.empty()) return std::nullopt;
  IdSpanVector spans;
  for (const auto& [missing_peer, entries] : by_peer_) {
    for (const auto& [counter, list] : entries) {
      for (const PendingChange& parked : list) {
        widen_span(spans, parked.change.peer(), parked.change.id.counter, parked.change.ctr_end());
      }
    }
  }
  return spans;
}

ChangeReadiness change_readiness(const VersionVector& vv, const Change& change) {
  const Counter known = vv.get(change.peer());
  if (known >= change.ctr_end()) return {ChangeReadiness::AlreadyApplied{}};
  if (known < change.id.counter) {
    // A gap in the peer's own run is reported first: with a known end of 4, a change starting at 6
    // waits for op 5.
    return {ChangeReadiness::MissingDep{ID{change.peer(), saturating_sub<Counter>(change.id.counter, 1)}}};
  }
  std::vector<ID> deps = change.deps.ids();
  std::sort(deps.begin(), deps.end());
  for (const ID& dep : deps) {
    // The vector holds exclusive ends, so op 4 is known only from an end of 5 on.
    if (vv.get(dep.peer) <= dep.counter) return {ChangeReadiness::MissingDep{dep}};
  }
  return {ChangeReadiness::CanApplyDirectly{}};
}

}  // namespace velkor::docengine
