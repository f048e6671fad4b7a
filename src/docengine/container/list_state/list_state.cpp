/*
 * Stores a list as a vector while it is short and as a tree once it outgrows kMaxVectorLen, and
 * keeps child_index_ so that a child container can be located by its id. Local operations and
 * diffs both come down to insert_batch and drain; inserting may switch the vector to a tree, and
 * removing may switch it back. The map holds element indices in vector form and leaf indices in
 * tree form, so it must change together with elems_. check_diff walks a diff against the length
 * without touching the state, and can therefore run before a diff is applied.
 */
#include "docengine/container/list_state/list_state.h"

#include <utility>

#include <fmt/format.h>

#include "docengine/arena/shared_arena.h"
#include "docengine/doc/source_position.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

namespace {

const ContainerID* container_of(const SorvValue& v) { return v.get<ContainerID>(); }

// Appends `values` as insert items of at most 8 converted values.
void append_converted(ListDeltaRope& rope, const std::vector<SorvValue>& values, const ValueConverter& convert) {
  // A full group is pushed at once and a fresh one started; the rest follows only if it is not
  // empty. Twenty values become groups of 8, 8 and 4.
  ArrayVec group;
  for (const SorvValue& v : values) {
    group.push_back(convert_value(convert, v));
    if (group.full()) {
      rope.push_insert(std::move(group));
      group = ArrayVec{};
    }
  }
  if (!group.empty()) rope.push_insert(std::move(group));
}

std::vector<SorvValue> insert_values(const SliceWithId& s, const SharedArena& arena) {
  // An insert carries either a range of the arena or one value held inline. An empty or inverted
  // range gives no values and never reaches the arena.
  if (const auto* r = std::get_if<SliceRange>(&s.values)) {
    if (r->end <= r->start) return {};
    return arena.get_values(r->start, r->end);
  }
  return {std::get<SorvValue>(s.values)};
}

// The deleted range [start, end) of a signed deletion at pos.
std::pair<std::uint64_t, std::uint64_t> delete_range(const DeleteSpan& span) {
  if (span.signed_len > 0) {
    return {static_cast<std::uint64_t>(span.pos), static_cast<std::uint64_t>(span.pos + span.signed_len)};
  }
  // A backward run names its highest position, so the range is rebuilt from there: pos 7 with
  // signed_len -2 gives [6, 8).
  return {static_cast<std::uint64_t>(span.pos + span.signed_len + 1), static_cast<std::uint64_t>(span.pos + 1)};
}

}  // namespace

ListState ListState::clone() const {
  ListState copy(idx_);
  if (const Vec* v = std::get_if<Vec>(&elems_)) {
    copy.elems_ = *v;
  } else {
    copy.elems_ = std::get<ListTree>(elems_).clone();
  }
  // Copying the map unchanged relies on the cloned tree keeping the leaf indices of its source.
  copy.child_index_ = child_index_;
  return copy;
}

std::size_t ListState::len() const {
  if (const Vec* v = std::get_if<Vec>(&elems_)) return v->size();
  return static_cast<std::size_t>(std::get<ListTree>(elems_).root_cache());
}

void ListState::check_insert_pos(std::uint64_t pos) const {
  if (pos > len()) throw InternalFault(fmt::format("Index {} out of range. The length is {}", pos, len()));
}

// Requires the vector form. It scans the whole vector, since one insertion or removal shifts the
// index of each later element.
void ListState::rebuild_vector_index() {
  child_index_.clear();
  const Vec& v = std::get<Vec>(elems_);
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (const ContainerID* c = container_of(v[i].v)) child_index_.insert_or_assign(*c, i);
  }
}

void ListState::convert_to_tree() {
  Vec* v = std::get_if<Vec>(&elems_);
  if (v == nullptr) throw InternalFault("convert_to_tree is only called on the vector form");
  Vec elems = std::move(*v);
  ListTree tree;
  child_index_.clear();
  for (ListElem& e : elems) {
    const ContainerID* c = container_of(e.v);
    // The id is copied first because c points into e, which the push below moves from.
    std::optional<ContainerID> child = c != nullptr ? std::optional<ContainerID>(*c) : std::nullopt;
    const BTreeCursor at = tree.push(std::move(e));
    if (child) child_index_.insert_or_assign(*child, at.leaf);
  }
  elems_ = std::move(tree);
}

void ListState::maybe_convert_to_vector() {
  const ListTree* t = std::get_if<ListTree>(&elems_);
  // A tree that shrinks to exactly kMaxVectorLen becomes a vector again, while insert builds a
  // tree only when one more element arrives at that length.
  if (t == nullptr || static_cast<std::uint64_t>(t->root_cache()) > kMaxVectorLen) return;
  Vec v;
  BTreeIter it = t->iter();
  while (const ListElem* e = t->iter_next(it)) v.push_back(*e);
  elems_ = std::move(v);
  // The entries still hold leaf indices of the tree just replaced, so they have to be recomputed
  // as vector indices.
  rebuild_vector_index();
}

void ListState::remove_child_entry(const SorvValue& v) {
  if (const ContainerID* c = container_of(v)) child_index_.erase(*c);
}

void ListState::insert(std::uint64_t pos, const SorvValue& value, IdFull id) {
  // Checked before anything else, so a bad position faults while the list and its form are still
  // unchanged.
  check_insert_pos(pos);
  if (Vec* v = std::get_if<Vec>(&elems_)) {
    if (v->size() < kMaxVectorLen) {
      v->insert(v->begin() + static_cast<std::ptrdiff_t>(pos), ListElem{value, id});
      rebuild_vector_index();
      return;
    }
    convert_to_tree();
  }
  // Fetched anew because convert_to_tree may just have replaced the contents of elems_, after
  // which v no longer points to a live vector.
  ListTree& t = std::get<ListTree>(elems_);
  BTreeCursor at;
  if (t.is_empty()) {
    at = t.push(ListElem{value, id});
  } else {
    ListLengthFinder finder(pos);
    const std::optional<QueryResult> q = t.query(finder);
    // pos may equal the length, so found is not required here as it is in remove_at; only a
    // missing result is a fault.
    if (!q) throw InternalFault("a list query found nothing in a non-empty tree");
    auto [cursor, split] = t.insert_by_cursor(q->cursor, ListElem{value, id});
    if (split) throw InternalFault("assertion failed: data.arr.is_empty()");
    at = cursor;
  }
  if (const ContainerID* c = container_of(value)) child_index_.insert_or_assign(*c, at.leaf);
}

// Advances the caller's id by one for each value. Three values at pos 4 with counter 10 land at 4,
// 5 and 6 with counters 10, 11 and 12, and leave the counter at 13. The list may change form
// partway, which insert handles by testing the form on each call.
void ListState::insert_batch(std::uint64_t pos, std::vector<SorvValue> values, IdFull& id) {
  for (std::size_t k = 0; k < values.size(); ++k) {
    insert(pos + k, values[k], id);
    id.counter = wrapping_add(id.counter, Counter{1});
    id.lamport = wrapping_add(id.lamport, Lamport{1});
  }
}

SorvValue ListState::remove_at(std::uint64_t index) {
  if (Vec* v = std::get_if<Vec>(&elems_)) {
    if (index >= v->size()) throw InternalFault("assertion failed: index < len");
    // Moved out before the erase destroys the slot, as the caller receives the value.
    SorvValue out = std::move((*v)[index].v);
    v->erase(v->begin() + static_cast<std::ptrdiff_t>(index));
    rebuild_vector_index();
    return out;
  }
  ListTree& t = std::get<ListTree>(elems_);
  ListLengthFinder finder(index);
  const std::optional<QueryResult> q = t.query(finder);
  if (!q || !q->found) throw InternalFault("called `Option::unwrap()` on a `None` value");
  std::optional<ListElem> removed = t.remove_leaf(q->cursor.leaf);
  if (!removed) throw InternalFault("called `Option::unwrap()` on a `None` value");
  remove_child_entry(removed->v);
  maybe_convert_to_vector();
  return std::move(removed->v);
}

// Removes [start, end) and, if removed is not null, appends the ids of the child containers found
// there in list order. An inverted range faults in vector form but does nothing in tree form.
void ListState::drain(std::uint64_t start, std::uint64_t end, std::vector<ContainerID>* removed) {
  if (Vec* v = std::get_if<Vec>(&elems_)) {
    if (start > end) throw InternalFault("assertion failed: start <= end");
    if (end > v->size()) throw InternalFault("assertion failed: end <= len");
    for (std::uint64_t i = start; i < end; ++i) {
      if (const ContainerID* c = container_of((*v)[i].v); c != nullptr && removed != nullptr) removed->push_back(*c);
    }
    v->erase(v->begin() + static_cast<std::ptrdiff_t>(start), v->begin() + static_cast<std::ptrdiff_t>(end));
    rebuild_vector_index();
    return;
  }
  if (start >= end) return;
  if (end == start + 1) {
    // remove_at already updates the map and tries the switch to a vector, so neither is repeated
    // here.
    SorvValue gone = remove_at(start);
    if (const ContainerID* c = container_of(gone); c != nullptr && removed != nullptr) removed->push_back(*c);
    return;
  }
  ListTree& t = std::get<ListTree>(elems_);
  {
    // The enclosing block destroys d before maybe_convert_to_vector can replace the tree being
    // drained.
    BTreeDrain<ListTreeTrait> d = t.drain(ListLengthFinder(start), ListLengthFinder(end));
    while (std::optional<ListElem> e = t.drain_next(d)) {
      if (const ContainerID* c = container_of(e->v)) {
        child_index_.erase(*c);
        if (removed != nullptr) removed->push_back(*c);
      }
    }
  }
  maybe_convert_to_vector();
}

// Returns the child containers that a deletion took out; an insert returns none. The id is a copy,
// so the caller does not see it advance.
std::vector<ContainerID> ListState::apply_local_op(IdFull id, const InnerListOp& op, const SharedArena& arena) {
  if (const auto* ins = op.get<InnerListOp::Insert>()) {
    const SliceRange& r = ins->slice;
    std::vector<SorvValue> values = r.end <= r.start ? std::vector<SorvValue>{} : arena.get_values(r.start, r.end);
    insert_batch(ins->pos, std::move(values), id);
    return {};
  }
  if (const auto* del = op.get<InnerListOp::Delete>()) {
    const auto [start, end] = delete_range(del->span);
    std::vector<ContainerID> removed;
    drain(start, end, &removed);
    return removed;
  }
  throw InternalFault("a list state takes only inserts and deletions, not " + op.debug_string());
}

std::expected<void, SorvError> ListState::check_diff(const SeqDelta& diff) const {
  // pos and length follow the list as it would look after each item. With length 5, retain 3 and
  // insert 2 lead to pos 5 and length 7, so a delete of 2 passes and a delete of 3 is refused.
  std::uint64_t pos = 0;
  std::uint64_t length = len();
  for (const SeqDelta::Item& item : diff.items()) {
    if (const auto* r = std::get_if<SeqDelta::Retain>(&item)) {
      // Saturating keeps a huge retain at the maximum, where the check below rejects it, instead
      // of wrapping to a small position.
      pos = saturating_add(pos, r->len);
      if (pos > length) {
        return std::unexpected(SorvError::unknown(
            fmt::format("list diff retains {} items but state only has {} at {}", pos, length, source_position())));
      }
    } else if (const auto* i = std::get_if<SeqDelta::Insert>(&item)) {
      if (pos > length) {
        return std::unexpected(SorvError::unknown(
            fmt::format("list diff inserts at {} but state only has {} at {}", pos, length, source_position())));
      }
      const std::uint64_t c = i->value.atom_len();
      pos += c;
      length += c;
    } else {
      const std::uint64_t n = std::get<SeqDelta::Delete>(item).len;
      if (saturating_add(pos, n) > length) {
        return std::unexpected(SorvError::unknown(fmt::format("list diff deletes {} at {} but state only has {} at {}",
                                                              n, pos, length, source_position())));
      }
      // pos stays, because the elements behind the deleted ones slide down to it.
      length -= n;
    }
  }
  return {};
}

void ListState::apply_diff(SeqDelta diff, const SharedArena& arena) {
  std::uint64_t index = 0;
  for (SeqDelta::Item& item : diff.items_mut()) {
    if (const auto* r = std::get_if<SeqDelta::Retain>(&item)) {
      index += r->len;
    } else if (auto* i = std::get_if<SeqDelta::Insert>(&item)) {
      std::vector<SorvValue> values = insert_values(i->value, arena);
      // Read before the values are moved into insert_batch.
      const std::size_t n = values.size();
      IdFull id = i->value.id;
      insert_batch(index, std::move(values), id);
      index += n;
    } else {
      drain(index, index + std::get<SeqDelta::Delete>(item).len, nullptr);
    }
  }
}

// Changes the state as apply_diff does and builds a rope of matching retains, inserts and deletes,
// with the inserted values converted.
ListDeltaRope ListState::apply_diff_and_convert(SeqDelta diff, const SharedArena& arena,
                                                const ValueConverter& convert) {
  ListDeltaRope rope;
  std::uint64_t index = 0;
  for (SeqDelta::Item& item : diff.items_mut()) {
    if (const auto* r = std::get_if<SeqDelta::Retain>(&item)) {
      index += r->len;
      rope.push_retain(r->len);
    } else if (auto* i = std::get_if<SeqDelta::Insert>(&item)) {
      std::vector<SorvValue> values = insert_values(i->value, arena);
      // Must come before insert_batch, which takes the values away.
      append_converted(rope, values, convert);
      const std::size_t n = values.size();
      IdFull id = i->value.id;
      insert_batch(index, std::move(values), id);
      index += n;
    } else {
      const std::uint64_t n = std::get<SeqDelta::Delete>(item).len;
      drain(index, index + n, nullptr);
      rope.push_delete(n);
    }
  }
  return rope;
}

ListDeltaRope ListState::to_diff(const ValueConverter& convert) const {
  ListDeltaRope rope;
  append_converted(rope, values(), convert);
  return rope;
}

// The reference points into the list's own storage, so it must not be kept across a change to the
// list.
const ListElem& ListState::get(std::uint64_t index) const {
  if (const Vec* v = std::get_if<Vec>(&elems_)) {
    if (index >= v->size()) throw InternalFault("assertion failed: index < len");
    return (*v)[index];
  }
  const ListTree& t = std::get<ListTree>(elems_);
  ListLengthFinder finder(index);
  const std::optional<QueryResult> q = t.query(finder);
  if (!q || !q->found) throw InternalFault("assertion failed: index < len");
  return *t.get_elem(q->cursor.leaf);
}

std::vector<SorvValue> ListState::values() const {
  std::vector<SorvValue> out;
  out.reserve(len());
  for_each([&](const ListElem& e) { out.push_back(e.v); });
  return out;
}

// Which alternative the entry holds depends on the current form. The pointer refers into the map
// and does not outlast the removal of its entry.
const std::variant<std::size_t, LeafIndex>* ListState::child_entry(const ContainerID& child) const {
  const auto it = child_index_.find(child);
  return it == child_index_.end() ? nullptr : &it->second;
}

std::optional<std::uint64_t> ListState::index_of_child(const ContainerID& child) const {
  const auto* entry = child_entry(child);
  if (entry == nullptr) return std::nullopt;
  if (const auto* i = std::get_if<std::size_t>(entry)) return *i;
  const ListTree& t = std::get<ListTree>(elems_);
  // In tree form the index is the sum of the element counts cached ahead of the leaf: 12 elements
  // in front give index 12. The cursor sits at offset 0, so the leaf's own element adds nothing.
  return t.visit_previous_caches<std::uint64_t>(
      BTreeCursor{std::get<LeafIndex>(*entry), 0},
      [](std::int64_t c) { return static_cast<std::uint64_t>(c); }, [](const ListElem&, std::size_t) { return 0; });
}

}  // namespace velkor::docengine
