// Importing remote changes: apply those whose history is known, park the
// rest under the op they wait for, and retry parked ones as history arrives.
#include <algorithm>
#include <limits>

#include "docengine/dag/op_log.h"
#include "docengine/oplog/change_trim.h"
#include "platform/base/arith.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {
namespace {

ID last_id_of(const Change& change) {
  return ID{change.peer(), saturating_sub<Counter>(change.ctr_end(), 1)};
}

}  // namespace

std::vector<Change> OpLog::take_parked_changes() {
  PendingUndoLog* undo = import_record_ ? &import_record_->pending_undo : nullptr;
  std::vector<PeerID> peers;
  for (const auto& [peer, entries] : pending_changes_.by_peer()) peers.push_back(peer);
  std::vector<Change> taken;
  for (const PeerID peer : peers) {
    for (auto& [key, list] : pending_changes_.take_up_to(peer, std::numeric_limits<Counter>::max(), undo)) {
      for (PendingChange& parked : list) taken.push_back(std::move(parked.change));
    }
  }
  return taken;
}

std::expected<ImportChangesOutcome, SorvError> OpLog::import_changes_with_pending(std::vector<Change> changes) {
  ImportChangesOutcome outcome;
  std::vector<ID> retry;
  std::vector<Change> candidates;
  PendingUndoLog* undo = import_record_ ? &import_record_->pending_undo : nullptr;

  // Per-peer Lamport order and unique (peer, Lamport) pairs need each change
  // to rest on its own peer's previous op; a peer can send one that skips it.
  const auto rests_on_predecessor = [&](const Change& c) -> std::expected<void, SorvError> {
    if (c.id.counter <= 0) return {};
    const ID predecessor{c.peer(), c.id.counter - 1};
    const std::optional<ID> single = c.deps.as_single();
    if ((single && *single == predecessor) || dag_.includes_all(c.deps, {predecessor})) return {};
    // A predecessor in trimmed history has no node to check against.
    if (dag_.is_before_shallow_root(Frontiers(predecessor))) return {};
    return std::unexpected(SorvError::decode_error("The change " + c.id.to_string() +
                                                   " does not depend on its peer's previous op"));
  };
  const auto record = [&](Change c) -> std::expected<void, SorvError> {
    if (auto ok = rests_on_predecessor(c); !ok) return ok;
    retry.push_back(last_id_of(c));
    const Counter first = c.id.counter;
    std::optional<Change> unknown = trim_known_prefix(dag_.vv(), std::move(c));
    if (!unknown) return {};
    // The known part must carry the Lamport times the log holds, or the
    // tail would not continue its peer's run.
    if (unknown->id.counter != first &&
        dag_.lamport_of(ID{unknown->peer(), unknown->id.counter - 1}).value_or(0) + 1 != unknown->lamport) {
      return std::unexpected(SorvError::decode_error("The change " + unknown->id.to_string() +
                                                     " disagrees with the Lamport times of its known part"));
    }
    widen_span(outcome.imported, unknown->peer(), unknown->id.counter, unknown->ctr_end());
    insert_new_change(std::move(*unknown), false);
    return {};
  };
  // A change whose deps the version vector covers gets the Lamport of the
  // first pass, one more than its latest dependency: a higher one of its own
  // would break its peer's Lamport run (and differ from replicas that applied
  // it at once). False when a dependency lies in trimmed history.
  const auto apply_released = [&](Change c) -> std::expected<bool, SorvError> {
    Lamport next = 0;
    for (const ID& dep : c.deps.ids()) {
      const std::optional<Lamport> lamport = dag_.lamport_of(dep);
      if (!lamport) {
        if (dag_.deps_before_shallow_root(Frontiers(dep))) return false;
        throw InternalFault("the dependency " + dep.to_string() + " of a released change should be in the dag");
      }
      next = std::max<Lamport>(next, *lamport + 1);
    }
    c.lamport = next;
    if (auto ok = record(std::move(c)); !ok) return std::unexpected(ok.error());
    return true;
  };
  const auto retry_pass = [&]() -> std::expected<void, SorvError> {
    while (!retry.empty()) {
      const ID id = retry.back();
      retry.pop_back();
      // Only changes waiting for an op the log now holds move; the others
      // stay where they are (and out of the undo log).
      const Counter released = std::min<Counter>(id.counter, dag_.vv().get(id.peer) - 1);
      for (auto& [key, list] : pending_changes_.take_up_to(id.peer, released, undo)) {
        for (PendingChange& parked : list) {
          const ChangeReadiness readiness = change_readiness(dag_.vv(), parked.change);
          if (const auto* missing = std::get_if<ChangeReadiness::MissingDep>(&readiness.state)) {
            pending_changes_.park(missing->id, std::move(parked), undo);
          } else if (std::holds_alternative<ChangeReadiness::CanApplyDirectly>(readiness.state)) {
            auto applied = apply_released(std::move(parked.change));
            if (!applied) return std::unexpected(applied.error());
            if (!*applied) outcome.depends_on_trimmed = true;
          }
        }
      }
    }
    return {};
  };

  // Dependencies only ever name existing ops before the change.
  for (const Change& c : changes) {
    for (const ID& dep : c.deps.ids()) {
      if (dep.counter < 0 || (dep.peer == c.peer() && dep.counter >= c.id.counter)) {
        return std::unexpected(SorvError::decode_error("The change " + c.id.to_string() + " has the dependency " +
                                                       dep.to_string() + ", which cannot precede it"));
      }
    }
  }

  for (Change& c : changes) {
    if (dag_.vv().get(c.peer()) >= c.ctr_end()) continue;
    if (dag_.deps_before_shallow_root(c.deps)) {
      outcome.depends_on_trimmed = true;
      continue;
    }
    const std::optional<Lamport> lamport = dag_.lamport_after_deps(c.deps);
    if (!lamport) {
      retry.push_back(last_id_of(c));
      candidates.push_back(std::move(c));
      continue;
    }
    c.lamport = *lamport;
    if (auto ok = record(std::move(c)); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = retry_pass(); !ok) return std::unexpected(ok.error());

  // A candidate may have become applicable (or known) through a change the
  // retry pass released: it is applied (or dropped) instead of parked.
  for (Change& c : candidates) {
    const ChangeReadiness readiness = change_readiness(dag_.vv(), c);
    if (const auto* missing = std::get_if<ChangeReadiness::MissingDep>(&readiness.state)) {
      if (!outcome.pending) outcome.pending.emplace();
      widen_span(*outcome.pending, c.peer(), c.id.counter, c.ctr_end());
      pending_changes_.park(missing->id, PendingChange{0, std::move(c)}, undo);
    } else if (std::holds_alternative<ChangeReadiness::CanApplyDirectly>(readiness.state)) {
      auto applied = apply_released(std::move(c));
      if (!applied) return std::unexpected(applied.error());
      if (!*applied) outcome.depends_on_trimmed = true;
      if (auto ok = retry_pass(); !ok) return std::unexpected(ok.error());
    }
  }
  return outcome;
}

}  // namespace velkor::docengine
