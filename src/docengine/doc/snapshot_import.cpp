// Importing a fast snapshot into an empty document: the op log from its
// section, the container store from the state (and shallow-root) sections,
// every stored container checked first. Any failure puts the document back
// into its empty form, so that it can take another import.
#include "docengine/diff_calc/diff_calc.h"
#include "docengine/doc/fast_snapshot.h"
#include "docengine/doc/sorv_doc.h"
#include "docengine/history_cache/history_cache.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

bool SorvDoc::takes_snapshot(const ParsedBlobHeader& header) const {
  if (header.mode != EncodeMode::FastSnapshot) return false;
  return (*block_->oplog.lock())->dag().vv().empty();
}

std::expected<ImportOutcome, SorvError> SorvDoc::decode_snapshot(const ParsedBlobHeader& header,
                                                                  const InternalString& origin) const {
  auto parts = parse_fast_snapshot_body(header.mode, header.body);
  if (!parts) return std::unexpected(parts.error());
  if (auto applied = apply_snapshot_to_doc(*parts, origin); !applied) return std::unexpected(applied.error());
  ImportOutcome outcome;
  const VersionVector vv = oplog_vv();
  for (const auto& [peer, end] : vv) {
    if (end > 0) outcome.applied.emplace(peer, CounterSpan{0, end});
  }
  return outcome;
}

std::expected<void, SorvError> SorvDoc::apply_snapshot_to_doc(const FastSnapshotParts& parts,
                                                               const InternalString& origin) const {
  DocBlock& block = *block_;
  const bool state_absent = !parts.state_section.has_value();
  ArenaCheckpoint checkpoint;
  {
    auto oplog_guard = block.oplog.lock();
    OpLog& oplog = **oplog_guard;
    if (!oplog.dag().vv().empty() || !block.arena->can_import_snapshot()) {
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
      if (loaded) {
        auto frontiers = state.load_snapshot_state(parts.state_section, parts.shallow_root_section,
                                                   oplog.dag().frontiers(), oplog.dag().shallow_root_frontiers());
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
  if (!state_absent) return {};
  return replay_after_snapshot(checkpoint);
}

// The state section was left out: the ops after the state's version are
// replayed, under the locks, so that a fault met on the way cannot leave a
// lock poisoned.
std::expected<void, SorvError> SorvDoc::replay_after_snapshot(const ArenaCheckpoint& checkpoint) const {
  DocBlock& block = *block_;
  set_detached(true);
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
      DiffCalcResult diff =
          DiffCalculator(RetainMode::Once).calc_diff(oplog, *from_vv, state.frontiers(), oplog.dag().vv(), latest);
      replayed = state.apply_diff(std::move(diff.diffs), latest, InternalString(), TriggerKind::Import);
    }
  } catch (const InternalFault& fault) {
    replayed = std::unexpected(SorvError::decode_error(fault.what()));
  }
  if (replayed) {
    set_detached(false);
    return {};
  }
  set_detached(false);
  block.diff_calc.reset();
  if (block.history_cache) block.history_cache->set_shallow_root_state(nullptr);
  state.reset_after_failed_import();
  oplog.reset_after_failed_import(checkpoint);
  return replayed;
}

}  // namespace velkor::docengine
