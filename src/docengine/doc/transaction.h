// A local transaction: reserves its peer's next counters and Lamports,
// applies each edit to the document state at once and records it as an op
// with an event hint; its commit turns the ops into one change. Not
// thread-safe by itself: the document's transaction slot serialises it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "docengine/common/container_idx.h"
#include "docengine/common/ids.h"
#include "docengine/common/internal_string.h"
#include "docengine/common/sorv_error.h"
#include "docengine/doc/commit_options.h"
#include "docengine/doc/event_hint.h"
#include "docengine/oplog/op.h"
#include "docengine/version/frontiers.h"

namespace velkor::docengine {

struct DocBlock;
class SorvDoc;
class SharedArena;
class RichtextState;

class Transaction {
 public:
  // Refused on a read-only detached document, while another transaction is
  // open on its state, and when detached editing would fork the peer's
  // counters. `origin` names the event batch the edits open.
  static std::expected<Transaction, SorvError> open(const SorvDoc& doc, std::string_view origin);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // An unfinished transaction is committed.
  ~Transaction();

  // Applies one edit of container `idx` of `doc` now and records it. On an
  // error nothing changed.
  std::expected<void, SorvError> apply_local_op(ContainerIdx idx, RawOpContent&& content, EventHint&& hint,
                                                const SorvDoc& doc);
  // Origin (empty when none), message and timestamp of the coming commit.
  void set_commit_options(const CommitOptions& options);

  PeerID peer() const { return peer_; }
  IdSpan id_span() const { return IdSpan{peer_, CounterSpan{start_counter_, next_counter_}}; }
  Counter next_counter() const { return next_counter_; }
  Lamport next_lamport() const { return next_lamport_; }
  const Frontiers& start_frontiers() const { return start_frontiers_; }
  const std::vector<Op>& local_ops() const { return local_ops_; }
  const std::unordered_map<ContainerIdx, std::vector<EventHint>>& event_hints() const { return event_hints_; }
  const InternalString& origin() const { return origin_; }
  const std::shared_ptr<const std::string>& message() const { return message_; }
  std::optional<std::int64_t> timestamp() const { return timestamp_; }
  bool is_finished() const { return finished_; }
  bool first_change_of_peer() const { return first_change_of_peer_; }
  bool belongs_to(const std::shared_ptr<DocBlock>& block) const;

 private:
  Transaction() = default;
  void add_hint(ContainerIdx idx, EventHint&& hint);

  // The commit (commit.cpp) takes the transaction apart.
  friend std::expected<std::optional<CommitOptions>, SorvError> commit_transaction(Transaction& txn);
  friend class SorvDoc;
  friend class LockedTxnDoc;

  InternalString origin_;
  std::vector<Op> local_ops_;
  std::optional<std::int64_t> timestamp_;
  Frontiers start_frontiers_;
  std::weak_ptr<DocBlock> doc_;
  std::unordered_map<ContainerIdx, std::vector<EventHint>> event_hints_;
  // The hint list of the container edited last: runs of edits to one
  // container skip the table lookup (map nodes never move).
  ContainerIdx last_hint_idx_;
  std::vector<EventHint>* last_hints_ = nullptr;
  // Set while the last edit typed text into this text container or deleted
  // from it: local_ops_.back() and last_hints_->back() are that edit's op and
  // hint, which the next keystroke of the run extends in place.
  std::optional<ContainerIdx> typing_run_;
  // The text state the locked edits found last, and its container. Only an
  // import replaces a container's state object, and none does while a
  // transaction is open on the document state.
  std::optional<ContainerIdx> locked_text_idx_;
  RichtextState* locked_text_ = nullptr;
  std::shared_ptr<SharedArena> arena_;
  PeerID peer_ = 0;
  std::shared_ptr<const std::string> message_;
  std::int64_t latest_timestamp_ = 0;
  Counter start_counter_ = 0;
  Counter next_counter_ = 0;
  Lamport start_lamport_ = 0;
  Lamport next_lamport_ = 0;
  bool finished_ = false;
  bool first_change_of_peer_ = false;
};

// Commits `txn` into its document: none stored for an empty transaction,
// whose origin, message and timestamp come back for the next one. Does
// nothing for a finished transaction or one whose document is gone.
std::expected<std::optional<CommitOptions>, SorvError> commit_transaction(Transaction& txn);

}  // namespace velkor::docengine
