/*
 * Keeps a list whose elements can move by separating positions from elements. The tree list_ holds
 * the positions in order, hidden ones included; pos_index_ leads from a position id to its leaf,
 * and elements_ holds each element's value, value id and position id. A position is visible when
 * its pointed_by names an element, whose pos names that position in return. Changes usually create
 * a hidden position with insert_item, then link it through set_element_position. List indexes
 * count all positions, user indexes only the visible ones, and tree caches translate between them.
 */
#include "docengine/container/list_state/movable_list_state.h"

#include <utility>

#include <fmt/format.h>

#include "docengine/arena/shared_arena.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

namespace {

// Marks an id not yet known: the position of an element that has only a value, or the value id of
// one that has only a position.
constexpr IdLp kPlaceholderId{kPlaceholderPeer, 0};

const ContainerID* child_of(const SorvValue& v) { return v.get<ContainerID>(); }

// Turns a signed span into a half-open range. A positive length runs forward from pos: pos 5,
// length 3 gives 5..8. A negative one runs backward and includes pos: pos 5, length -3 gives 3..6.
// Length 0 gives an empty range.
std::pair<std::uint64_t, std::uint64_t> deleted_range(const DeleteSpan& span) {
  if (span.signed_len > 0) {
    return {static_cast<std::uint64_t>(span.pos), static_cast<std::uint64_t>(span.pos + span.signed_len)};
  }
  return {static_cast<std::uint64_t>(span.pos + span.signed_len + 1), static_cast<std::uint64_t>(span.pos + 1)};
}

}  // namespace

// pos_index_ is copied as it stands, so its leaf indexes must stay valid in the cloned tree.
MovableListState MovableListState::clone() const {
  MovableListState copy(idx_);
  copy.list_ = list_.clone();
  copy.pos_index_ = pos_index_;
  copy.elements_ = elements_;
  copy.child_index_ = child_index_;
  return copy;
}

// The new position starts hidden: list_len() grows by one while len() stays the same until
// set_pointed_by links an element. An index equal to list_len() appends.
void MovableListState::insert_item(std::uint64_t list_index, IdFull id) {
  if (list_index > list_len()) {
    throw InternalFault(fmt::format("Index {} out of range. The length is {}", list_index, list_len()));
  }
  const BTreeCursor at = list_.insert(FullIndexFinder(list_index), ListItem{std::nullopt, id});
  pos_index_.insert_or_assign(id.idlp(), at.leaf);
}

// Editing the item in place bypasses the tree's cached counts, so the difference is passed on by
// hand. Filling a hidden position turns its cache from {1, 0} to {1, 1} and adds {0, 1}. Swapping
// one element for another changes no count and stops early.
void MovableListState::set_pointed_by(LeafIndex leaf, std::optional<CompactIdLp> elem) {
  ListItem* item = list_.get_elem_mut(leaf);
  if (item == nullptr) throw InternalFault("a movable list position names a removed leaf");
  const MovableListCache old = MovableListTreeTrait::leaf_cache(*item);
  item->pointed_by = elem;
  const MovableListCache fresh = MovableListTreeTrait::leaf_cache(*item);
  if (fresh == old) return;
  list_.recursive_update_cache(leaf.arena(), true, MovableListTreeTrait::cache_diff(fresh, old));
}

// Sums user_len over everything ahead of the leaf. The cursor stands at offset 0, so the leaf
// itself adds nothing, whether it is visible or hidden.
std::uint64_t MovableListState::visible_before(LeafIndex leaf) const {
  return list_.visit_previous_caches<std::uint64_t>(
      BTreeCursor{leaf, 0}, [](const MovableListCache& c) { return static_cast<std::uint32_t>(c.user_len); },
      [](const ListItem&, std::size_t) { return std::uint64_t{0}; });
}

std::uint64_t MovableListState::visible_before_list_index(std::uint64_t list_index) const {
  // The end is a valid boundary but has no leaf to query, so it is answered from the total.
  if (list_index == list_len()) return len();
  if (list_index > list_len()) {
    throw InternalFault(fmt::format("list index {} beyond the {} positions", list_index, list_len()));
  }
  FullIndexFinder finder(list_index);
  const std::optional<QueryResult> q = list_.query(finder);
  if (!q || !q->found) throw InternalFault("a movable list query found no position");
  return visible_before(q->cursor.leaf);
}

// Returns the previous value, or none when the element is new. A new element gets the placeholder
// position and shows nowhere until set_element_position runs.
std::optional<SorvValue> MovableListState::set_element_value(IdLp elem, SorvValue value, IdLp value_id) {
  if (const ContainerID* c = child_of(value)) child_index_.insert_or_assign(*c, elem);
  const auto it = elements_.find(elem);
  if (it == elements_.end()) {
    elements_.emplace(elem, MovableListElement{std::move(value), value_id, kPlaceholderId});
    return std::nullopt;
  }
  // The old child leaves the index only if the value really changes; otherwise this would erase
  // the entry written at the top.
  if (const ContainerID* old = child_of(it->second.value); old != nullptr && !(it->second.value == value)) {
    child_index_.erase(*old);
  }
  SorvValue prev = std::exchange(it->second.value, std::move(value));
  it->second.value_id = value_id;
  return prev;
}

// Points the element at new_pos and takes it off its old position, returning the affected leaves
// for index_change. With remove_old the old position must exist and is deleted, as in a local
// move. Without it the old position stays in the list as a hidden one, and may already be gone,
// since a diff applies its deletions first.
PositionChange MovableListState::set_element_position(IdLp elem, IdLp new_pos, bool remove_old) {
  PositionChange change;
  std::optional<IdLp> old_pos;
  if (const auto it = elements_.find(elem); it != elements_.end()) {
    // Nothing moved, so the empty change reports neither a shown nor a hidden leaf.
    if (it->second.pos == new_pos) return change;
    old_pos = std::exchange(it->second.pos, new_pos);
  } else {
    elements_.emplace(elem, MovableListElement{SorvValue::null(), kPlaceholderId, new_pos});
  }
  // If new_pos is not in the list, the element still records it but shows nowhere, and
  // became_visible stays false.
  if (const auto p = pos_index_.find(new_pos); p != pos_index_.end()) {
    // Has to be read before set_pointed_by fills the position.
    change.became_visible = !list_.get_elem(p->second)->pointed_by.has_value();
    set_pointed_by(p->second, elem.compact());
    change.new_leaf = p->second;
  }
  if (!old_pos || old_pos->peer == kPlaceholderPeer) return change;
  if (remove_old) {
    const auto p = pos_index_.find(*old_pos);
    if (p == pos_index_.end()) throw InternalFault("the old position " + old_pos->to_string() + " is not in the list");
    // Copied out first, because erasing p from the map invalidates the iterator.
    const LeafIndex leaf = p->second;
    pos_index_.erase(p);
    const std::optional<ListItem> gone = list_.remove_leaf(leaf);
    if (!gone || gone->pointed_by != std::optional<CompactIdLp>(elem.compact())) {
      throw InternalFault("the removed position did not show " + elem.to_string());
    }
  } else if (const auto p = pos_index_.find(*old_pos); p != pos_index_.end()) {
    set_pointed_by(p->second, std::nullopt);
    change.old_leaf = p->second;
  }
  return change;
}

// Turns the leaves of a change into user indexes for an insert at shown_at followed by a deletion
// at hidden_at. Call it right after set_element_position, before the list changes again, because
// it counts on the updated tree.
IndexChange MovableListState::index_change(const PositionChange& change) const {
  IndexChange out;
  const std::optional<std::uint64_t> j =
      change.old_leaf ? std::optional<std::uint64_t>(visible_before(*change.old_leaf)) : std::nullopt;
  out.hidden_at = j;
  if (!change.became_visible) return out;
  if (!change.new_leaf) throw InternalFault("a position became visible without a leaf");
  const std::uint64_t i = visible_before(*change.new_leaf);
  // The insert is reported while the old copy still stands, so an old copy ahead shifts it by one.
  // Moving A to the end of [A, B, C] gives j = 0 and i = 2: insert at 3, then delete at 0, leaving
  // [B, C, A]. Moving C to the front gives i = 0 and j = 3, with no shift.
  out.shown_at = (j && *j < i) ? i + 1 : i;
  out.visible = true;
  return out;
}

// Forgets the element but leaves list_ and pos_index_ alone, so the caller must already have
// removed or hidden its position.
void MovableListState::drop_element(IdLp elem, std::vector<ContainerID>* removed) {
  const auto it = elements_.find(elem);
  if (it == elements_.end()) throw InternalFault("a list position shows the missing element " + elem.to_string());
  if (const ContainerID* c = child_of(it->second.value)) {
    if (removed != nullptr) removed->push_back(*c);
    // A later element may have taken over the same child, and its entry must survive.
    if (const auto ci = child_index_.find(*c); ci != child_index_.end() && ci->second == elem) child_index_.erase(ci);
  }
  elements_.erase(it);
}

// Returns the child containers that a deletion or an overwriting set took out of the list.
// Positions in the operation are list indexes, so hidden positions count.
std::vector<ContainerID> MovableListState::apply_local_op(IdFull id, const InnerListOp& op,
                                                          const SharedArena& arena) {
  std::vector<ContainerID> removed;
  if (const auto* ins = op.get<InnerListOp::Insert>()) {
    const SliceRange& r = ins->slice;
    const std::vector<SorvValue> values =
        r.end <= r.start ? std::vector<SorvValue>{} : arena.get_values(r.start, r.end);
    for (std::size_t k = 0; k < values.size(); ++k) {
      const IdFull item{id.peer, wrapping_add(id.lamport, static_cast<Lamport>(k)),
                        wrapping_add(id.counter, static_cast<Counter>(k))};
      // An inserted element uses one id for its position, its value and itself. The position must
      // exist before set_element_position looks it up in pos_index_.
      insert_item(ins->pos + k, item);
      set_element_value(item.idlp(), values[k], item.idlp());
      set_element_position(item.idlp(), item.idlp(), false);
    }
  } else if (const auto* del = op.get<InnerListOp::Delete>()) {
    const auto [start, end] = deleted_range(del->span);
    if (end > list_len() || start > end) {
      throw InternalFault(fmt::format("delete {}..{} beyond the {} positions", start, end, list_len()));
    }
    if (start == end) return removed;
    BTreeDrain<MovableListTreeTrait> d = list_.drain(FullIndexFinder(start), FullIndexFinder(end));
    while (std::optional<ListItem> item = list_.drain_next(d)) {
      pos_index_.erase(item->id.idlp());
      // A hidden position has no element to drop; it just leaves the tree and the index.
      if (item->pointed_by) drop_element(item->pointed_by->to_idlp(), &removed);
    }
  } else if (const auto* mv = op.get<InnerListOp::Move>()) {
    // The new position goes in while the old one still occupies its slot. Moving 1 to 3 in [a, b,
    // c, d] inserts at 4, and removing the old b then puts it at 3. Moving 3 to 1 inserts at 1,
    // since the old slot lies behind.
    insert_item(mv->from < mv->to ? std::uint64_t{mv->to} + 1 : mv->to, id);
    set_element_position(mv->elem_id, id.idlp(), true);
  } else if (const auto* set = op.get<InnerListOp::Set>()) {
    const std::optional<SorvValue> prev = set_element_value(set->elem_id, set->value, id.idlp());
    if (prev) {
      if (const ContainerID* c = child_of(*prev); c != nullptr && !(*prev == set->value)) removed.push_back(*c);
    }
  } else {
    throw InternalFault("a movable list takes no " + op.debug_string());
  }
  return removed;
}

std::vector<SorvValue> MovableListState::values() const {
  std::vector<SorvValue> out;
  out.reserve(len());
  BTreeIter it = list_.iter();
  while (const ListItem* item = list_.iter_next(it)) {
    if (!item->pointed_by) continue;
    const MovableListElement* e = element(item->pointed_by->to_idlp());
    if (e == nullptr) throw InternalFault("a list position shows a missing element");
    out.push_back(e->value);
  }
  return out;
}

void MovableListState::for_each_position(
    const std::function<void(const ListItem&, const MovableListElement*)>& visit) const {
  BTreeIter it = list_.iter();
  while (const ListItem* item = list_.iter_next(it)) {
    const MovableListElement* e = nullptr;
    if (item->pointed_by) {
      e = element(item->pointed_by->to_idlp());
      if (e == nullptr) throw InternalFault("a list position shows a missing element");
    }
    visit(*item, e);
  }
}

std::optional<IdLp> MovableListState::element_at(std::uint64_t user_index) const {
  if (user_index >= len()) return std::nullopt;
  UserIndexFinder finder(user_index);
  const std::optional<QueryResult> q = list_.query(finder);
  if (!q || !q->found) return std::nullopt;
  // The finder accepts only a leaf with user_len 1, so pointed_by is set here.
  return list_.get_elem(q->cursor.leaf)->pointed_by->to_idlp();
}

// With a visible, a hidden and a visible position, user index 1 gives list index 2.
std::uint64_t MovableListState::list_index_of(std::uint64_t user_index) const {
  UserIndexFinder finder(user_index);
  const std::optional<QueryResult> q = list_.query(finder);
  if (!q || !q->found) throw InternalFault(fmt::format("user index {} beyond the length {}", user_index, len()));
  return list_.visit_previous_caches<std::uint64_t>(
      q->cursor, [](const MovableListCache& c) { return static_cast<std::uint32_t>(c.include_dead_len); },
      [](const ListItem&, std::size_t) { return std::uint64_t{0}; });
}

std::optional<std::uint64_t> MovableListState::list_index_of_pos(IdLp pos) const {
  const auto p = pos_index_.find(pos);
  if (p == pos_index_.end()) return std::nullopt;
  return list_.visit_previous_caches<std::uint64_t>(
      BTreeCursor{p->second, 0}, [](const MovableListCache& c) { return static_cast<std::uint32_t>(c.include_dead_len); },
      [](const ListItem&, std::size_t) { return std::uint64_t{0}; });
}

std::optional<SorvValue> MovableListState::get_value_at(std::uint64_t user_index) const {
  const std::optional<IdLp> e = element_at(user_index);
  if (!e) return std::nullopt;
  return element(*e)->value;
}

// Runs one tree query per index and stops at the first one past the end, so an end that is too
// large only shortens the result.
std::vector<SorvValue> MovableListState::values_in_range(std::uint64_t start, std::uint64_t end) const {
  std::vector<SorvValue> out;
  for (std::uint64_t i = start; i < end; ++i) {
    std::optional<SorvValue> v = get_value_at(i);
    if (!v) break;
    out.push_back(std::move(*v));
  }
  return out;
}

// An index entry is only a hint: applying a diff erases elements without touching child_index_.
// The answer therefore counts only if the element exists, still holds this child, and is shown by
// the position it names.
std::optional<std::uint64_t> MovableListState::index_of_child(const ContainerID& child) const {
  const auto c = child_index_.find(child);
  if (c == child_index_.end()) return std::nullopt;
  const MovableListElement* e = element(c->second);
  if (e == nullptr) return std::nullopt;
  const ContainerID* held = child_of(e->value);
  if (held == nullptr || !(*held == child)) return std::nullopt;
  const auto p = pos_index_.find(e->pos);
  if (p == pos_index_.end()) return std::nullopt;
  const ListItem* item = list_.get_elem(p->second);
  if (item == nullptr || item->pointed_by != std::optional<CompactIdLp>(c->second.compact())) return std::nullopt;
  return visible_before(p->second);
}

// Flushes a group whenever it is full and the remainder at the end; an empty list yields a rope
// with no insert.
ListDeltaRope MovableListState::to_diff(const ValueConverter& convert) const {
  ListDeltaRope rope;
  ArrayVec group;
  for (const SorvValue& v : values()) {
    group.push_back(convert_value(convert, v));
    if (group.full()) {
      rope.push_insert(std::move(group));
      group = ArrayVec{};
    }
  }
  if (!group.empty()) rope.push_insert(std::move(group));
  return rope;
}

const MovableListElement* MovableListState::element(IdLp elem) const {
  const auto it = elements_.find(elem);
  return it == elements_.end() ? nullptr : &it->second;
}

// Appends at the end, so a state must be rebuilt in list order. A position id already present
// returns false and changes nothing.
bool MovableListState::push_hidden_item(IdFull id) {
  if (pos_index_.contains(id.idlp())) return false;
  const BTreeCursor at = list_.push(ListItem{std::nullopt, id});
  pos_index_.emplace(id.idlp(), at.leaf);
  return true;
}

// Appends a position with its element already linked, skipping the hidden stage. All refusals come
// before the first change, so false leaves the state as it was: a repeated position, a repeated
// element, or an element with the largest Lamport time.
bool MovableListState::push_visible_item(IdFull id, IdLp elem, SorvValue value, IdLp value_id) {
  if (pos_index_.contains(id.idlp()) || elements_.contains(elem) || elem.lamport == ~Lamport{0}) return false;
  if (const ContainerID* c = child_of(value)) child_index_.insert_or_assign(*c, elem);
  elements_.emplace(elem, MovableListElement{std::move(value), value_id, id.idlp()});
  const BTreeCursor at = list_.push(ListItem{elem.compact(), id});
  pos_index_.emplace(id.idlp(), at.leaf);
  return true;
}

// Checks the links in both directions and throws at the first mismatch.
void MovableListState::check_invariants() const {
  list_.check_invariants();
  std::size_t items = 0;
  std::size_t shown = 0;
  BTreeIter it = list_.iter();
  while (const ListItem* item = list_.iter_next(it)) {
    ++items;
    const auto p = pos_index_.find(item->id.idlp());
    if (p == pos_index_.end() || list_.get_elem(p->second) != item) {
      throw InternalFault("position " + item->id.idlp().to_string() + " is missing from the position index");
    }
    if (!item->pointed_by) continue;
    ++shown;
    const MovableListElement* e = element(item->pointed_by->to_idlp());
    if (e == nullptr || e->pos != item->id.idlp()) {
      throw InternalFault("position " + item->id.idlp().to_string() + " shows an element that is elsewhere");
    }
  }
  // Each item was found in the index under its own leaf, so equal counts prove that the index
  // holds nothing else.
  if (items != pos_index_.size()) throw InternalFault("the position index holds positions not in the list");
  // Each visible position matched its element's pos, so no element was counted twice, and equal
  // counts mean that every element is visible.
  if (shown != elements_.size()) throw InternalFault("elements without a position remain");
}

}  // namespace velkor::docengine
