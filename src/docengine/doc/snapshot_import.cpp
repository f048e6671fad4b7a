// Importing a fast snapshot into an empty document: the op log from its
// section, checked like updates, and the state built from that history (from
// the shallow root's stored state when there is one); the state section is
// checked, never shown, so that what a document shows is what its history
// says. Changes the document parked before are merged after it. Any failure
// puts the document back into its empty form, its parked changes kept, so
// that it can take another import.
#include <algorithm>

#include "docengine/diff_calc/diff_calc.h"
#include "docengine/doc/fast_snapshot.h"
#include "docengine/doc/importable_changes.h"
#include "docengine/doc/sorv_doc.h"
#include "docengine/history_cache/history_cache.h"
#include "docengine/oplog/change_trim.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {
namespace {

// No history: parked changes are no part of the version, and the arena
// holds only what they brought.
bool holds_no_history(const OpLog& oplog, const SharedArena& arena) {
  return oplog.dag().vv().empty() && (arena.can_import_snapshot() || !oplog.pending_changes().empty());
}

// The parked changes less what the loaded snapshot holds. Those resting on
// history below its shallow root are dropped: no import can apply them.
std::vector<Change> unknown_parked_changes(OpLog& oplog) {
  std::vector<Change> changes;
  for (const Change& parked : oplog.take_parked_changes()) push_unknown_part(oplog.dag().vv(), changes, parked);
  std::erase_if(changes, [&](const Change& change) { return oplog.dag().deps_before_shallow_root(change.deps); });
  std::stable_sort(changes.begin(), changes.end(),
                   [](const Change& a, const Change& b) { return a.lamport < b.lamport; });
  return changes;
}

}  // namespace

// A detached state, or any history, makes the snapshot's history merge like
// updates instead.
bool SorvDoc::takes_snapshot(const ParsedBlobHeader& header) const {
  if (header.mode != EncodeMode::FastSnapshot || is_detached()) return false;
  auto oplog = block_->oplog.lock();
  if (!holds_no_history(**oplog, *block_->arena)) return false;
  return (*block_->state.lock())->can_import_snapshot();
}

std::expected<ImportOutcome, SorvError> SorvDoc::decode_snapshot(const ParsedBlobHeader& header,
                                                                  const InternalString& origin) const {
  auto parts = parse_fast_snapshot_body(header.mode, header.body);
  if (!parts) return std::unexpected(parts.error());
  if (auto applied = apply_snapshot_to_doc(*parts, origin); !applied) return std::unexpected(applied.error());
  // The snapshot is in whatever becomes of the parked changes: a merge that
  // fails leaves them parked.
  if (!with_oplog([](const OpLog& oplog) { return oplog.pending_changes().empty(); })) {
    (void)merge_changes([](OpLog& oplog) -> std::expected<std::vector<Change>, SorvError> {
      return unknown_parked_changes(oplog);
    });
  }
  // What still waits is named as an import of updates names it, so that the
  // caller asks for the history it waits on.
  ImportOutcome outcome;
  with_oplog([&outcome](const OpLog& oplog) {
    for (const auto& [peer, end] : oplog.dag().vv()) {
      if (end > 0) outcome.applied.emplace(peer, CounterSpan{0, end});
    }
    outcome.pending = oplog.pending_changes().spans();
  });
  return outcome;
}

std::expected<void, SorvError> SorvDoc::apply_snapshot_to_doc(const FastSnapshotParts& parts,
                                                               const InternalString& origin) const {
  DocBlock& block = *block_;
  ArenaCheckpoint checkpoint;
  {
    auto oplog_guard = block.oplog.lock();
    OpLog& oplog = **oplog_guard;
    if (!holds_no_history(oplog, *block.arena)) {
      return std::unexpected(SorvError::decode_error("decode_snapshot: cannot import snapshot into a non-empty doc"));
    }
    auto state_guard = block.state.lock();
    DocState& state = **state_guard;
    if (state.is_in_txn()) return std::unexpected(SorvError::decode_error("State is in txn"));
    if (!state.can_import_snapshot()) {
      return std::unexpected(SorvError::decode_error("State is not empty, cannot import snapshot directly"));
    }
    if (!state.frontiers().is_empty()) {
      return std::unexpected(
          SorvError::decode_error("decode_snapshot: app state frontiers must be empty before import"));
    }
    if (!oplog.dag().frontiers().is_empty()) {
      return std::unexpected(SorvError::decode_error("decode_snapshot: oplog frontiers must be empty before import"));
    }
    checkpoint = block.arena->checkpoint();
    std::expected<void, SorvError> loaded;
    try {
      loaded = oplog.set_version_from_snapshot(parts.oplog_section);
      // The history passes the checks an updates import makes of its
      // changes; the replay below reads the changes parsed here.
      if (loaded) {
        const PersistentVersionVector& root = oplog.dag().shallow_root_vv();
        oplog.change_store().visit_all_changes([&](const Change& change) {
          const std::optional<Counter> root_end = root.get(change.peer());
          if (loaded) loaded = check_importable_change(change, *block.arena, root_end && change.id.counter <= *root_end);
        });
      }
      if (loaded) {
        auto frontiers = state.load_snapshot_state(parts.state_section, parts.shallow_root_section,
                                                   oplog.dag().shallow_root_frontiers());
        if (frontiers) {
          // The calculators read history below the root from there.
          if (block.history_cache) block.history_cache->set_shallow_root_state(state.store().shallow_root_store());
          state.pre_txn(InternalString(), TriggerKind::Import);
          state.record_snapshot_import(*frontiers, origin);
          state.set_frontiers(std::move(*frontiers));
        } else {
          loaded = std::unexpected(frontiers.error());
        }
      }
    } catch (const InternalFault& fault) {
      loaded = std::unexpected(SorvError::decode_error(fault.what()));
    }
    if (!loaded) {
      if (block.history_cache) block.history_cache->set_shallow_root_state(nullptr);
      state.reset_after_failed_import();
      oplog.reset_after_failed_import(checkpoint);
      return loaded;
    }
  }
  return replay_after_snapshot(checkpoint, origin);
}

// The checkout to the latest version from the state's (empty or the shallow
// root's): the ops after it are replayed, under
// the locks, so that a fault met on the way cannot leave a lock poisoned.
std::expected<void, SorvError> SorvDoc::replay_after_snapshot(const ArenaCheckpoint& checkpoint,
                                                              const InternalString& origin) const {
  DocBlock& block = *block_;
  set_detached(true);
  {
    auto oplog_guard = block.oplog.lock();
    OpLog& oplog = **oplog_guard;
    auto state_guard = block.state.lock();
    DocState& state = **state_guard;
    std::expected<void, SorvError> replayed;
    try {
      const Frontiers latest = oplog.dag().frontiers();
      const std::optional<VersionVector> from_vv = oplog.dag().frontiers_to_vv(state.frontiers());
      if (!from_vv) {
        replayed = std::unexpected(SorvError::not_found("Cannot find the current state version " +
                                                        state.frontiers().debug_string()));
      } else if (!(state.frontiers() == latest)) {
        // The document's calculator lends its trackers and keeps those the
        // replay builds; a linear history is replayed without any.
        if (block.diff_calc == nullptr) block.diff_calc = std::make_shared<DiffCalculator>(RetainMode::Persistent);
        DiffCalculator calculator(RetainMode::Once);
        calculator.borrow_trackers_from(*block.diff_calc);
        DiffCalcResult diff = calculator.calc_diff(oplog, *from_vv, state.frontiers(), oplog.dag().vv(), latest);
        block.diff_calc->take_text_trackers(calculator);
        replayed = state.apply_diff(std::move(diff.diffs), latest, origin, TriggerKind::Import);
      }
    } catch (const InternalFault& fault) {
      replayed = std::unexpected(SorvError::decode_error(fault.what()));
    }
    if (!replayed) {
      set_detached(false);
      block.diff_calc.reset();
      if (block.history_cache) block.history_cache->set_shallow_root_state(nullptr);
      state.reset_after_failed_import();
      oplog.reset_after_failed_import(checkpoint);
      return replayed;
    }
  }
  // Edits made from here on do not continue the peer id of edits made while
  // detached.
  if (block.config.detached_editing->load(std::memory_order_acquire)) renew_peer_id();
  set_detached(false);
  return {};
}

}  // namespace velkor::docengine
