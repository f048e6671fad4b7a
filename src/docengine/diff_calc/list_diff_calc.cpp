#include "docengine/diff_calc/list_diff_calc.h"

#include <compare>
#include <string>

#include "docengine/arena/shared_arena.h"
#include "docengine/dag/op_log.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {
namespace {

std::uint32_t list_position(std::int64_t pos, const IdFull& op) {
  if (pos < 0 || pos > INT32_MAX) {
    throw InternalFault("list op " + op.id().to_string() + " names position " + std::to_string(pos));
  }
  return static_cast<std::uint32_t>(pos);
}

bool visible_at(const VersionVector& vv, PeerID peer, Counter counter) { return counter < vv.get(peer); }

IdFull op_id(const OperationVisit& visit) { return IdFull{visit.peer, visit.lamport, visit.operation.counter}; }

// Feeds the position part of a list op to the tracker: inserts, deletions
// and moves (sets place nothing).
void replay_sequence_op(Tracker& tracker, const VersionVector& before, const OperationVisit& visit,
                        const InnerListOp& list) {
  const IdFull id = op_id(visit);
  tracker.checkout(before, false);
  if (const auto* insert = list.get<InnerListOp::Insert>()) {
    const SliceRange& r = insert->slice;
    if (r.is_placeholder() || r.atom_len() == 0) {
      throw InternalFault("list op " + id.id().to_string() + " inserts no stored values");
    }
    tracker.insert(id, list_position(static_cast<std::int64_t>(insert->pos), id), RichtextChunk::text(r.start, r.end));
    return;
  }
  if (const auto* del = list.get<InnerListOp::Delete>()) {
    const std::uint64_t len = del->span.atom_len();
    const bool backward = del->span.direction() == DeleteSpan::Direction::Backward;
    const std::int64_t first = backward ? del->span.pos + del->span.signed_len + 1 : del->span.pos;
    if (len == 0 || len > INT32_MAX) throw InternalFault("list op " + id.id().to_string() + " deletes nothing");
    tracker.remove(id, del->id_start, list_position(first, id), static_cast<std::uint32_t>(len), backward);
    return;
  }
  if (const auto* move = list.get<InnerListOp::Move>()) {
    tracker.move_item(id, std::nullopt, move->from, move->to);
    return;
  }
  if (list.get<InnerListOp::Set>() == nullptr) {
    throw InternalFault("list op " + id.id().to_string() + " is no list edit: " + list.debug_string());
  }
}

const InnerListOp& list_content(const OperationVisit& visit) {
  const InnerListOp* list = visit.operation.content.list();
  if (list == nullptr) throw InternalFault("a list container holds an op that is no list op");
  return *list;
}

// The tracker's diff as a SeqDelta: inserts are stored value ranges or, for
// a move, one position named by the move.
SeqDelta to_seq_delta(const std::vector<SeqDiffItem>& items) {
  SeqDelta delta;
  for (const SeqDiffItem& item : items) {
    switch (item.kind) {
      case SeqDiffItem::Kind::Retain:
        if (item.len > 0) delta.push(SeqDelta::Retain{item.len});
        break;
      case SeqDiffItem::Kind::Delete:
        if (item.len > 0) delta.push(SeqDelta::Delete{item.len});
        break;
      case SeqDiffItem::Kind::Insert:
        if (!item.id) throw InternalFault("a list diff inserts content without an id");
        if (item.content.is_text()) {
          delta.push(SeqDelta::Insert{
              SliceWithId{SliceRange{item.content.start(), item.content.end()}, std::nullopt, *item.id}});
        } else if (item.content.is_move_anchor()) {
          delta.push(SeqDelta::Insert{SliceWithId{SorvValue::null(), std::nullopt, *item.id}});
        } else {
          throw InternalFault("a list diff holds content that is no list content");
        }
        break;
    }
  }
  return delta;
}

}  // namespace

SeqDelta ListDiffCalculator::calculate(const OpLog& oplog, ContainerIdx idx, const VersionVector& from,
                                       const VersionVector& to) {
  VersionVector target = from;
  target.merge(to);
  const std::partial_ordering fed_order = fed_.partial_cmp(target);
  if (fed_order != std::partial_ordering::less && fed_order != std::partial_ordering::equivalent) {
    tracker_ = Tracker();
    fed_ = VersionVector();
  }
  oplog.visit_container_ops_between(idx, fed_, target, [&](const VersionVector& before, const OperationVisit& visit) {
    const InnerListOp& list = list_content(visit);
    if (list.get<InnerListOp::Move>() != nullptr || list.get<InnerListOp::Set>() != nullptr) {
      throw InternalFault("a list holds a movable-list op");
    }
    replay_sequence_op(tracker_, before, visit, list);
  });
  fed_ = std::move(target);
  return to_seq_delta(tracker_.diff(from, to));
}

void MovableListDiffCalculator::feed(const OpLog& oplog, const VersionVector& before, const OperationVisit& visit) {
  const InnerListOp& list = list_content(visit);
  const IdFull id = op_id(visit);
  // An element is known once its insert is in the op's causal past; a
  // move or set of anything else comes from a broken or hostile peer.
  auto known = [&](IdLp elem) -> ElementHistory& {
    const auto it = elements_.find(elem);
    if (it == elements_.end() || !visible_at(before, it->second.insert.peer, it->second.insert.counter)) {
      throw InternalFault("list op " + id.id().to_string() + " names element " + elem.to_string() +
                          " that no earlier insert created");
    }
    return it->second;
  };
  if (const auto* insert = list.get<InnerListOp::Insert>()) {
    const SliceRange& r = insert->slice;
    if (!r.is_placeholder()) {
      const std::vector<SorvValue> values = oplog.arena()->get_values(r.start, r.end);
      elements_.reserve(elements_.size() + values.size());
      fed_elements_.reserve(fed_elements_.size() + values.size());
      for (std::size_t k = 0; k < values.size(); ++k) {
        const IdLp elem{id.peer, wrapping_add(id.lamport, static_cast<Lamport>(k))};
        elements_.insert_or_assign(elem, ElementHistory{ID{id.peer, wrapping_add(id.counter, static_cast<Counter>(k))},
                                                        values[k], {}, {}});
        fed_elements_.push_back(elem);
      }
    }
  } else if (const auto* move = list.get<InnerListOp::Move>()) {
    known(move->elem_id).moves.push_back(ElementEvent{id.idlp(), id.counter, {}});
    moved_elements_.insert_or_assign(id.idlp(), move->elem_id);
    fed_elements_.push_back(move->elem_id);
  } else if (const auto* set = list.get<InnerListOp::Set>()) {
    known(set->elem_id).sets.push_back(ElementEvent{id.idlp(), id.counter, set->value});
    fed_elements_.push_back(set->elem_id);
  }
  replay_sequence_op(tracker_, before, visit, list);
}

std::optional<IdLp> MovableListDiffCalculator::position_at(const ElementHistory& h, IdLp elem,
                                                           const VersionVector& vv) const {
  const ElementEvent* best = nullptr;
  for (const ElementEvent& m : h.moves) {
    if (!visible_at(vv, m.op.peer, m.counter)) continue;
    if (best == nullptr || std::pair(best->op.lamport, best->op.peer) < std::pair(m.op.lamport, m.op.peer)) best = &m;
  }
  if (best != nullptr) return best->op;
  if (visible_at(vv, h.insert.peer, h.insert.counter)) return elem;
  return std::nullopt;
}

std::optional<std::pair<SorvValue, IdLp>> MovableListDiffCalculator::value_at(const ElementHistory& h, IdLp elem,
                                                                              const VersionVector& vv) const {
  const ElementEvent* best = nullptr;
  for (const ElementEvent& s : h.sets) {
    if (!visible_at(vv, s.op.peer, s.counter)) continue;
    if (best == nullptr || std::pair(best->op.lamport, best->op.peer) < std::pair(s.op.lamport, s.op.peer)) best = &s;
  }
  if (best != nullptr) return std::pair(best->value, best->op);
  if (visible_at(vv, h.insert.peer, h.insert.counter)) return std::pair(h.initial, elem);
  return std::nullopt;
}

void MovableListDiffCalculator::report(IdLp elem, const ElementHistory& h, const VersionVector& from,
                                       const VersionVector& to, MovableListInnerDelta& out) const {
  const std::optional<IdLp> pos = position_at(h, elem, to);
  if (!pos) return;
  std::optional<std::pair<SorvValue, IdLp>> value = value_at(h, elem, to);
  if (!value) throw InternalFault("element " + elem.to_string() + " has a position but no value");
  const bool existed = position_at(h, elem, from).has_value();
  const std::optional<std::pair<SorvValue, IdLp>> old_value = value_at(h, elem, from);
  const bool updated = !existed || !old_value || !(old_value->first == value->first);
  out.elements.emplace(elem, ElementDelta{*pos, std::move(value->first), updated, value->second});
}

MovableListInnerDelta MovableListDiffCalculator::calculate(const OpLog& oplog, ContainerIdx idx,
                                                           const VersionVector& from, const VersionVector& to) {
  VersionVector target = from;
  target.merge(to);
  const std::partial_ordering fed_order = fed_.partial_cmp(target);
  if (fed_order != std::partial_ordering::less && fed_order != std::partial_ordering::equivalent) {
    tracker_ = Tracker();
    fed_ = VersionVector();
    elements_.clear();
    moved_elements_.clear();
  }
  // Going forward from where the feeding stopped, the ops fed now are
  // exactly those between the versions; otherwise every element is checked.
  const std::partial_ordering direction = from.partial_cmp(to);
  const bool forward = fed_ == from && (direction == std::partial_ordering::less ||
                                        direction == std::partial_ordering::equivalent);
  fed_elements_.clear();
  oplog.visit_container_ops_between(idx, fed_, target, [&](const VersionVector& before, const OperationVisit& visit) {
    feed(oplog, before, visit);
  });
  fed_ = std::move(target);

  MovableListInnerDelta out;
  out.list = to_seq_delta(tracker_.diff(from, to));
  if (forward) {
    for (const IdLp& elem : fed_elements_) {
      if (!out.elements.contains(elem)) report(elem, elements_.at(elem), from, to, out);
    }
    fed_elements_.clear();
    return out;
  }
  // Elements some op of one version and not the other touched.
  auto differs = [&](PeerID peer, Counter counter) {
    return visible_at(from, peer, counter) != visible_at(to, peer, counter);
  };
  for (const auto& [elem, h] : elements_) {
    bool touched = differs(h.insert.peer, h.insert.counter);
    for (const ElementEvent& m : h.moves) touched = touched || differs(m.op.peer, m.counter);
    for (const ElementEvent& s : h.sets) touched = touched || differs(s.op.peer, s.counter);
    if (touched) report(elem, h, from, to, out);
  }
  // A position the diff brings back (a deletion undone) shows an element no
  // op of its own may tell apart between the versions.
  for (const SeqDelta::Item& item : out.list.items()) {
    const auto* ins = std::get_if<SeqDelta::Insert>(&item);
    if (ins == nullptr) continue;
    const IdFull first = ins->value.id;
    for (std::uint64_t k = 0; k < ins->value.atom_len(); ++k) {
      const IdLp pos{first.peer, wrapping_add(first.lamport, static_cast<Lamport>(k))};
      const auto moved = moved_elements_.find(pos);
      const IdLp elem = moved == moved_elements_.end() ? pos : moved->second;
      if (out.elements.contains(elem)) continue;
      if (const auto h = elements_.find(elem); h != elements_.end()) report(elem, h->second, from, to, out);
    }
  }
  return out;
}

}  // namespace velkor::docengine
