#include "docengine/diff_calc/list_diff_calc.h"

#include <algorithm>
#include <compare>
#include <string>

#include "docengine/arena/shared_arena.h"
#include "docengine/dag/op_log.h"
#include "docengine/diff_calc/delete_by_target_id.h"
#include "docengine/diff_calc/shallow_root_reader.h"
#include "docengine/history_cache/history_cache.h"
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
// and moves (sets place nothing). In a shallow document deletions find their
// targets by id: an op made beside the root may count elements the root had
// deleted.
void replay_sequence_op(Tracker& tracker, const VersionVector& before, const OperationVisit& visit,
                        const InnerListOp& list, bool shallow) {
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
    const std::uint32_t pos = list_position(first, id);
    if (shallow) {
      remove_by_target_id(tracker, id, del->id_start, pos, static_cast<std::uint32_t>(len), backward);
    } else {
      tracker.remove(id, del->id_start, pos, static_cast<std::uint32_t>(len), backward);
    }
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

// The value of an element known only by id: from the shallow root, else
// from the insert that made it.
SorvValue element_value(const OpLog& oplog, const std::unordered_map<ID, SorvValue>& root_values, ID id) {
  if (const auto found = root_values.find(id); found != root_values.end()) return found->second;
  const std::optional<StoredOperationRef> stored = oplog.change_store().get_operation_by_id(id);
  const InnerListOp* list = stored ? stored->op().content.list() : nullptr;
  const auto* insert = list != nullptr ? list->get<InnerListOp::Insert>() : nullptr;
  if (insert == nullptr || insert->slice.is_placeholder()) {
    throw InternalFault("a list element known by id has no stored insert: " + id.to_string());
  }
  const std::size_t at = insert->slice.start + static_cast<std::size_t>(id.counter - stored->op().counter);
  const std::optional<SorvValue> value = oplog.arena()->get_value(at);
  if (!value) throw InternalFault("a list element's value is not in the arena: " + id.to_string());
  return *value;
}

// The tracker's diff as a SeqDelta: inserts are stored value ranges or, for
// a move, one position named by the move; elements known only by id (below
// a shallow root) carry their values. `on_new_container` (when given) hears
// of every container value inserted.
SeqDelta to_seq_delta(const std::vector<SeqDiffItem>& items, const OpLog& oplog,
                      const std::unordered_map<ID, SorvValue>& root_values, const OnNewContainer* on_new_container) {
  SeqDelta delta;
  delta.reserve(items.size());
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
          if (on_new_container != nullptr) {
            oplog.arena()->visit_value_containers(item.content.start(), item.content.end(),
                                                  [&](const ContainerID& child) { (*on_new_container)(child); });
          }
          delta.push(SeqDelta::Insert{
              SliceWithId{SliceRange{item.content.start(), item.content.end()}, std::nullopt, *item.id}});
        } else if (item.content.is_move_anchor()) {
          delta.push(SeqDelta::Insert{SliceWithId{SorvValue::null(), std::nullopt, *item.id}});
        } else if (item.content.is_unknown() && item.id->peer != kPeerIdMax) {
          for (std::uint32_t k = 0; k < item.content.rle_len(); ++k) {
            const IdFull id{item.id->peer, item.id->lamport + k, item.id->counter + static_cast<Counter>(k)};
            SorvValue value = element_value(oplog, root_values, id.id());
            if (const ContainerID* child = value.get<ContainerID>(); child != nullptr && on_new_container != nullptr) {
              (*on_new_container)(*child);
            }
            delta.push(SeqDelta::Insert{SliceWithId{std::move(value), std::nullopt, id}});
          }
        } else {
          throw InternalFault("a list diff holds content that is no list content");
        }
        break;
    }
  }
  return delta;
}

// Primes a tracker with content known by id only, one atom per item, and
// keeps the items' values; returns the version the tracker then shows.
VersionVector prime_tracker(Tracker& tracker, const OpLog& oplog, const VersionVector& target,
                            const std::vector<ListElem>& items, std::unordered_map<ID, SorvValue>& values) {
  std::uint32_t pos = 0;
  for (const ListElem& item : items) {
    tracker.prime_insert(item.id, pos++, RichtextChunk::unknown(1));
    values.emplace(item.id.id(), item.v);
  }
  VersionVector base = shallow_root_base(oplog, target);
  tracker.set_primed_version(base);
  return base;
}

}  // namespace

SeqDelta ListDiffCalculator::calculate(const OpLog& oplog, ContainerIdx idx, const VersionVector& from,
                                       const VersionVector& to, const OnNewContainer& on_new_container) {
  VersionVector target = from;
  target.merge(to);
  const std::partial_ordering fed_order = fed_.partial_cmp(target);
  if (fed_order != std::partial_ordering::less && fed_order != std::partial_ordering::equivalent) {
    tracker_ = Tracker();
    fed_ = VersionVector();
    primed_ = false;
  }
  if (!primed_ && fed_.empty()) prime_from_shallow_root(oplog, idx, target);
  oplog.visit_container_ops_between(idx, fed_, target, [&](const VersionVector& before, const OperationVisit& visit) {
    const InnerListOp& list = list_content(visit);
    if (list.get<InnerListOp::Move>() != nullptr || list.get<InnerListOp::Set>() != nullptr) {
      throw InternalFault("a list holds a movable-list op");
    }
    replay_sequence_op(tracker_, before, visit, list, is_shallow_history(oplog));
  });
  fed_ = std::move(target);
  return to_seq_delta(tracker_.diff(from, to), oplog, root_values_, &on_new_container);
}

void ListDiffCalculator::prime_from_shallow_root(const OpLog& oplog, ContainerIdx idx, const VersionVector& target) {
  primed_ = true;
  root_values_.clear();
  if (!is_shallow_history(oplog)) return;
  const std::vector<ListElem> elems = shallow_root_list(oplog, idx).value_or(std::vector<ListElem>{});
  fed_ = prime_tracker(tracker_, oplog, target, elems, root_values_);
}

void MovableListDiffCalculator::prime_from_shallow_root(const OpLog& oplog, ContainerIdx idx,
                                                        const VersionVector& target) {
  primed_ = true;
  root_values_.clear();
  root_elements_.clear();
  if (!is_shallow_history(oplog)) return;
  std::vector<ListElem> items;
  if (std::optional<std::vector<RootListPosition>> positions = shallow_root_movable_list(oplog, idx)) {
    items.reserve(positions->size());
    for (RootListPosition& position : *positions) {
      if (position.element) {
        moved_elements_.insert_or_assign(position.item.id.idlp(), *position.element);
        root_elements_.insert(*position.element);
      }
      items.push_back(std::move(position.item));
    }
  }
  fed_ = prime_tracker(tracker_, oplog, target, items, root_values_);
}

// What the reports of one calculation share.
struct MovableListDiffCalculator::Lookup {
  const MovableListHistory& history;
  const OpLog& oplog;
  const VersionVector& from;
  const VersionVector& to;
  const OnNewContainer& on_new_container;
};

ID MovableListDiffCalculator::FedRun::id(IdLp elem) const {
  return ID{elem.peer, wrapping_add(run->counter, static_cast<Counter>(offset))};
}

std::optional<MovableListDiffCalculator::FedRun> MovableListDiffCalculator::fed_run(IdLp elem) const {
  const auto peer = insert_runs_.find(elem.peer);
  if (peer == insert_runs_.end()) return std::nullopt;
  const std::vector<InsertRun>& runs = peer->second;
  auto it = std::upper_bound(runs.begin(), runs.end(), elem.lamport,
                             [](Lamport lamport, const InsertRun& run) { return lamport < run.lamport; });
  if (it == runs.begin()) return std::nullopt;
  --it;
  const std::uint64_t offset = elem.lamport - it->lamport;
  if (offset >= it->len) return std::nullopt;
  return FedRun{&*it, offset};
}

std::optional<MovableListDiffCalculator::KnownInsert> MovableListDiffCalculator::fed_insert(const OpLog& oplog,
                                                                                          IdLp elem) const {
  const std::optional<FedRun> found = fed_run(elem);
  if (!found) return std::nullopt;
  std::optional<SorvValue> value = oplog.arena()->get_value(found->run->value_start + found->offset);
  if (!value) throw InternalFault("the inserted value of element " + elem.to_string() + " is not in the arena");
  return KnownInsert{found->id(elem), std::move(*value)};
}

void MovableListDiffCalculator::feed(const OpLog& oplog, const VersionVector& before, const OperationVisit& visit) {
  const InnerListOp& list = list_content(visit);
  const IdFull id = op_id(visit);
  // An element is known once its insert (into this list) is in the op's
  // causal past; a move or set of anything else comes from a broken or
  // hostile peer.
  auto check_known = [&](IdLp elem) {
    if (root_elements_.contains(elem)) return;
    // Only the insert's id matters here: its value stays in the arena.
    const std::optional<FedRun> insert = fed_run(elem);
    if (!insert || !visible_at(before, elem.peer, insert->id(elem).counter)) {
      throw InternalFault("list op " + id.id().to_string() + " names element " + elem.to_string() +
                          " that no earlier insert created");
    }
  };
  if (const auto* insert = list.get<InnerListOp::Insert>()) {
    const SliceRange& r = insert->slice;
    if (!r.is_placeholder() && r.atom_len() > 0) {
      insert_runs_[id.peer].push_back(InsertRun{id.lamport, id.counter, r.atom_len(), r.start});
    }
  } else if (const auto* move = list.get<InnerListOp::Move>()) {
    check_known(move->elem_id);
    moved_elements_.insert_or_assign(id.idlp(), move->elem_id);
  } else if (const auto* set = list.get<InnerListOp::Set>()) {
    // Beside a shallow root, a set may name an element the root had deleted
    // (its insert trimmed with the history); like any set of a deleted
    // element it shows nothing.
    if (is_shallow_history(oplog) && !root_elements_.contains(set->elem_id) &&
        !oplog.change_store().idlp_to_id(set->elem_id)) {
      gone_elements_.insert(set->elem_id);
    } else {
      check_known(set->elem_id);
    }
  }
  replay_sequence_op(tracker_, before, visit, list, is_shallow_history(oplog));
}

void MovableListDiffCalculator::report(const Lookup& lookup, IdLp elem, const KnownInsert* insert, bool shown,
                                       MovableListInnerDelta& out) const {
  if (out.elements.contains(elem) || gone_elements_.contains(elem)) return;
  std::optional<KnownInsert> found;
  auto insert_of = [&]() -> const KnownInsert& {
    if (insert != nullptr) return *insert;
    if (!found) found = fed_insert(lookup.oplog, elem);
    if (!found) throw InternalFault("movable list element " + elem.to_string() + " has no insert op");
    return *found;
  };
  auto position = [&](const VersionVector& vv) -> std::optional<IdLp> {
    if (const std::optional<IdFull> moved = lookup.history.last_move_at(elem, vv)) return moved->idlp();
    // Below the root an element stands where the root's record says.
    if (root_elements_.contains(elem)) return std::nullopt;
    const ID id = insert_of().id;
    if (!visible_at(vv, id.peer, id.counter)) return std::nullopt;
    return elem;
  };
  const std::optional<IdLp> pos = position(lookup.to);
  if (!pos) return;
  const bool existed = position(lookup.from).has_value();
  const ListSetRecord* set_now = lookup.history.last_set_at(elem, lookup.to);
  const ListSetRecord* set_before = lookup.history.last_set_at(elem, lookup.from);
  auto value_from = [&](const ListSetRecord* set) {
    return set != nullptr ? MovableListHistory::set_value(*set, lookup.oplog) : insert_of().value;
  };
  // The value always goes with the element: its position may be gone from
  // the state, which then needs the value to show it again.
  SorvValue value = value_from(set_now);
  const bool updated = !existed || (set_now != set_before && !(value_from(set_before) == value));
  // A child the element shows anew is new to the reader, content and all.
  if (const ContainerID* child = value.get<ContainerID>(); child != nullptr && (updated || shown)) {
    lookup.on_new_container(*child);
  }
  out.elements.emplace(elem, ElementDelta{*pos, std::move(value), updated, set_now != nullptr ? set_now->op : elem});
}

// Elements some move or set of one version and not the other touched.
void MovableListDiffCalculator::report_moved_and_set(const Lookup& lookup, ContainerIdx idx,
                                                     MovableListInnerDelta& out) const {
  for (const auto& [ahead, behind] : {std::pair(&lookup.from, &lookup.to), std::pair(&lookup.to, &lookup.from)}) {
    for (const IdSpan& span : ahead->iter_ahead(*behind)) {
      for (const BlockChangeRef& ref : lookup.oplog.change_store().get_blocks_in_range(span)) {
        for (const Op& op : ref.change().ops) {
          if (!(op.container == idx) || op.counter < span.counter.start || op.counter >= span.counter.end) continue;
          const InnerListOp& list = *op.content.list();
          if (const auto* move = list.get<InnerListOp::Move>()) report(lookup, move->elem_id, nullptr, false, out);
          if (const auto* set = list.get<InnerListOp::Set>()) report(lookup, set->elem_id, nullptr, false, out);
        }
      }
    }
  }
}

// The elements shown at the positions the diff inserts: new elements, moved
// ones, and those whose deleted position the diff brings back.
void MovableListDiffCalculator::report_shown_positions(const Lookup& lookup, MovableListInnerDelta& out) const {
  for (const SeqDelta::Item& item : out.list.items()) {
    const auto* ins = std::get_if<SeqDelta::Insert>(&item);
    if (ins == nullptr) continue;
    const IdFull first = ins->value.id;
    const auto* range = std::get_if<SliceRange>(&ins->value.values);
    std::vector<SorvValue> values;
    if (range != nullptr) values = lookup.oplog.arena()->get_values(range->start, range->end);
    for (std::uint64_t k = 0; k < ins->value.atom_len(); ++k) {
      const IdLp pos{first.peer, wrapping_add(first.lamport, static_cast<Lamport>(k))};
      if (const auto moved = moved_elements_.find(pos); moved != moved_elements_.end()) {
        report(lookup, moved->second, nullptr, true, out);
        continue;
      }
      const ID id{first.peer, wrapping_add(first.counter, static_cast<Counter>(k))};
      if (range != nullptr) {
        const KnownInsert insert{id, std::move(values[k])};
        report(lookup, pos, &insert, true, out);
      } else if (!root_values_.contains(id)) {  // an empty position of the root shows nothing
        throw InternalFault("a movable list diff inserts position " + pos.to_string() + " that no op made");
      }
    }
  }
}

MovableListInnerDelta MovableListDiffCalculator::calculate(const OpLog& oplog, ContainerIdx idx,
                                                           const VersionVector& from, const VersionVector& to,
                                                           const OnNewContainer& on_new_container) {
  VersionVector target = from;
  target.merge(to);
  const std::partial_ordering fed_order = fed_.partial_cmp(target);
  if (fed_order != std::partial_ordering::less && fed_order != std::partial_ordering::equivalent) {
    tracker_ = Tracker();
    fed_ = VersionVector();
    primed_ = false;
    moved_elements_.clear();
    insert_runs_.clear();
    gone_elements_.clear();
  }
  if (!primed_ && fed_.empty()) prime_from_shallow_root(oplog, idx, target);
  oplog.visit_container_ops_between(idx, fed_, target, [&](const VersionVector& before, const OperationVisit& visit) {
    feed(oplog, before, visit);
  });
  fed_ = std::move(target);

  // The document's cache is the op log's change hook; an op log without one
  // (a bare log in a tool or test) gets a cache filled for this question.
  std::shared_ptr<HistoryCache> cache = std::dynamic_pointer_cast<HistoryCache>(oplog.change_hook());
  if (cache == nullptr) cache = std::make_shared<HistoryCache>();
  auto parts = cache->lock();
  HistoryCache::ensure_history_caches(*parts, oplog, true);
  const Lookup lookup{parts->checkout_index->list_history, oplog, from, to, on_new_container};

  MovableListInnerDelta out;
  // Positions alone bring in nothing: the elements shown there do (report).
  out.list = to_seq_delta(tracker_.diff(from, to), oplog, root_values_, nullptr);
  report_shown_positions(lookup, out);
  report_moved_and_set(lookup, idx, out);
  return out;
}

}  // namespace velkor::docengine
