// Committing: the transaction in the slot becomes a stored change, around
// which the first-commit and pre-commit subscribers hear of it; releasing
// the last handle and renewing the peer id commit first.
#include <string>

#include "docengine/doc/commit_event_diffs.h"
#include "docengine/doc/commit_timestamp.h"
#include "docengine/doc/export_blob.h"
#include "docengine/doc/peer_id_draw.h"
#include "docengine/doc/sorv_doc.h"
#include "docengine/doc/source_position.h"
#include "docengine/oplog/change_meta.h"
#include "platform/base/internal_fault.h"
#include "platform/log/log.h"

namespace velkor::docengine {

namespace {

void trace_span(std::string_view name, platform::log::Level level) {
  if (platform::log::enabled()) platform::log::emit(level, kDocLogTarget, std::string(name));
}

}  // namespace

// Stores the transaction's ops as one change. The result holds options only for an empty
// transaction, whose settings the caller may pass on to the next one; a finished transaction, a
// document that is gone and a successful commit all give nullopt.
std::expected<std::optional<CommitOptions>, SorvError> commit_transaction(Transaction& txn) {
  trace_span("_commit", platform::log::Level::Debug);
  if (txn.finished_) return std::nullopt;
  const std::shared_ptr<DocBlock> block = txn.doc_.lock();
  // Marked before the steps that can return early or fail, so a second call with the same
  // transaction stops at the test above.
  txn.finished_ = true;
  if (block == nullptr) return std::nullopt;

  // With no ops there is no change to store and no subscriber to tell; the state just leaves its
  // transaction, and timestamp, origin and message are handed back.
  if (txn.local_ops_.empty()) {
    (*block->state.lock())->set_in_txn(false);
    CommitOptions carried;
    carried.timestamp = txn.timestamp_;
    if (!txn.origin_.empty()) carried.origin = txn.origin_;
    carried.message = txn.message_;
    carried.renew_after_commit = true;
    return carried;
  }

  Change change;
  change.id = ID{txn.peer_, txn.start_counter_};
  change.lamport = txn.start_lamport_;
  change.deps = std::move(txn.start_frontiers_);
  change.ops = std::move(txn.local_ops_);
  {
    auto oplog = block->oplog.lock();
    change.timestamp =
        commit_timestamp(txn.timestamp_, block->config.record_timestamps->load(std::memory_order_acquire),
                         *block->clock, txn.latest_timestamp_);
  }
  change.commit_msg = std::exchange(txn.message_, nullptr);
  // Taken before the change is moved into the op log's uncommitted slot, where it waits while the
  // subscribers run.
  ChangeMeta meta = ChangeMeta::from_change(change);
  (*block->oplog.lock())->uncommitted_change() = std::move(change);

  auto modifier = std::make_shared<ChangeModifier>();
  // The op-log and state locks are not held by this function during the call, but commit_internal
  // still holds the transaction slot, so a subscriber must not wait for that slot.
  notify_all(block->pre_commit_subscribers, PreCommitPayload{std::move(meta), std::string(txn.origin_.as_str()), modifier});

  // Both guards now stay until the function returns, so others see the stored change and the
  // state's new frontiers together. Op log first, then state, as in checkout_state.
  auto oplog = block->oplog.lock();
  auto state = block->state.lock();
  std::optional<Change> parked = std::exchange((*oplog)->uncommitted_change(), std::nullopt);
  if (!parked.has_value()) {
    (*state)->set_in_txn(false);
    return std::unexpected(
        SorvError::unknown("missing uncommitted change while committing transaction at " + source_position()));
  }
  // Only fields a subscriber set replace the change's own; if several set the same field, the last
  // one wins.
  const ChangeModifier::Changes changes = modifier->changes();
  if (changes.message != nullptr) parked->commit_msg = changes.message;
  if (changes.timestamp.has_value()) parked->timestamp = *changes.timestamp;

  // ctr_end() is exclusive: a change starting at counter 7 with three atoms ends at 10, and its
  // last ID has counter 9. That single ID becomes the state's new frontiers.
  const ID last{parked->id.peer, parked->ctr_end() - 1};
  std::vector<ContainerDiffEntry> events;
  // The events are built from the parked change, so this has to precede the insertion, which moves
  // the change away.
  if ((*state)->is_recording()) {
    events = build_commit_event_diffs(txn.event_hints_, *parked, *block->arena);
  }
  (*oplog)->insert_new_change(std::move(*parked), true);
  (*state)->set_in_txn(false);
  (*state)->set_frontiers(Frontiers(last));
  if ((*state)->is_recording()) {
    (*state)->record_diff(PendingDiffBatch{txn.origin_, TriggerKind::Local, std::move(events), Frontiers(last)});
  }
  return std::nullopt;
}

// Commits whatever the slot holds. With renew_after_commit the slot is refilled and the outcome
// carries no guard; otherwise the outcome holds the locked slot, which under auto-commit is empty,
// so the caller can work before another transaction opens. Without auto-commit nothing is
// committed and the slot is returned locked.
SorvDoc::CommitOutcome SorvDoc::commit_internal(CommitOptions options, bool keep_options) const {
  trace_span("commit_internal", platform::log::Level::Info);
  DocBlock& block = *block_;
  if (!is_auto_commit()) return CommitOutcome{std::nullopt, block.txn.lock()};
  for (;;) {
    TxnGuard slot = block.txn.lock();
    if (!slot->has_value()) return CommitOutcome{std::nullopt, std::move(slot)};
    // The flag is cleared while the slot is still locked, so the peer is announced once for this
    // transaction. The lock is then dropped for the subscribers, and the loop starts over because
    // they may have changed the slot.
    if ((*slot)->first_change_of_peer_) {
      (*slot)->first_change_of_peer_ = false;
      { TxnGuard released = std::move(slot); }
      const PeerID peer = (*block.state.lock())->peer();
      notify_all(block.first_commit_subscribers, peer);
      continue;
    }
    std::optional<CommitOptions> carried;
    IdSpan committed_span;
    {
      Transaction txn = std::move(**slot);
      // Read before the commit, which moves the ops out of the transaction.
      committed_span = txn.id_span();
      slot->reset();
      // Options given by the caller override what the transaction had gathered itself.
      if (options.origin.has_value()) txn.origin_ = *options.origin;
      if (options.timestamp.has_value()) txn.timestamp_ = options.timestamp;
      if (options.message != nullptr) txn.message_ = options.message;
      auto committed = commit_transaction(txn);
      if (!committed) throw InternalFault("commit failed: " + committed.error().display());
      carried = std::move(*committed);
    }
    // An origin passed for this commit is not carried to the next transaction, whereas timestamp
    // and message are, if keep_options allows it.
    if (options.origin.has_value() && carried.has_value()) carried->origin.reset();
    if (!keep_options) carried.reset();
    // A start that fails leaves the slot empty; the next edit reports why.
    if (options.renew_after_commit && can_edit()) (void)open_into(slot, carried);
    // Subscribers run with no document lock held: they may edit and commit.
    { TxnGuard released = std::move(slot); }
    after_commit_emit(committed_span);
    if (options.renew_after_commit) return CommitOutcome{std::move(carried), std::nullopt};
    {
      // The lock was given up for the subscribers, so the slot has to be found empty again under a
      // fresh lock before it is handed to the caller.
      TxnGuard again = block.txn.lock();
      if (!again->has_value()) return CommitOutcome{std::move(carried), std::move(again)};
    }
    // A subscriber opened a transaction meanwhile: it is committed too.
  }
}

void SorvDoc::after_commit_emit(const IdSpan& span) const {
  emit_events();
  // An empty transaction has an empty span and exports nothing; without subscribers the encoding
  // work is skipped as well.
  if (span.counter.start >= span.counter.end || block_->local_update_subscribers.is_empty()) return;
  Bytes blob;
  {
    auto oplog = block_->oplog.lock();
    // The blob is written under the op-log lock, but that guard's scope closes before the
    // subscribers are notified.
    auto written = write_export_blob(static_cast<std::uint8_t>(EncodeMode::FastUpdates), kBlobHeaderLen,
                                     [&](Bytes& out) {
                                       write_updates_in_range_body((*oplog)->change_store(), {span}, out);
                                       return std::expected<void, SorvError>();
                                     });
    if (!written) throw InternalFault("the committed span should export: " + written.error().display());
    blob = std::move(*written);
  }
  notify_all(block_->local_update_subscribers, blob);
}

void SorvDoc::release() {
  if (block_ == nullptr) return;
  // Only the handle that brings the count to zero commits. Its block_ stays set until the end,
  // because the transaction reaches the document through a weak reference that must still lock.
  if (block_->handles.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // A destructor cannot report: a failure loses the pending edits and is
    // logged rather than taking the host down.
    try {
      CommitOptions final_commit;
      // No new transaction may be opened in a document that is going away.
      final_commit.renew_after_commit = false;
      CommitOutcome outcome = commit_internal(std::move(final_commit), true);
      if (!outcome.slot.has_value()) throw InternalFault("the final commit should leave the slot locked");
    } catch (const std::exception& fault) {
      platform::log::error(kDocLogTarget, "Failed to commit a released document",
                           {platform::log::field("err", fault.what())});
    }
  }
  block_.reset();
}

void SorvDoc::renew_peer_id() const {
  DocBlock& block = *block_;
  const PeerID peer = draw_peer_id(block.random);
  const Counter next = (*block.oplog.lock())->dag().vv().get(peer);
  const ID announced{peer, next};
  if (is_auto_commit()) {
    auto state = block.state.lock();
    block.peer->store(peer, std::memory_order_release);
    // The pending transaction keeps the peer it was opened with, so its ops are stored under the
    // old ID although the new one is already published; the transaction opened afterwards can take
    // the new ID.
    if ((*state)->is_in_txn()) {
      { auto released = std::move(state); }
      CommitOptions options;
      options.renew_after_commit = false;
      CommitOutcome outcome = commit_internal(std::move(options), true);
      // Drops the slot's lock, held by the outcome, before a new transaction is opened with the
      // options an empty one left behind.
      outcome.slot.reset();
      renew_txn_if_auto_commit(std::move(outcome.options));
      notify_all(block.peer_change_subscribers, announced);
    } else {
      notify_all(block.peer_change_subscribers, announced);
    }
    return;
  }
  auto state = block.state.lock();
  // Without auto-commit an open transaction belongs to the caller and is not committed on its
  // behalf; the throw comes before the new ID is stored.
  if ((*state)->is_in_txn()) throw InternalFault("Transaction error (Cannot change peer id during transaction)");
  block.peer->store(peer, std::memory_order_release);
  { auto released = std::move(state); }
  notify_all(block.peer_change_subscribers, announced);
}

}  // namespace velkor::docengine
