/*
 * Claims the document state for a local transaction and gathers the ids and timestamp its ops
 * build on. The in-transaction flag is raised first, and pre_txn runs before the frontiers and
 * counters are read. The peer's next counter comes from the op log, whereas the Lamport and
 * timestamp follow from the state's own frontiers, which may lag behind the log. In detached
 * editing that gap is checked, and a refusal lowers the flag again.
 */
#include "docengine/doc/transaction_start.h"

#include <algorithm>

#include "docengine/dag/op_log.h"
#include "docengine/state/doc_state.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

namespace {

// 1 + the greatest Lamport among the start frontier ids; 0 without any.
Lamport next_lamport_after(const SorvDag& dag, const Frontiers& frontiers) {
  Lamport next = 0;
  for (const ID& id : frontiers.ids()) {
    const DagNode node = dag.get_node(id);
    if (node == nullptr) throw InternalFault("internal error: entered unreachable code");
    if (id.counter < node->cnt) throw InternalFault("assertion failed: id.counter >= x.cnt");
    // Frontier ids with Lamports 4 and 9 give 10, so the new op sorts after both.
    next = std::max<Lamport>(next, static_cast<Lamport>(node->lamport_at(id.counter) + 1));
  }
  return next;
}

// The state's version must end at the peer's latest op for the peer's
// counters to stay one line.
std::expected<void, SorvError> check_same_peer_continues(const SorvDag& dag, const Frontiers& frontiers, PeerID peer,
                                                         Counter next_counter) {
  // Version ends are exclusive: an end of 5 makes the last op 4, and with a next counter of 8 the
  // start is refused. -1 means no op by the peer.
  std::int64_t last = -1;
  for (const ID& id : frontiers.ids()) {
    const auto vv = dag.vv_of_id(id);
    if (!vv.has_value()) return std::unexpected(SorvError::frontiers_not_found(id));
    if (const auto end = vv->get(peer)) last = std::max<std::int64_t>(last, static_cast<std::int64_t>(*end) - 1);
  }
  if (last + 1 != next_counter) {
    return std::unexpected(
        SorvError::concurrent_ops_with_same_peer_id(peer, static_cast<Counter>(last), next_counter));
  }
  return {};
}

}  // namespace

std::expected<TransactionStart, SorvError> open_transaction(OpLog& oplog, DocState& state, InternalString origin,
                                                            bool detached_editing) {
  if (state.is_in_txn()) return std::unexpected(SorvError(SorvError::Kind::DuplicatedTransactionError));
  state.set_in_txn(true);
  state.pre_txn(origin, TriggerKind::Local);

  TransactionStart start;
  start.peer = state.peer();
  start.origin = std::move(origin);
  start.start_frontiers = state.frontiers();
  start.arena = oplog.arena();
  const SorvDag& dag = oplog.dag();
  start.next_counter = dag.vv().get(start.peer);
  start.start_counter = start.next_counter;
  start.next_lamport = next_lamport_after(dag, start.start_frontiers);
  start.latest_timestamp = oplog.change_store().latest_timestamp_of(start.start_frontiers);

  // A peer without logged ops has no counters to fork.
  if (start.next_counter != 0 && detached_editing) {
    if (auto checked = check_same_peer_continues(dag, start.start_frontiers, start.peer, start.next_counter);
        !checked) {
      state.set_in_txn(false);
      return std::unexpected(checked.error());
    }
  }
  return start;
}

}  // namespace velkor::docengine
