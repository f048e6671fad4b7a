// Importing a blob into a document: its changes are merged into the op log
// and the state follows by one diff calculation. A failure at any step rolls
// the op log back and leaves the state at the version it had.
#include <algorithm>

#include "docengine/diff_calc/diff_calc.h"
#include "docengine/doc/export_blob.h"
#include "docengine/doc/fresh_batch.h"
#include "docengine/doc/importable_changes.h"
#include "docengine/doc/sorv_doc.h"
#include "docengine/doc/updates_decode.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {
namespace {

void roll_back_import(OpLog& oplog) {
  if (std::optional<BlockPreimages> preimages = oplog.rollback_import()) {
    oplog.change_store().restore_preimages(std::move(*preimages));
  }
}

// Puts the containers an interrupted apply changed back at `version`,
// rebuilt from empty (the op log is already rolled back).
void rebuild_states(const OpLog& oplog, DocState& state, const std::vector<ContainerIdx>& changed,
                    const VersionVector& version, const Frontiers& frontiers) {
  DiffCalcResult rebuilt =
      DiffCalculator(RetainMode::Once).calc_diff(oplog, VersionVector(), Frontiers(), version, frontiers);
  std::vector<ContainerDiff> diffs;
  for (ContainerIdx idx : changed) state.store().reset_state(idx);
  for (ContainerDiff& diff : rebuilt.diffs) {
    if (std::find(changed.begin(), changed.end(), diff.idx) != changed.end()) diffs.push_back(std::move(diff));
  }
  const auto applied = state.apply_diff(std::move(diffs), frontiers);
  if (!applied) throw InternalFault("the rebuilt state should apply: " + applied.error().display());
}

// The batch's version when it is fresh and none of its root maps has a
// state here already: its diff is then the one from the empty version.
std::optional<VersionVector> fresh_for_state(const OpLog& oplog, DocBlock& block, const std::vector<Change>& changes) {
  std::optional<FreshBatchInfo> info = fresh_batch_info(oplog, changes);
  if (!info) return std::nullopt;
  auto state = block.state.lock();
  for (const InternalString& name : info->root_names) {
    const std::optional<ContainerIdx> idx =
        block.arena->id_to_idx(ContainerID::root(name.as_str(), ContainerType::kMap));
    if (idx && (*state)->store().inner().get(*idx) != nullptr) return std::nullopt;
  }
  return std::move(info->batch_vv);
}

}  // namespace

std::expected<ImportOutcome, SorvError> SorvDoc::import(ByteView blob) const {
  auto header = parse_export_header(blob, true);
  if (!header) return std::unexpected(header.error());
  CommitOptions options;
  options.renew_after_commit = false;
  CommitOutcome committed = commit_internal(std::move(options), true);
  std::expected<ImportOutcome, SorvError> result =
      takes_snapshot(*header) ? decode_snapshot(*header, InternalString()) : import_with(*header);
  committed.slot.reset();
  renew_txn_if_auto_commit(std::move(committed.options));
  emit_events();
  return result;
}

std::expected<ImportOutcome, SorvError> SorvDoc::import_with(const ParsedBlobHeader& header) const {
  return merge_changes([&header](OpLog& oplog) { return decode_oplog(oplog, header); });
}

std::expected<ImportOutcome, SorvError> SorvDoc::merge_changes(const ChangeSource& source) const {
  DocBlock& block = *block_;
  auto oplog_guard = block.oplog.lock();
  OpLog& oplog = **oplog_guard;
  const VersionVector before = oplog.dag().vv();
  const Frontiers before_frontiers = oplog.dag().frontiers();
  oplog.begin_import();
  // Peer bytes may break an invariant anywhere below; the fault is caught
  // here, before any lock is released, so that no lock is left poisoned.
  std::optional<ImportChangesOutcome> imported;
  ImportBatchClass batch;
  std::optional<VersionVector> fresh_vv;
  const auto probe = [&block](ImportStep step) {
    if (block.import_probe) block.import_probe(step);
  };
  try {
    probe(ImportStep::Decode);
    auto changes = source(oplog);
    if (!changes) {
      roll_back_import(oplog);
      return std::unexpected(changes.error());
    }
    if (auto importable = check_importable_changes(*changes, *block.arena); !importable) {
      roll_back_import(oplog);
      return std::unexpected(importable.error());
    }
    batch = oplog.classify_import_batch(*changes);
    if (batch.depends_on_trimmed && (is_detached() || !batch.has_applicable)) {
      roll_back_import(oplog);
      return std::unexpected(SorvError(SorvError::Kind::ImportUpdatesThatDependsOnOutdatedVersion));
    }
    fresh_vv = fresh_for_state(oplog, block, *changes);
    probe(ImportStep::Pending);
    auto outcome = oplog.import_changes_with_pending(std::move(*changes));
    if (!outcome) {
      roll_back_import(oplog);
      return std::unexpected(outcome.error());
    }
    imported = std::move(*outcome);
  } catch (const InternalFault& fault) {
    roll_back_import(oplog);
    return std::unexpected(SorvError::decode_error(fault.what()));
  }
  if (imported->depends_on_trimmed && !batch.has_applicable && !is_detached()) {
    roll_back_import(oplog);
    return std::unexpected(SorvError(SorvError::Kind::ImportUpdatesThatDependsOnOutdatedVersion));
  }
  // Parked changes leave the state alone, their roots included: a value
  // shows only what the applied history holds, as on every replica of it.
  // A fresh batch that released parked changes is not all that applies:
  // the diff then comes from the history.
  if (fresh_vv) {
    VersionVector batch_only = before;
    batch_only.merge(*fresh_vv);
    if (oplog.dag().vv() != batch_only) fresh_vv.reset();
  }
  if (!is_detached() && oplog.dag().vv() != before) {
    auto state_guard = block.state.lock();
    DocState& state = **state_guard;
    // What a failed apply must undo: the containers it may have changed,
    // those of them that had no state, and the batches it recorded (the
    // earlier ones are settled first so that the apply only appends).
    std::vector<ContainerIdx> touched;
    std::vector<ContainerIdx> stateless;
    state.pre_txn(InternalString(), TriggerKind::Import);
    const std::size_t kept_batches = state.pending_batch_count();
    const Frontiers state_before = state.frontiers();
    try {
      if (block.diff_calc == nullptr) block.diff_calc = std::make_shared<DiffCalculator>(RetainMode::Persistent);
      DiffCalculator calculator(RetainMode::Once);
      calculator.borrow_trackers_from(*block.diff_calc);
      probe(ImportStep::DiffCalc);
      // A fresh batch only sets plain values in root maps nobody wrote: its
      // diff from the empty version replays its own ops, no history needed.
      DiffCalcResult diff =
          fresh_vv ? calculator.calc_diff(oplog, VersionVector(), Frontiers(), *fresh_vv,
                                          oplog.dag().vv_to_frontiers(*fresh_vv))
                   : calculator.calc_diff(oplog, before, before_frontiers, oplog.dag().vv(), oplog.dag().frontiers());
      block.diff_calc->take_text_trackers(calculator);
      for (const ContainerDiff& entry : diff.diffs) {
        touched.push_back(entry.idx);
        if (!state.store().contains_idx(entry.idx)) stateless.push_back(entry.idx);
      }
      auto applied = state.apply_diff(std::move(diff.diffs), oplog.dag().frontiers(), InternalString(),
                                      TriggerKind::Import);
      if (!applied) {
        // Refused before any value changed: the op log goes back, and the
        // states the check made for the batch's containers go.
        roll_back_import(oplog);
        block.diff_calc = std::make_shared<DiffCalculator>(RetainMode::Persistent);
        state.forget_failed_import(stateless, kept_batches);
        return std::unexpected(applied.error());
      }
      probe(ImportStep::Apply);
    } catch (const InternalFault& fault) {
      roll_back_import(oplog);
      // Trackers may hold ops the rollback removed.
      block.diff_calc = std::make_shared<DiffCalculator>(RetainMode::Persistent);
      std::erase_if(touched, [&](ContainerIdx idx) {
        return !block.arena->idx_to_id(idx) || std::find(stateless.begin(), stateless.end(), idx) != stateless.end();
      });
      if (!touched.empty()) rebuild_states(oplog, state, touched, before, before_frontiers);
      state.set_frontiers(state_before);
      // Subscribers hear nothing of the failed import or of the rebuild.
      state.forget_failed_import(stateless, kept_batches);
      return std::unexpected(SorvError::decode_error(fault.what()));
    }
  }
  oplog.end_import();
  // History already merged stays; the caller learns that some did not fit.
  if (imported->depends_on_trimmed) {
    return std::unexpected(SorvError(SorvError::Kind::ImportUpdatesThatDependsOnOutdatedVersion));
  }
  return ImportOutcome{std::move(imported->imported), std::move(imported->pending)};
}

}  // namespace velkor::docengine
