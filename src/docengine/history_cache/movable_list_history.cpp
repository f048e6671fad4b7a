/*
 * Answers where a movable-list element stood and what it held at a version, from two ordered sets:
 * one of moves, one of value assignments. Ops enter through index_list_edit, elements of a state
 * without history through add_state_element. A lookup walks one element's records backwards from a
 * Lamport bound and takes the first that the version includes. When there is none, position_at and
 * value_at fall back on the insert op, which the element's own (peer, Lamport) names. Values of
 * indexed Set ops stay in the op log and are read through the record's counter.
 */
#include "docengine/history_cache/movable_list_history.h"

#include <limits>

#include "docengine/arena/shared_arena.h"
#include "docengine/dag/op_log.h"
#include "docengine/oplog/op.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {
namespace {

// The upper search key carries this peer so that records at a Lamport equal to the bound, from any
// smaller peer, sort before it; that makes the bound inclusive.
constexpr PeerID kPeerAfterAll = std::numeric_limits<PeerID>::max();

const InnerListOp& list_op_of(const Op& op) {
  const InnerListOp* list = op.content.list();
  if (list == nullptr) throw InternalFault("a movable list holds an op that is no list op");
  return *list;
}

// The element's records with an op Lamport at or below `bound`, newest
// first; the first `accept`ed one.
template <typename Record, typename Accept>
const Record* newest_in_range(const std::set<Record>& records, IdLp element, Lamport bound, Accept accept) {
  Record lower{};
  lower.element = element;
  // Only set records have a source. Counters sort ahead of held values, so the smallest counter
  // keeps this key at or before every record of the element.
  if constexpr (requires { lower.source; }) lower.source = std::numeric_limits<Counter>::min();
  Record upper{};
  upper.element = element;
  upper.op.peer = kPeerAfterAll;
  upper.op.lamport = bound;
  const auto first = records.lower_bound(lower);
  // This is the first record past the range, so the walk steps back before it reads. With op
  // Lamports 4, 9 and 12 and a bound of 9, it starts at 12 and tests 9, then 4.
  auto it = records.lower_bound(upper);
  while (it != first) {
    --it;
    if (accept(*it)) return &*it;
  }
  return nullptr;
}

}  // namespace

// An element is identified by its insert's Lamport time, so that is first turned into a counter
// id, then into the stored op covering it.
std::optional<ElementInsert> find_element_insert(const OpLog& oplog, IdLp element) {
  const std::optional<ID> id = oplog.change_store().idlp_to_id(element);
  if (!id) return std::nullopt;
  const std::optional<StoredOperationRef> stored = oplog.change_store().get_operation_by_id(*id);
  if (!stored) return std::nullopt;
  const Op& op = stored->op();
  const InnerListOp* list = op.content.list();
  const InnerListOp::Insert* insert = list == nullptr ? nullptr : list->get<InnerListOp::Insert>();
  if (insert == nullptr || insert->slice.is_placeholder()) return std::nullopt;
  // One insert op can cover a run of elements. If the op starts at counter 10 with slice [40, 45),
  // the element at counter 12 has arena index 40 + 2 = 42.
  const std::uint64_t index = insert->slice.start + static_cast<std::uint64_t>(id->counter - op.counter);
  if (index >= insert->slice.end) return std::nullopt;
  std::optional<SorvValue> value = oplog.arena()->get_value(index);
  if (!value) throw InternalFault("the inserted value of element " + element.to_string() + " is not in the arena");
  return ElementInsert{*id, op.container, std::move(*value)};
}

void MovableListHistory::index_list_edit(const Op& op, PeerID peer, Lamport lamport) {
  const InnerListOp& list = list_op_of(op);
  if (const auto* move = list.get<InnerListOp::Move>()) {
    // The peer and Lamport come from the caller and must be those of this very op, because they
    // decide both the sort order and which move wins.
    moves_.insert(ListMoveRecord{move->elem_id, IdFull{peer, lamport, op.counter}});
  } else if (const auto* set = list.get<InnerListOp::Set>()) {
    sets_.insert(ListSetRecord{set->elem_id, IdLp{peer, lamport}, op.counter});
  }
}

void MovableListHistory::add_state_element(IdLp element, IdFull placed_by, IdLp assigned_by, SorvValue value) {
  // This record holds its value, so it counts as visible at every version, whereas the move record
  // below is still tested against the version by its counter.
  sets_.insert(ListSetRecord{element, assigned_by, std::move(value)});
  moves_.insert(ListMoveRecord{element, placed_by});
}

std::optional<IdFull> MovableListHistory::last_move_at(IdLp element, const VersionVector& vv, Lamport bound) const {
  const ListMoveRecord* found = newest_in_range(moves_, element, bound, [&](const ListMoveRecord& r) {
    // The version holds an exclusive end per peer: with an end of 5, counter 4 is included and
    // counter 5 is not.
    return r.op.counter < vv.get(r.op.peer);
  });
  if (found == nullptr) return std::nullopt;
  return found->op;
}

// The result points into the set, so it must not be used after the records are dropped; null means
// no visible assignment.
const ListSetRecord* MovableListHistory::last_set_at(IdLp element, const VersionVector& vv, Lamport bound) const {
  return newest_in_range(sets_, element, bound, [&](const ListSetRecord& r) { return r.visible_at(vv); });
}

SorvValue MovableListHistory::set_value(const ListSetRecord& record, const OpLog& oplog) {
  if (const auto* value = std::get_if<SorvValue>(&record.source)) return *value;
  const ID id{record.op.peer, std::get<Counter>(record.source)};
  const std::optional<StoredOperationRef> stored = oplog.change_store().get_operation_by_id(id);
  if (!stored) throw InternalFault("a list set record names " + id.to_string() + ", which the store does not hold");
  const InnerListOp::Set* set = list_op_of(stored->op()).get<InnerListOp::Set>();
  if (set == nullptr) throw InternalFault("internal error: entered unreachable code");
  return set->value;
}

std::optional<IdFull> MovableListHistory::position_at(IdLp element, const VersionVector& vv, Lamport bound,
                                                      const OpLog& oplog) const {
  if (std::optional<IdFull> moved = last_move_at(element, vv, bound)) return moved;
  const std::optional<ID> id = oplog.change_store().idlp_to_id(element);
  if (!id) throw InternalFault("movable list element " + element.to_string() + " has no insert op");
  // An unknown insert is an error, but a known one that the version does not include yet just
  // means the element has no position there.
  if (id->counter >= vv.get(id->peer)) return std::nullopt;
  return IdFull{element.peer, element.lamport, id->counter};
}

std::optional<std::pair<SorvValue, IdLp>> MovableListHistory::value_at(IdLp element, const VersionVector& vv,
                                                                       Lamport bound, const OpLog& oplog) const {
  // A visible assignment takes precedence over the inserted value, and its op id is returned with
  // it; the fallback below returns the element's own id instead.
  if (const ListSetRecord* set = last_set_at(element, vv, bound)) return std::pair(set_value(*set, oplog), set->op);
  std::optional<ElementInsert> insert = find_element_insert(oplog, element);
  if (!insert) throw InternalFault("internal error: entered unreachable code");
  if (insert->id.counter >= vv.get(insert->id.peer)) return std::nullopt;
  return std::pair(std::move(insert->value), element);
}

}  // namespace velkor::docengine
