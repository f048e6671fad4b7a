// Exporting a document as a fast snapshot: the whole history (Snapshot), the
// history up to a past version (SnapshotAt), the state at a version with
// the least history naming it (StateOnly) or the history after a shallow
// root with the state there (ShallowSnapshot). Checkouts made for an export
// are undone and their events dropped.
#include <fmt/format.h>

#include <functional>
#include <set>
#include <string_view>

#include "docengine/arena/shared_arena.h"
#include "docengine/doc/export_blob.h"
#include "docengine/doc/export_step.h"
#include "docengine/doc/fast_snapshot.h"
#include "docengine/doc/sorv_doc.h"
#include "docengine/doc/source_position.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

namespace {

// Writes the body, or refuses parts whose sections overflow their length fields.
std::expected<void, SorvEncodeError> write_fitting_snapshot_body(
    const FastSnapshotParts& parts, Bytes& out, const std::source_location& where = std::source_location::current()) {
  // The check runs before the first byte is written, so a refusal leaves `out` as it was. The
  // default argument of `where` is filled in at the call, so the error names the caller's position
  // and not this helper's.
  if (!fast_snapshot_parts_fit(parts)) {
    return std::unexpected(SorvEncodeError::internal_error("snapshot length overflow at " + source_position(where)));
  }
  write_fast_snapshot_body(parts, out);
  return {};
}

// Ops after the start that a shallow snapshot may leave to replay: at 256 the state section is
// omitted, at 257 it is written. State-only exports do not consult it.
constexpr std::size_t kReplayLimit = 256;

using OplogGuard = decltype(std::declval<DocBlock&>().oplog.lock());

// The export reads the key-value store alone, so the change store is flushed into it first,
// together with the version and frontiers that the blocks add up to.
BytesSlice encode_oplog_blocks(OpLog& oplog) {
  ChangeStore& store = oplog.change_store();
  store.flush_all(oplog.dag().vv(), oplog.dag().frontiers());
  return (*store.external_kv()->lock())->export_all();
}

// Drops whatever the export's checkouts recorded.
void drop_recorded_events(DocState& state) {
  // Taking events alone would leave diffs that are still unconverted to come out as events later,
  // so they are converted first and then discarded together.
  state.convert_pending_diffs_to_events();
  (void)state.take_events();
}

// The keys of every slot's container, except normal containers created by
// one of the start frontiers' own ops.
void add_slot_keys(DocState& state, const Frontiers& start, std::set<Bytes>& keys) {
  const std::vector<ID> start_ids = start.sorted_ids();
  state.store().inner().for_each_slot([&](ContainerIdx idx, ContainerWrapper&) {
    const std::optional<ContainerID> id = state.arena()->idx_to_id(idx);
    if (!id) return;
    // A normal container's id carries the id of the op that made it. With a start frontier at
    // counter 9 of a peer, a container made by that op is skipped and one made by op 8 is added.
    // Nothing is erased, so a key captured earlier stays in the set.
    if (id->is_normal() && std::find(start_ids.begin(), start_ids.end(), id->id()) != start_ids.end()) return;
    keys.insert(id->to_bytes());
  });
}

// The kind is read from the bits above the position in the raw index, so no arena lookup is
// needed. Callers turn a true result into an UnknownContainer error instead of writing the
// container out.
bool has_unknown(const std::unordered_set<ContainerIdx>& alive) {
  for (ContainerIdx idx : alive) {
    if ((idx.to_raw() >> ContainerIdx::kPositionBits) >= 6) return true;
  }
  return false;
}

// The start state, held apart from the live store because the document is checked out to the end
// version before either member is read again. `keys` may grow while the end state is exported.
struct CapturedStart {
  std::set<Bytes> keys;
  KvWrapper copy;
};

// Works on whatever version the state is at, so the checkout to the start must come first and the
// caller must hold the state's lock. An unknown container among the living ones refuses the whole
// capture.
std::expected<CapturedStart, SorvEncodeError> capture_start(DocState& state) {
  auto alive = state.alive_containers();
  if (!alive) return std::unexpected(SorvEncodeError::from_error(alive.error()));
  if (has_unknown(**alive)) return std::unexpected(SorvEncodeError(SorvEncodeError::Kind::UnknownContainer));
  CapturedStart start;
  for (ContainerIdx idx : **alive) {
    if (const std::optional<ContainerID> id = state.arena()->idx_to_id(idx)) start.keys.insert(id->to_bytes());
  }
  // The clone copies the key-value store, so states changed in memory must be flushed into it
  // first or the copy would hold old entries for them.
  state.store().inner().flush_states_to_kv();
  start.copy = state.store().inner().kv().clone_store();
  return start;
}

// The start after the export's checkout to it.
std::expected<CapturedStart, SorvEncodeError> capture_start_after(const std::expected<void, SorvError>& checked,
                                                                  DocBlock& block) {
  // A failed checkout leaves the state at no version worth capturing, so its error is passed on
  // before the state is locked.
  if (!checked) return std::unexpected(SorvEncodeError::from_error(checked.error()));
  auto state_guard = block.state.lock();
  return run_export_step(block, [&] { return capture_start(**state_guard); });
}

// Where a shallow or state-only export begins: its start frontiers, and the
// version its oplog section starts from, which takes in the changes holding
// the start frontiers themselves.
struct ExportStart {
  Frontiers frontiers;
  VersionVector vv;
};

// Callers must go on with the returned frontiers, not the requested ones, since
// shallow_export_start chooses the start. `export_name` serves the error text.
std::expected<ExportStart, SorvEncodeError> export_start(const OpLog& oplog, const Frontiers& requested,
                                                         const VersionVector& end_vv, std::string_view export_name) {
  ExportStart start{shallow_export_start(oplog, requested, end_vv), {}};
  std::optional<VersionVector> vv = oplog.dag().frontiers_to_vv(start.frontiers);
  if (!vv) {
    return std::unexpected(SorvEncodeError::frontiers_not_found(std::string(export_name) + ": unreachable frontiers " +
                                                                start.frontiers.debug_string()));
  }
  // Version ends are exclusive: a start frontier at counter 9 gives its peer the end 10. Setting
  // that back to 9 makes the history begin with op 9 itself, so the section contains the op that
  // the start frontiers name.
  for (const ID& id : start.frontiers.sorted_ids()) vv->insert(id.peer, id.counter);
  start.vv = std::move(*vv);
  return start;
}

// The state section: the end state's entries for `keys` that differ from
// `start`.
std::expected<BytesSlice, SorvEncodeError> export_end_state(DocState& state, const Frontiers& start_frontiers,
                                                            std::set<Bytes>& keys, const KvWrapper& start) {
  // The set of living containers is not used here; the call is made so that an error in finding
  // them stops the export before anything is encoded.
  if (auto alive = state.alive_containers(); !alive) return std::unexpected(SorvEncodeError::from_error(alive.error()));
  (void)state.store().inner().encode();
  // add_slot_keys visits slots, so containers are loaded before it runs; otherwise the key set
  // could miss some that exist in the store.
  state.store().inner().load_all();
  add_slot_keys(state, start_frontiers, keys);
  KvWrapper end = state.store().inner().kv().clone_store();
  // With keys A and B, a start of A=1, B=1 and an end of A=1, B=2, C=3, remove_same leaves B=2 and
  // C=3, and retain_keys then leaves B=2. A reader therefore needs the start state as well to
  // rebuild the end state.
  end.remove_same(start);
  end.retain_keys(keys);
  return end.export_all();
}

// The history section from `start` to the end version.
std::expected<BytesSlice, SorvEncodeError> export_history(const DocBlock& block, const OpLog& oplog,
                                                          const ExportStart& start, const VersionVector& end_vv,
                                                          const Frontiers& end_frontiers) {
  // The caller holds the op log's lock. Both ends are given as a version and its frontiers, and
  // the two must describe the same point.
  return run_export_step(block, [&]() -> std::expected<BytesSlice, SorvEncodeError> {
    return oplog.change_store().export_from(start.vv, start.frontiers, end_vv, end_frontiers);
  });
}

// The shallow-root section: the start state of `keys`, with its frontiers.
std::expected<BytesSlice, SorvEncodeError> export_start_state(const DocBlock& block, CapturedStart& captured,
                                                              const Frontiers& start) {
  return run_export_step(block, [&]() -> std::expected<BytesSlice, SorvEncodeError> {
    // This narrows the captured copy in place, so it must run after export_end_state has compared
    // against it. The keys which that step added count here too.
    captured.copy.retain_keys(captured.keys);
    // Set after retain_keys, which would drop this entry because its key is not one of the
    // captured container keys.
    captured.copy.set(as_bytes(kStateFrontiersKey), BytesSlice::copy_from(start.encode()));
    return captured.copy.export_all();
  });
}

// After `captured` (the start state, captured after a checkout to `start`)
// and `at_end` (the checkout to the export's end): the end state when
// `with_end_state`, then the start state, into `parts`. The caller restores
// the document whatever the outcome.
std::expected<void, SorvEncodeError> export_both_states(
    DocBlock& block, std::expected<CapturedStart, SorvEncodeError> captured,
    const std::function<std::expected<void, SorvError>()>& at_end, const Frontiers& start, bool with_end_state,
    FastSnapshotParts& parts) {
  // The capture was made while the caller evaluated the arguments, before this body runs. The end
  // checkout comes as a function so that it cannot move the state before the capture is done, and
  // it is skipped when the capture failed.
  if (!captured) return std::unexpected(captured.error());
  if (auto checked = at_end(); !checked) return std::unexpected(SorvEncodeError::from_error(checked.error()));
  // The checkout to the end has been made even when no end state is wanted; the flag decides just
  // whether the state section is filled or left unset.
  if (with_end_state) {
    auto state_guard = block.state.lock();
    auto end_state = run_export_step(
        block, [&] { return export_end_state(**state_guard, start, captured->keys, captured->copy); });
    if (!end_state) return std::unexpected(end_state.error());
    parts.state_section = std::move(*end_state);
  }
  auto start_state = export_start_state(block, *captured, start);
  if (!start_state) return std::unexpected(start_state.error());
  parts.shallow_root_section = std::move(*start_state);
  return {};
}

}  // namespace

// Returns the text of the refused frontiers, or nothing when the version can be exported. Encode
// modes that take a version from the caller run this before any checkout.
std::optional<std::string> SorvDoc::check_export_frontiers(const Frontiers& frontiers) const {
  auto oplog = block_->oplog.lock();
  const SorvDag& dag = (*oplog)->dag();
  for (const ID& id : frontiers.sorted_ids()) {
    // Ends are exclusive: a peer with end 10 holds ops 0 to 9, so counter 9 passes and counter 10
    // is refused. Negative counters name no op.
    if (id.counter < 0 || dag.vv().get(id.peer) <= id.counter) return frontiers.debug_string();
  }
  if (dag.is_before_shallow_root(frontiers)) return frontiers.debug_string();
  return std::nullopt;
}

// `reattach` tells whether the document was attached before the export. The caller must hold
// neither the state's lock nor the op log's, since this function and its checkout work on the
// locked parts themselves.
std::expected<void, SorvEncodeError> SorvDoc::restore_after_export(const Frontiers& frontiers, bool reattach) const {
  // An export that did not move the state, or has already come back to it, needs no second
  // checkout.
  if (!(state_frontiers() == frontiers)) {
    if (auto checked = checkout_without_emitting(frontiers, false, false); !checked) {
      return std::unexpected(SorvEncodeError::from_error(checked.error()));
    }
  }
  if (reattach) set_detached(false);
  // Comes last, so that what the restoring checkout recorded is dropped along with what the
  // export's own checkouts recorded.
  drop_recorded_events(**block_->state.lock());
  return {};
}

// Both sections must describe the same version, so a state behind the op log is moved to the
// latest version for the encoding and moved back afterwards.
std::expected<FastSnapshotParts, SorvEncodeError> SorvDoc::collect_fast_snapshot_parts() const {
  DocBlock& block = *block_;
  const Frontiers noted = state_frontiers();
  // The root is copied out under the locks and used after they are released, because the shallow
  // export takes the same locks itself.
  std::optional<Frontiers> shallow_root;
  {
    auto oplog = block.oplog.lock();
    auto state = block.state.lock();
    if ((*state)->store().shallow_root_store() != nullptr) shallow_root = (*oplog)->dag().shallow_root_frontiers();
  }
  // The snapshot of a shallow document is itself shallow.
  if (shallow_root) return export_shallow_snapshot_inner(*shallow_root);
  // This compares versions and does not read the document's detached flag: a detached document
  // whose state is at the latest version needs no checkout.
  const bool detached = !(noted == frontiers_under_lock());
  if (detached) {
    if (auto checked = checkout_without_emitting(frontiers_under_lock(), false, false); !checked) {
      return std::unexpected(SorvEncodeError::from_error(checked.error()));
    }
  }
  std::expected<FastSnapshotParts, SorvEncodeError> parts;
  {
    // The op log is locked before the state, the order used wherever this code holds both. Taking
    // them the other way round could deadlock with those places.
    auto oplog = block.oplog.lock();
    auto state = block.state.lock();
    parts = run_export_step(block, [&]() -> std::expected<FastSnapshotParts, SorvEncodeError> {
      FastSnapshotParts encoded;
      encoded.oplog_section = encode_oplog_blocks(**oplog);
      encoded.state_section = (*state)->store().inner().encode();
      return encoded;
    });
  }
  if (detached) {
    // The detached flag is left alone here, hence false. A failed restoration is reported when the
    // parts were collected; otherwise the earlier error is the one returned.
    if (auto restored = restore_after_export(noted, false); !restored && parts) {
      return std::unexpected(restored.error());
    }
  }
  return parts;
}

// Moves the live state to the wanted version, encodes it with the history up to there, then moves
// it back. Errors are gathered in `result` instead of being returned, so that the restoration is
// reached on a failed checkout or encoding too.
std::expected<void, SorvEncodeError> SorvDoc::encode_snapshot_at(const Frontiers& requested, Bytes& out) const {
  DocBlock& block = *block_;
  // A mark's start without its end is no state a snapshot can hold: the
  // version takes in the end.
  const Frontiers version = with_oplog([&](const OpLog& oplog) { return with_style_ends(oplog, requested); });
  const Frontiers noted = state_frontiers();
  const bool was_detached = is_detached();
  std::expected<void, SorvEncodeError> result;
  if (auto checked = checkout_without_emitting(version, false, false); !checked) {
    result = std::unexpected(SorvEncodeError::from_error(checked.error()));
  } else {
    auto oplog_guard = block.oplog.lock();
    auto state_guard = block.state.lock();
    OpLog& oplog = **oplog_guard;
    DocState& state = **state_guard;
    result = run_export_step(block, [&]() -> std::expected<void, SorvEncodeError> {
      const auto vv = oplog.dag().frontiers_to_vv(version);
      // A shallow document is refused, so the body written below has no shallow-root section.
      if (state.store().shallow_root_store() != nullptr) {
        return std::unexpected(SorvEncodeError::from_error(SorvError::not_implemented("fork_at on shallow docs")));
      }
      if (state.is_in_txn()) {
        return std::unexpected(SorvEncodeError::internal_error(
            "encode_snapshot_at: state is unexpectedly still in a transaction at " + source_position()));
      }
      if (!vv) {
        return std::unexpected(SorvEncodeError::frontiers_not_found(
            fmt::format("frontiers: {} when export in SnapshotAt mode", version.debug_string())));
      }
      // The document's own store also holds changes made after the version, so the wanted ones are
      // copied to a separate store and that one is exported.
      ChangeStore scratch(block.arena, oplog.change_store().merge_interval());
      const VersionVector root = oplog.dag().shallow_root_vv().to_vv();
      oplog.change_store().copy_changes_in_window(scratch, vv->iter_ahead(root), [&](PeerID peer) {
        // The window for one peer, from the root's end to the version's end. With a root end of 0
        // and a version end of 7 it is 0 to 7, which covers ops 0 to 6.
        return std::pair{root.get(peer), vv->get(peer)};
      });
      // Flushed under the exported version, not the document's latest, so that the section names
      // the point where its history stops.
      scratch.flush_all(*vv, version);
      FastSnapshotParts parts;
      parts.oplog_section = (*scratch.external_kv()->lock())->export_all();
      auto alive = state.alive_containers();
      if (!alive) return std::unexpected(SorvEncodeError::from_error(alive.error()));
      if (has_unknown(**alive)) return std::unexpected(SorvEncodeError(SorvEncodeError::Kind::UnknownContainer));
      state.store().inner().flush_states_to_kv();
      KvWrapper copy = state.store().inner().kv().clone_store();
      std::set<Bytes> keys;
      for (ContainerIdx idx : **alive) {
        if (const std::optional<ContainerID> id = block.arena->idx_to_id(idx)) keys.insert(id->to_bytes());
      }
      // The store can hold entries for containers that are not alive at this version; those are
      // left out of the section.
      copy.retain_keys(keys);
      parts.state_section = copy.export_all();
      return write_fitting_snapshot_body(parts, out);
    });
  }
  // The guards above have gone out of scope by now, which the restoration needs because it locks
  // the state again.
  std::expected<void, SorvEncodeError> restored = restore_after_export(noted, !was_detached);
  // The export's own error tells more than a failed restoration, so it is returned first.
  if (!result) return result;
  return restored;
}

// Exports the history from the chosen start to the latest version, with the state at the start.
// When the state is already at the latest version and the start is the document's own shallow
// root, the stored root is reused without any checkout; otherwise the state is moved to the start,
// then to the end, and restored.
std::expected<FastSnapshotParts, SorvEncodeError> SorvDoc::export_shallow_snapshot_inner(
    const Frontiers& requested) const {
  DocBlock& block = *block_;
  const Frontiers noted = state_frontiers();
  const bool was_detached = is_detached();
  // Held in an optional so that it can be released midway, before the checkouts.
  std::optional<OplogGuard> oplog_guard(block.oplog.lock());
  OpLog& oplog = ***oplog_guard;
  auto opening = export_start(oplog, requested, oplog.dag().vv(), "export_shallow_snapshot");
  if (!opening) return std::unexpected(opening.error());
  const Frontiers& start = opening->frontiers;
  FastSnapshotParts parts;
  auto history = export_history(block, oplog, *opening, oplog.dag().vv(), oplog.dag().frontiers());
  if (!history) return std::unexpected(history.error());
  parts.oplog_section = std::move(*history);
  std::uint64_t op_count = 0;
  for (const auto& [peer, end] : oplog.dag().vv()) {
    // Counts the ops in the exported history, the start frontiers' own included. A peer with end
    // 300 and start 40 adds 260, which is already over the replay limit.
    const Counter from = std::max<Counter>(opening->vv.get(peer), 0);
    // The comparison keeps the unsigned conversion from turning a negative difference into a huge
    // count.
    if (end > from) op_count += static_cast<std::uint64_t>(end - from);
  }
  const bool at_root_and_latest =
      start == oplog.dag().shallow_root_frontiers() && noted == oplog.dag().frontiers();
  if (at_root_and_latest) {
    auto state_guard = block.state.lock();
    DocState& state = **state_guard;
    // Null when the document is not shallow, in which case the general path below captures the
    // start by checkout.
    if (const std::shared_ptr<ShallowRootStore> root = state.store().shallow_root_store()) {
      if (op_count <= kReplayLimit) {
        // Few enough ops: the encoded root goes out as it is stored, and the state section stays
        // unset, so the reader gets the end state by replaying the history.
        parts.shallow_root_section = root->encoded;
        return parts;
      }
      KvWrapper root_copy = root->inner.lock()->kv().clone_store();
      parts.shallow_root_section = root->encoded;
      std::set<Bytes> keys;
      for (const auto& [key, value] : root_copy.scan_all()) {
        auto id = container_id_from_bytes(key.bytes());
        // A key that does not parse as a container id is kept and not treated as unknown. A key of
        // an unknown container type refuses the export, as capture_start does.
        if (id && id->container_type().is_unknown()) {
          return std::unexpected(SorvEncodeError(SorvEncodeError::Kind::UnknownContainer));
        }
        keys.insert(Bytes(key.bytes().begin(), key.bytes().end()));
      }
      // The state is already at the latest version and its lock is held, so the end state can be
      // compared with the root copy directly.
      auto end_state = run_export_step(block, [&] { return export_end_state(state, start, keys, root_copy); });
      if (!end_state) return std::unexpected(end_state.error());
      parts.state_section = std::move(*end_state);
      return parts;
    }
  }
  // The end checkout below calls frontiers_under_lock, which takes this same lock. What is still
  // needed from the op log, the history and the op count, has been read by now.
  oplog_guard.reset();
  const std::expected<void, SorvEncodeError> status = export_both_states(
      block, capture_start_after(checkout_without_emitting(start, false, false), block),
      [&] { return checkout_without_emitting(frontiers_under_lock(), false, false); }, start,
      op_count > kReplayLimit, parts);
  std::expected<void, SorvEncodeError> restored = restore_after_export(noted, !was_detached);
  // `start` refers into `opening`, which lives until the return, and both outcomes are looked at
  // only after the restoration has run. The export's error wins over the restoration's.
  if (!status) return std::unexpected(status.error());
  if (!restored) return std::unexpected(restored.error());
  return parts;
}

std::expected<void, SorvEncodeError> SorvDoc::export_state_only_snapshot(const Frontiers& target, Bytes& out) const {
  DocBlock& block = *block_;
  FastSnapshotParts parts;
  Frontiers start;
  {
    // The op log stays locked just for reading the history; the block ends before the checkouts,
    // and the start frontiers are moved out of it for them.
    auto oplog_guard = block.oplog.lock();
    OpLog& oplog = **oplog_guard;
    const std::optional<VersionVector> end_vv = oplog.dag().frontiers_to_vv(target);
    if (!end_vv) {
      return std::unexpected(SorvEncodeError::frontiers_not_found(
          "export_state_only_snapshot: unreachable frontiers " + target.debug_string()));
    }
    auto opening = export_start(oplog, target, *end_vv, "export_state_only_snapshot");
    if (!opening) return std::unexpected(opening.error());
    // The history ends at the target, not at the latest version, so later ops are left out.
    auto history = export_history(block, oplog, *opening, *end_vv, target);
    if (!history) return std::unexpected(history.error());
    parts.oplog_section = std::move(*history);
    start = std::move(opening->frontiers);
  }
  const Frontiers noted = state_frontiers();
  const bool was_detached = is_detached();
  // The end state is requested whatever the number of ops; the replay limit plays no part in this
  // mode. A start equal to the target still goes through both checkouts.
  std::expected<void, SorvEncodeError> status =
      export_both_states(block, capture_start_after(checkout_without_emitting(start, false, false), block),
                         [&] { return checkout_without_emitting(target, false, false); }, start, true, parts);
  // Writing needs no document state, so its error joins `status` and the restoration below runs
  // either way.
  if (status) status = write_fitting_snapshot_body(parts, out);
  std::expected<void, SorvEncodeError> restored = restore_after_export(noted, !was_detached);
  if (!status) return status;
  return restored;
}

// Picks the export by mode. The modes that name a version have it checked first; a plain snapshot
// takes the whole history and has nothing to check.
std::expected<Bytes, SorvEncodeError> SorvDoc::encode_snapshot_mode(const ExportMode& mode) const {
  const auto blob_with = [](const std::function<std::expected<void, SorvEncodeError>(Bytes&)>& write)
      -> std::expected<Bytes, SorvEncodeError> {
    std::optional<SorvEncodeError> status;
    auto blob = write_export_blob(static_cast<std::uint8_t>(EncodeMode::FastSnapshot), kBlobHeaderLen,
                                  [&](Bytes& out) -> std::expected<void, SorvError> {
                                    // The blob writer's callback can carry a SorvError but not a
                                    // SorvEncodeError, so the error is kept in `status` and
                                    // success is reported to the writer.
                                    if (auto written = write(out); !written) status = written.error();
                                    return {};
                                  });
    // Must be looked at before `blob`: after a failed write the blob writer may have returned a
    // finished but incomplete blob.
    if (status) return std::unexpected(*status);
    if (!blob) return std::unexpected(SorvEncodeError::from_error(blob.error()));
    return std::move(*blob);
  };
  const auto write_parts = [&](const FastSnapshotParts& parts) -> std::expected<Bytes, SorvEncodeError> {
    // Checked before a blob is started, since the writing step below has no check of its own.
    if (!fast_snapshot_parts_fit(parts)) {
      return std::unexpected(SorvEncodeError::internal_error("snapshot length overflow at " + source_position()));
    }
    return blob_with([&](Bytes& out) -> std::expected<void, SorvEncodeError> {
      // The sections are complete here, so the buffer can be sized once. A missing state section
      // is counted as one byte.
      out.reserve(out.size() + 12 + parts.oplog_section.len() + parts.shallow_root_section.len() +
                  (parts.state_section ? parts.state_section->len() : 1));
      write_fast_snapshot_body(parts, out);
      return {};
    });
  };
  if (std::holds_alternative<ExportMode::Snapshot>(mode.mode)) {
    auto parts = collect_fast_snapshot_parts();
    if (!parts) return std::unexpected(parts.error());
    return write_parts(*parts);
  }
  if (const auto* shallow = std::get_if<ExportMode::ShallowSnapshot>(&mode.mode)) {
    if (auto missing = check_export_frontiers(shallow->frontiers)) {
      return std::unexpected(SorvEncodeError::frontiers_not_found(*missing));
    }
    auto parts = export_shallow_snapshot_inner(shallow->frontiers);
    if (!parts) return std::unexpected(parts.error());
    return write_parts(*parts);
  }
  if (const auto* state_only = std::get_if<ExportMode::StateOnly>(&mode.mode)) {
    // No frontiers given means the latest version, read once here so that the check and the export
    // work on the same one.
    const Frontiers target = state_only->frontiers ? *state_only->frontiers : frontiers_under_lock();
    if (auto missing = check_export_frontiers(target)) {
      return std::unexpected(SorvEncodeError::frontiers_not_found(*missing));
    }
    return blob_with([&](Bytes& out) { return export_state_only_snapshot(target, out); });
  }
  // The other three modes have returned by now; any further alternative added to the variant would
  // make std::get throw here.
  const Frontiers& version = std::get<ExportMode::SnapshotAt>(mode.mode).version;
  if (auto missing = check_export_frontiers(version)) {
    return std::unexpected(SorvEncodeError::frontiers_not_found(*missing));
  }
  return blob_with([&](Bytes& out) { return encode_snapshot_at(version, out); });
}

}  // namespace velkor::docengine
