// Applying a diff between versions to a movable list: deletions first, then
// inserted positions, then element updates; each step adds its event piece.
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "docengine/container/list_state/movable_list_state.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

namespace {

struct RemovedElement {
  std::uint64_t user_index = 0;
  SorvValue value;
};

// Event pieces: a retain of `at` (none for 0), then one deletion or insert,
// each composed onto what the pieces before it produced.
void compose_delete_piece(ListDeltaRope& into, std::uint64_t at, std::uint64_t n) {
  ListDeltaRope piece;
  piece.push_retain(at);
  piece.push_delete(n);
  into.compose(piece);
}

void compose_insert_piece(ListDeltaRope& into, std::uint64_t at, ValueOrHandler v, bool from_move) {
  ArrayVec one;
  one.push_back(std::move(v));
  ListDeltaRope piece;
  piece.push_retain(at);
  piece.push_insert(std::move(one), ListDeltaMeta{from_move});
  into.compose(piece);
}

// Whether a concurrent update with id `incoming` replaces one with id `current`
// when diffs may carry older concurrent updates: the later Lamport time wins,
// the larger peer on a tie.
bool incoming_wins(IdLp current, IdLp incoming) {
  return std::pair(current.lamport, current.peer) < std::pair(incoming.lamport, incoming.peer);
}

}  // namespace

ListDeltaRope MovableListState::apply_diff_and_convert(MovableListInnerDelta diff, const ValueConverter& convert,
                                                       DiffMode mode, bool report) {
  ListDeltaRope out;
  auto compose_delete = [&](ListDeltaRope& into, std::uint64_t at, std::uint64_t n) {
    if (report) compose_delete_piece(into, at, n);
  };
  auto compose_insert = [&](ListDeltaRope& into, std::uint64_t at, const SorvValue& v, bool from_move) {
    if (report) compose_insert_piece(into, at, convert_value(convert, v), from_move);
  };
  std::unordered_map<IdLp, RemovedElement> removed;
  // Checkout replaces the state outright; imports may carry concurrent updates
  // older than the current ones, which must not win.
  const bool compare_ids = mode == DiffMode::Import || mode == DiffMode::ImportGreaterUpdates;

  std::uint64_t x = 0;
  for (const SeqDelta::Item& item : diff.list.items()) {
    if (const auto* r = std::get_if<SeqDelta::Retain>(&item)) {
      x += r->len;
      continue;
    }
    const auto* d = std::get_if<SeqDelta::Delete>(&item);
    if (d == nullptr || d->len == 0) continue;
    if (x + d->len > list_len()) {
      throw InternalFault(fmt::format("list index {} beyond the {} positions", x + d->len, list_len()));
    }
    std::uint64_t s = 0;
    std::uint64_t u = 0;
    auto take = [&](const ListItem& gone) {
      pos_index_.erase(gone.id.idlp());
      if (!gone.pointed_by) return;
      const IdLp el = gone.pointed_by->to_idlp();
      const auto it = elements_.find(el);
      if (it == elements_.end()) throw InternalFault("a drained position shows the missing element " + el.to_string());
      removed.insert_or_assign(el, RemovedElement{u++, it->second.value});
      // What the diff leaves unchanged, the element keeps.
      if (const auto de = diff.elements.find(el); de != diff.elements.end()) {
        if (!de->second.value_id) {
          de->second.value = it->second.value;
          de->second.value_id = it->second.value_id;
          de->second.value_updated = false;
        }
        if (!de->second.pos) de->second.pos = it->second.pos;
      }
      elements_.erase(it);
    };
    if (d->len == 1) {
      // A moved element leaves single positions behind: a removal by leaf
      // skips the range walk of a drain.
      FullIndexFinder finder(x);
      const std::optional<QueryResult> q = list_.query(finder);
      if (!q || !q->found) throw InternalFault("a movable list query found no position");
      s = u = visible_before(q->cursor.leaf);
      std::optional<ListItem> gone = list_.remove_leaf(q->cursor.leaf);
      if (!gone) throw InternalFault("a movable list position names a removed leaf");
      take(*gone);
    } else {
      s = u = visible_before_list_index(x);
      BTreeDrain<MovableListTreeTrait> drain = list_.drain(FullIndexFinder(x), FullIndexFinder(x + d->len));
      while (std::optional<ListItem> gone = list_.drain_next(drain)) take(*gone);
    }
    if (u > s) compose_delete(out, s, u - s);
  }

  x = 0;
  for (const SeqDelta::Item& item : diff.list.items()) {
    if (const auto* r = std::get_if<SeqDelta::Retain>(&item)) {
      x += r->len;
    } else if (const auto* ins = std::get_if<SeqDelta::Insert>(&item)) {
      const std::uint64_t n = ins->value.atom_len();
      const IdFull first = ins->value.id;
      for (std::uint64_t k = 0; k < n; ++k) {
        insert_item(x + k, IdFull{first.peer, wrapping_add(first.lamport, static_cast<Lamport>(k)),
                                  wrapping_add(first.counter, static_cast<Counter>(k))});
      }
      x += n;
    }
  }

  // Reports where the element now shows, and where it stopped showing.
  auto show = [&](IdLp el, const PositionChange& change, const SorvValue& value, bool value_updated) {
    const IndexChange ic = index_change(change);
    if (ic.shown_at) {
      bool from_move = false;
      if (const auto rm = removed.find(el); rm != removed.end()) {
        from_move = rm->second.value == value;
        removed.erase(rm);
      }
      if (!value_updated && ic.hidden_at) from_move = true;
      compose_insert(out, *ic.shown_at, value, from_move);
    }
    if (ic.hidden_at) compose_delete(out, *ic.hidden_at, 1);
    if (!ic.visible) drop_element(el, nullptr);
  };

  for (auto& [el, d] : diff.elements) {
    const auto it = elements_.find(el);
    if (it == elements_.end()) {
      if (!d.pos || !d.value_id) throw InternalFault("a new element " + el.to_string() + " lacks its position or value");
      set_element_value(el, d.value, *d.value_id);
      const PositionChange change = set_element_position(el, *d.pos, false);
      show(el, change, d.value, d.value_updated);
      continue;
    }
    // Updating an existing element inserts nothing: `it` stays valid.
    MovableListElement& now = it->second;
    if (d.value_id && !(d.value == now.value) && (!compare_ids || incoming_wins(now.value_id, *d.value_id))) {
      removed.erase(el);
      set_element_value(el, d.value, *d.value_id);
      if (const auto p = pos_index_.find(now.pos); p != pos_index_.end()) {
        const std::uint64_t i = visible_before(p->second);
        compose_delete(out, i, 1);
        compose_insert(out, i, d.value, false);
      }
    }
    if (d.pos && *d.pos != now.pos && (!compare_ids || incoming_wins(now.pos, *d.pos))) {
      const PositionChange change = set_element_position(el, *d.pos, false);
      show(el, change, now.value, d.value_updated);
    }
  }

  for (const auto& [el, gone] : removed) elements_.erase(el);
  return out;
}

}  // namespace velkor::docengine
