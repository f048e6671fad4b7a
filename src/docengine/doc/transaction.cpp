/*
 * Opens a transaction on a document, passes its edits on to be applied under the document's locks,
 * and collects their event hints per container. Opening copies the starting frontiers, counters
 * and Lamports out of the locked op log and state; each edit then goes through LockedTxnDoc,
 * provided it targets the same document. Unless the transaction is already finished, destroying it
 * commits it, so moving one must leave the source finished.
 */
#include "docengine/doc/transaction.h"

#include <utility>

#include "docengine/doc/locked_txn_doc.h"
#include "docengine/doc/sorv_doc.h"
#include "docengine/doc/transaction_start.h"
#include "platform/base/internal_fault.h"
#include "platform/log/log.h"

namespace velkor::docengine {

namespace {

constexpr std::string_view kReadonlyDetachedText =
    "SorvDoc is in readonly detached mode. To make it writable in detached mode, call "
    "`set_detached_editing(true)`.";

}  // namespace

std::expected<Transaction, SorvError> Transaction::open(const SorvDoc& doc, std::string_view origin) {
  DocBlock& block = *doc.block();
  if (!block.can_edit()) return std::unexpected(SorvError::transaction_error(std::string(kReadonlyDetachedText)));
  // Op log before state, both held until return, so the values copied below belong to the state
  // that just entered the transaction.
  auto oplog = block.oplog.lock();
  auto state = block.state.lock();
  std::expected<TransactionStart, SorvError> start;
  // A fault is caught before the locks go, so that none is left poisoned,
  // and the state leaves the transaction it was entering.
  try {
    start = open_transaction(**oplog, **state, InternalString(origin),
                             block.config.detached_editing->load(std::memory_order_acquire));
    if (start) block.probe_fault(FaultSeam::TransactionStart);
  } catch (const InternalFault& fault) {
    (*state)->set_in_txn(false);
    return std::unexpected(SorvError::transaction_error(fault.what()));
  }
  if (!start) return std::unexpected(start.error());
  // Created only after the start succeeded, since destroying an unfinished transaction commits it;
  // the error returns above have none to destroy.
  Transaction txn;
  txn.start_frontiers_ = std::move(start->start_frontiers);
  txn.doc_ = doc.block();
  txn.arena_ = std::move(start->arena);
  txn.peer_ = start->peer;
  txn.latest_timestamp_ = start->latest_timestamp;
  txn.start_counter_ = start->start_counter;
  txn.next_counter_ = start->next_counter;
  txn.start_lamport_ = start->next_lamport;
  txn.next_lamport_ = start->next_lamport;
  return txn;
}

// Marking the source finished keeps its destructor from committing the same edits again. The
// cached hint list, typing run and text state are not carried over: they start empty here, and the
// next add_hint looks its list up afresh.
Transaction::Transaction(Transaction&& other) noexcept
    : origin_(std::move(other.origin_)),
      local_ops_(std::move(other.local_ops_)),
      timestamp_(other.timestamp_),
      start_frontiers_(std::move(other.start_frontiers_)),
      doc_(std::move(other.doc_)),
      event_hints_(std::move(other.event_hints_)),
      arena_(std::move(other.arena_)),
      peer_(other.peer_),
      message_(std::move(other.message_)),
      latest_timestamp_(other.latest_timestamp_),
      start_counter_(other.start_counter_),
      next_counter_(other.next_counter_),
      start_lamport_(other.start_lamport_),
      next_lamport_(other.next_lamport_),
      finished_(std::exchange(other.finished_, true)),
      first_change_of_peer_(other.first_change_of_peer_) {}

Transaction::~Transaction() {
  if (finished_) return;
  // A destructor cannot report: a commit that fails here loses the change,
  // which is logged rather than taking the host down.
  try {
    const auto committed = commit_transaction(*this);
    if (!committed) {
      platform::log::error(kDocLogTarget, "Failed to commit a dropped transaction",
                           {platform::log::field("err", committed.error().display())});
    }
  } catch (const std::exception& fault) {
    platform::log::error(kDocLogTarget, "Failed to commit a dropped transaction",
                         {platform::log::field("err", fault.what())});
  }
}

// Two pointers share an owner when neither orders before the other, which still holds good for
// doc_ after its document is gone.
bool Transaction::belongs_to(const std::shared_ptr<DocBlock>& block) const {
  // Ownership comparison: no reference count is touched.
  return !doc_.owner_before(block) && !block.owner_before(doc_);
}

std::expected<void, SorvError> Transaction::apply_local_op(ContainerIdx idx, RawOpContent&& content,
                                                           EventHint&& hint, const SorvDoc& doc) {
  DocBlock& block = *doc.block();
  if (!belongs_to(doc.block())) {
    // With its own document gone, the transaction reports the peer it recorded at the start. The
    // two state locks are taken one after the other, never together.
    const std::shared_ptr<DocBlock> mine = doc_.lock();
    const PeerID expected = mine != nullptr ? (*mine->state.lock())->peer() : peer_;
    return std::unexpected(SorvError::unmatched_context(expected, (*block.state.lock())->peer()));
  }
  // Measured before the content is moved into the callback. An empty op is a caller's fault and is
  // thrown before anything is applied.
  const std::uint64_t len = raw_content_len(content);
  if (len == 0) throw InternalFault("assertion failed: op.atom_len() > 0");

  return LockedTxnDoc::run(*this, block, [&](LockedTxnDoc& locked) {
    return locked.apply(idx, std::move(content), std::move(hint));
  });
}

void Transaction::add_hint(ContainerIdx idx, EventHint&& hint) {
  if (last_hints_ == nullptr || last_hint_idx_ != idx) {
    // Creates an empty list on the container's first edit. The pointer stays valid when other
    // containers are added, because the map's nodes do not move.
    last_hints_ = &event_hints_[idx];
    last_hint_idx_ = idx;
  }
  std::vector<EventHint>& hints = *last_hints_;
  // Only the newest hint of the container is tried for merging, so the hints keep the order of the
  // edits.
  if (!hints.empty() && hints.back().can_merge(hint)) {
    hints.back().merge_right(hint);
  } else {
    hints.push_back(std::move(hint));
  }
}

void Transaction::set_commit_options(const CommitOptions& options) {
  // All three values are replaced together: an option left unset clears what an earlier call
  // stored.
  origin_ = options.origin.value_or(InternalString());
  message_ = options.message;
  timestamp_ = options.timestamp;
}

}  // namespace velkor::docengine
