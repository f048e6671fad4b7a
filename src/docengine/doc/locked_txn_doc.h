// A transaction's document held for a run of edits: the op log and the state
// locked once, the state readable for the edits' checks, each edit applied
// and recorded as `Transaction::apply_local_op` does. Lives only while its
// transaction's slot is held, on that thread.
#pragma once

#include <expected>
#include <memory>

#include "docengine/common/container_idx.h"
#include "docengine/common/sorv_error.h"
#include "docengine/doc/doc_block.h"
#include "docengine/doc/event_hint.h"
#include "docengine/oplog/op.h"

namespace velkor::docengine {

class SorvDoc;

class LockedTxnDoc {
 public:
  // Takes the op log and state locks, in that order.
  // REQUIRES: txn.belongs_to(doc.block()).
  LockedTxnDoc(Transaction& txn, const SorvDoc& doc);

  DocState& state() const { return **state_; }
  // Applies one edit of container `idx` now and records it in the
  // transaction. On an error nothing changed.
  std::expected<void, SorvError> apply(ContainerIdx idx, RawOpContent&& content, EventHint&& hint);

 private:
  Transaction& txn_;
  DocBlock& block_;
  SorvMutex<std::unique_ptr<OpLog>>::Guard oplog_;
  SorvMutex<std::unique_ptr<DocState>>::Guard state_;
};

// Atoms `content` takes: characters of a text insert, values of a list
// insert, the span of a delete, 1 for any other op.
std::uint64_t raw_content_len(const RawOpContent& content);

}  // namespace velkor::docengine
