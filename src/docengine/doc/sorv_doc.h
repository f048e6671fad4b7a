// A document: the handle through which a CRDT document is created, edited
// through container handlers and committed. Copies share one document; the
// last counted handle to go commits pending edits. Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docengine/change_store/persistent_version_vector.h"
#include "docengine/common/container_id.h"
#include "docengine/common/container_idx.h"
#include "docengine/common/ids.h"
#include "docengine/common/sorv_error.h"
#include "docengine/common/encode_error.h"
#include "docengine/doc/doc_block.h"
#include "docengine/doc/export_mode.h"
#include "docengine/version/frontiers.h"
#include "docengine/version/version_vector.h"

namespace velkor::docengine {

class TextHandler;
class CounterHandler;
class MapHandler;
class ListHandler;
struct BasicHandler;
struct ParsedBlobHeader;
struct FastSnapshotParts;

// What a blob holds, read without importing it.
enum class BlobMode : std::uint8_t { Snapshot = 0, ShallowSnapshot = 2, Updates = 4 };
struct BlobMetadata {
  VersionVector start_vv;
  VersionVector end_vv;
  Frontiers start_frontiers;
  std::int64_t first_timestamp = 0;
  std::int64_t last_timestamp = 0;
  std::uint32_t change_count = 0;
  BlobMode mode = BlobMode::Snapshot;
};

class SorvDoc {
 public:
  // A new empty document under a random first peer id.
  explicit SorvDoc(DocServices services = {});
  SorvDoc(const SorvDoc& other);
  SorvDoc(SorvDoc&& other) noexcept;
  SorvDoc& operator=(const SorvDoc& other);
  SorvDoc& operator=(SorvDoc&& other) noexcept;
  // The last counted handle commits the transaction in the slot first.
  ~SorvDoc();

  // --- accessors (each takes only the lock it names) ------------------------
  bool can_edit() const { return block_->can_edit(); }
  Frontiers frontiers_under_lock() const;
  Frontiers state_frontiers() const;
  VersionVector oplog_vv() const;
  // The version below which history was dropped; empty for a whole history.
  PersistentVersionVector shallow_root_version() const;
  bool container_state_loaded(ContainerIdx idx) const;
  void set_detached_editing(bool enabled) const;
  // Set by checkout and the snapshot paths that move the state off the op
  // log's latest version.
  void set_detached(bool detached) const { block_->detached.store(detached, std::memory_order_release); }
  bool is_detached() const { return block_->detached.load(std::memory_order_acquire); }
  const Configure& config() const { return block_->config; }
  PeerID peer_id() const { return block_->peer->load(std::memory_order_acquire); }
  std::int64_t operation_count() const { return block_->operation_count->load(std::memory_order_relaxed); }
  bool is_auto_commit() const { return block_->auto_commit.load(std::memory_order_acquire); }
  bool same_doc(const SorvDoc& other) const { return block_ == other.block_; }

  // Runs `f` on the op log under its lock.
  template <typename F>
  decltype(auto) with_oplog(F&& f) const {
    auto oplog = block_->oplog.lock();
    return std::forward<F>(f)(static_cast<const OpLog&>(**oplog));
  }
  // Runs `f` on the state under its lock.
  template <typename F>
  decltype(auto) with_state(F&& f) const {
    auto state = block_->state.lock();
    return std::forward<F>(f)(**state);
  }

  // --- containers -------------------------------------------------------------
  // Plain roots always exist; other ids when the state holds them.
  bool has_container(const ContainerID& id) const;
  std::optional<TextHandler> get_text(std::string_view name) const;
  // REQUIRES: the container exists (else InternalFault).
  CounterHandler get_counter(std::string_view name) const;
  // The root map of that name (roots always exist).
  MapHandler get_map(std::string_view name) const;
  // The root list, or movable list, of that name (roots always exist).
  ListHandler get_list(std::string_view name) const;
  BasicHandler get_movable_list(std::string_view name) const;
  // Root name -> value, nested containers as their values.
  SorvValue get_deep_value() const;

  // --- transactions -------------------------------------------------------------
  // Switches auto-commit on and fills an empty slot when the document can
  // edit; a transaction that cannot open leaves the slot empty and says why.
  std::expected<void, SorvError> start_auto_commit() const;
  // With auto-commit on, an editable document and an empty slot, opens the
  // next transaction with `options`; otherwise drops them. When it cannot
  // open, the slot stays empty and the next edit reports why.
  void renew_txn_if_auto_commit(std::optional<CommitOptions> options) const;
  // Runs `edit` on the transaction in the slot, starting auto-commit when
  // the slot is empty; AutoCommitNotStarted on a read-only detached document.
  // `edit`: Transaction& -> std::expected<void, SorvError>.
  template <typename Edit>
  std::expected<void, SorvError> with_txn(Edit&& edit) const;

  struct CommitOutcome {
    std::optional<CommitOptions> options;  // carried to the next transaction
    std::optional<TxnGuard> slot;          // still locked when not renewed
  };
  // Commits the slot's transaction with `options`; without auto-commit it
  // only locks the slot. `keep_options` returns what an empty transaction
  // carries over.
  CommitOutcome commit_internal(CommitOptions options, bool keep_options) const;
  // Commits pending edits; the next transaction opens at once. Subscribers
  // hear of the commit before it returns.
  void commit() const;
  // A new random peer id (never the placeholder peer); an open transaction
  // is committed under the old one first.
  void renew_peer_id() const;

  // --- exchange ---------------------------------------------------------------------
  // Commits pending edits, then writes the blob `mode` asks for.
  std::expected<Bytes, SorvEncodeError> export_blob(const ExportMode& mode) const;
  // Commits pending edits, then merges the blob's changes: those whose
  // history is here are applied, the others parked. A failure leaves the
  // document as it was.
  std::expected<ImportOutcome, SorvError> import(ByteView blob) const;
  // The versions, timestamps and change count of a blob; no document of the
  // caller is touched.
  static std::expected<BlobMetadata, SorvError> decode_import_blob_meta(ByteView blob, bool check_checksum);

  // --- checkout (checkout.cpp) -------------------------------------------------------
  // Moves the state to `target` without touching the op log; the document is
  // detached while the state is not at the latest version. REQUIRES: the
  // caller holds the transaction slot (else TransactionError). Records the
  // diff as pending events and emits nothing.
  std::expected<void, SorvError> checkout_state(const Frontiers& target, bool to_shrink_frontiers,
                                                const InternalString& origin, TriggerKind trigger) const;
  // checkout_state with the origin "checkout" and the Checkout trigger, in a log record.
  std::expected<void, SorvError> checkout_without_emitting(const Frontiers& target, bool to_shrink_frontiers,
                                                           bool to_commit_then_renew) const;
  // Back to the op log's latest version; emits the recorded events, renews
  // the peer under detached editing, and attaches the document.
  std::expected<void, SorvError> checkout_to_latest(const InternalString& origin, TriggerKind trigger) const;

  // --- subscribers ----------------------------------------------------------------
  DocSubscribers<PeerID>::Registration subscribe_first_commit(std::function<bool(const PeerID&)> callback) const;
  DocSubscribers<PreCommitPayload>::Registration subscribe_pre_commit(
      std::function<bool(const PreCommitPayload&)> callback) const;
  DocSubscribers<ID>::Registration subscribe_peer_change(std::function<bool(const ID&)> callback) const;
  // After each local commit that added ops: its ops as an updates blob. A
  // callback returning false is removed.
  DocSubscribers<Bytes>::Registration subscribe_local_update(std::function<bool(const Bytes&)> callback) const;

  // --- events ------------------------------------------------------------------------
  // Every event of the document, or those of a container and its
  // descendants. While anyone subscribes the state records events.
  Observer::Registration subscribe_root(DiffCallback callback) const;
  Observer::Registration subscribe(const ContainerID& container, DiffCallback callback) const;
  void unsubscribe(const Observer::Registration& registration) const;
  // Takes the recorded events and delivers them, holding no document lock.
  void emit_events() const;

  // A handle on the block (the value resolver of the state).
  static SorvDoc from_block(std::shared_ptr<DocBlock> block) { return SorvDoc(std::move(block)); }
  const std::shared_ptr<DocBlock>& block() const { return block_; }

 private:
  explicit SorvDoc(std::shared_ptr<DocBlock> block);
  void release();
  // Opens a transaction into the empty `slot`, with `options` when given.
  // Never throws while the slot is held: a failed start leaves it empty.
  std::expected<void, SorvError> open_into(TxnGuard& slot, const std::optional<CommitOptions>& options) const;
  std::expected<ImportOutcome, SorvError> import_with(const ParsedBlobHeader& header) const;
  // The changes an import merges, taken under the op log's lock. REQUIRES:
  // sorted by Lamport.
  using ChangeSource = std::function<std::expected<std::vector<Change>, SorvError>(OpLog&)>;
  // Merges the changes: those whose history is here apply, the others park;
  // the state follows. A failure leaves the document as it was.
  std::expected<ImportOutcome, SorvError> merge_changes(const ChangeSource& source) const;
  // --- snapshots (snapshot_import.cpp, snapshot_export.cpp) -------------------
  // A FastSnapshot blob goes to decode_snapshot while the document is
  // attached, its version and state are empty and its arena holds at most
  // what parked changes brought (they are no part of its version).
  bool takes_snapshot(const ParsedBlobHeader& header) const;
  // Loads the snapshot, then merges the changes parked before it.
  std::expected<ImportOutcome, SorvError> decode_snapshot(const ParsedBlobHeader& header,
                                                          const InternalString& origin) const;
  std::expected<void, SorvError> apply_snapshot_to_doc(const FastSnapshotParts& parts,
                                                       const InternalString& origin) const;
  std::expected<void, SorvError> replay_after_snapshot(const ArenaCheckpoint& checkpoint,
                                                       const InternalString& origin) const;
  std::expected<Bytes, SorvEncodeError> encode_snapshot_mode(const ExportMode& mode) const;
  std::expected<FastSnapshotParts, SorvEncodeError> collect_fast_snapshot_parts() const;
  std::expected<void, SorvEncodeError> encode_snapshot_at(const Frontiers& version, Bytes& out) const;
  std::expected<FastSnapshotParts, SorvEncodeError> export_shallow_snapshot_inner(const Frontiers& requested) const;
  std::expected<void, SorvEncodeError> export_state_only_snapshot(const Frontiers& target, Bytes& out) const;
  // The frontiers' text when they are not in the history (or before the
  // shallow root).
  std::optional<std::string> check_export_frontiers(const Frontiers& frontiers) const;
  std::expected<void, SorvEncodeError> restore_after_export(const Frontiers& frontiers, bool reattach) const;
  // The hook after every commit: recorded events to the observer, then the
  // committed ops (when any) to the local-update subscribers.
  void after_commit_emit(const IdSpan& span) const;

  std::shared_ptr<DocBlock> block_;
};

template <typename Edit>
std::expected<void, SorvError> SorvDoc::with_txn(Edit&& edit) const {
  using Outcome = std::optional<std::expected<void, SorvError>>;  // none: the slot is empty
  for (;;) {
    Outcome done = block_->txn.with([&](std::optional<Transaction>& slot) -> Outcome {
      if (slot.has_value()) return std::forward<Edit>(edit)(*slot);
      if (!can_edit()) return std::unexpected(SorvError(SorvError::Kind::AutoCommitNotStarted));
      return std::nullopt;
    });
    if (done) return std::move(*done);
    if (auto started = start_auto_commit(); !started) return std::unexpected(started.error());
  }
}

}  // namespace velkor::docengine
