// Moving a document's state to another version of its history and back: a
// diff calculation and its application, the op log untouched.
#include "docengine/dag/sorv_dag.h"
#include "docengine/diff_calc/diff_calc.h"
#include "docengine/doc/sorv_doc.h"
#include "platform/log/log.h"

namespace velkor::docengine {

std::expected<void, SorvError> SorvDoc::checkout_state(const Frontiers& target, bool to_shrink_frontiers,
                                                       const InternalString& origin, TriggerKind trigger) const {
  DocBlock& block = *block_;
  // The probe reports a held (or poisoned) slot as busy and never keeps it.
  if (!block.txn.try_lock()) {
    return std::unexpected(SorvError::transaction_error("checkout requires the transaction mutex to be held"));
  }
  // No diff is needed here, but the detached flag is still brought in line: it ends up set exactly
  // when the target differs from the op log's current frontiers.
  if (state_frontiers() == target) {
    set_detached(!(target == frontiers_under_lock()));
    return {};
  }
  // The op log is locked before the state, the same order commit_transaction uses. Both guards
  // live until the diff is applied, so neither the history nor the state's version can move
  // between calculation and application.
  auto oplog_guard = block.oplog.lock();
  OpLog& oplog = **oplog_guard;
  const SorvDag& dag = oplog.dag();
  if (dag.is_before_shallow_root(target)) {
    return std::unexpected(SorvError(SorvError::Kind::SwitchToVersionBeforeShallowRoot));
  }
  Frontiers to = target;
  if (to_shrink_frontiers) {
    auto shrunk = shrink_frontiers(target, dag);
    if (!shrunk) return std::unexpected(SorvError::frontiers_not_found(shrunk.error()));
    to = std::move(*shrunk);
  }
  auto state_guard = block.state.lock();
  DocState& state = **state_guard;
  if (state.frontiers() == to) return {};
  const VersionVector& latest = dag.vv();
  for (const ID& id : to.sorted_ids()) {
    // Version vectors hold exclusive ends: with an end of 5 for a peer, counters 0 to 4 exist, so
    // an ID with counter 4 passes and one with counter 5 is reported as not found.
    if (id.counter < 0 || latest.get(id.peer) <= id.counter) return std::unexpected(SorvError::frontiers_not_found(id));
  }
  const std::optional<VersionVector> from_vv = dag.frontiers_to_vv(state.frontiers());
  if (!from_vv) {
    return std::unexpected(SorvError::not_found("Cannot find the current state version " + state.frontiers().debug_string()));
  }
  const std::optional<VersionVector> to_vv = dag.frontiers_to_vv(to);
  if (!to_vv) return std::unexpected(SorvError::not_found("Cannot find the specified version " + to.debug_string()));
  // Set only once the target has passed its checks, so a version refused above leaves the flag as
  // it was.
  set_detached(true);
  // The document's calculator persists, so that trackers and tree histories
  // are reused from one checkout to the next.
  if (block.diff_calc == nullptr) block.diff_calc = std::make_shared<DiffCalculator>(RetainMode::Persistent);
  DiffCalcResult diff = block.diff_calc->calc_diff(oplog, *from_vv, state.frontiers(), *to_vv, to);
  // `to` is moved away here, so the calculation that reads it has to come first.
  if (auto applied = state.apply_diff(std::move(diff.diffs), std::move(to), origin, trigger); !applied) {
    return std::unexpected(applied.error());
  }
  return {};
}

std::expected<void, SorvError> SorvDoc::checkout_without_emitting(const Frontiers& target, bool to_shrink_frontiers,
                                                                  bool to_commit_then_renew) const {
  if (platform::log::enabled()) {
    platform::log::info(kDocLogTarget, "_checkout_without_emitting",
                        {platform::log::field("frontiers", target.debug_string()),
                         platform::log::field("to_shrink_frontiers", to_shrink_frontiers ? "true" : "false"),
                         platform::log::field("to_commit_then_renew", to_commit_then_renew ? "true" : "false")});
  }
  return checkout_state(target, to_shrink_frontiers, InternalString("checkout"), TriggerKind::Checkout);
}

std::expected<void, SorvError> SorvDoc::checkout_to_latest(const InternalString& origin, TriggerKind trigger) const {
  if (platform::log::enabled()) {
    platform::log::info(kDocLogTarget, "CheckoutToLatest", {platform::log::field("peer", peer_id())});
  }
  // The target is the op log's own frontiers, so shrinking is turned off.
  if (auto checked = checkout_state(frontiers_under_lock(), false, origin, trigger); !checked) return checked;
  // Events go out after checkout_state has returned and thereby dropped its op-log and state
  // guards.
  emit_events();
  if (block_->config.detached_editing->load(std::memory_order_acquire)) renew_peer_id();
  // checkout_state sets the flag whenever it has to calculate a diff, so it must be cleared here,
  // after the move. A failed move returns earlier and skips this.
  set_detached(false);
  return {};
}

}  // namespace velkor::docengine
