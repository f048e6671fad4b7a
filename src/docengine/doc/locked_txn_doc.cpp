#include "docengine/doc/locked_txn_doc.h"

#include <utility>

#include "docengine/doc/sorv_doc.h"
#include "docengine/oplog/change.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

std::uint64_t raw_content_len(const RawOpContent& content) {
  return std::visit(
      [](const auto& c) -> std::uint64_t {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, RawListOp>) {
          return std::visit(
              [](const auto& l) -> std::uint64_t {
                using L = std::decay_t<decltype(l)>;
                if constexpr (std::is_same_v<L, RawListInsert>) {
                  return l.values.size();
                } else if constexpr (std::is_same_v<L, RawTextInsert>) {
                  return l.unicode_len;
                } else if constexpr (std::is_same_v<L, InnerListOp::Delete>) {
                  return l.atom_len();
                } else {
                  return 1;
                }
              },
              c);
        } else {
          return 1;
        }
      },
      content);
}

LockedTxnDoc::LockedTxnDoc(Transaction& txn, const SorvDoc& doc)
    : txn_(txn), block_(*doc.block()), oplog_(block_.oplog.lock()), state_(block_.state.lock()) {}

std::expected<void, SorvError> LockedTxnDoc::apply(ContainerIdx idx, RawOpContent&& content, EventHint&& hint) {
  const std::uint64_t len = raw_content_len(content);
  if (len == 0) throw InternalFault("assertion failed: op.atom_len() > 0");
  Transaction& t = txn_;
  DocState& state = **state_;
  if (state.is_deleted(idx)) {
    const std::optional<ContainerID> id = t.arena_->idx_to_id(idx);
    if (!id) throw InternalFault("a container of a local op should be registered");
    return std::unexpected(SorvError::container_deleted(*id));
  }
  Op op = Op::from_local(std::move(content), idx, t.next_counter_, *t.arena_);
  if (auto applied = state.apply_local_op(IdFull{t.peer_, t.next_lamport_, t.next_counter_}, op); !applied) {
    return applied;
  }

  SorvDag& dag = (*oplog_)->dag();
  if (!t.first_change_of_peer_ && dag.vv().get(t.peer_) <= 0) t.first_change_of_peer_ = true;
  const Frontiers deps = t.local_ops_.empty() ? t.start_frontiers_ : Frontiers(ID{t.peer_, t.next_counter_ - 1});
  dag.apply_local_op(ID{t.peer_, t.next_counter_}, len, deps, t.next_lamport_);

  const Counter advance = atom_len_as_counter(len);
  t.next_counter_ += advance;
  t.next_lamport_ += static_cast<Lamport>(advance);
  block_.operation_count->fetch_add(static_cast<std::int64_t>(len), std::memory_order_relaxed);
  state.set_frontiers(Frontiers(ID{t.peer_, t.next_counter_ - 1}));
  t.add_hint(idx, std::move(hint));
  push_op_merging(t.local_ops_, std::move(op));
  return {};
}

}  // namespace velkor::docengine
