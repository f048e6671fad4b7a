// Member definitions of DeltaRope: the builders and the position insert. Included only
// by the files that instantiate the three ropes. Not thread-safe.
#pragma once

#include <utility>

#include "docengine/delta_rope/delta_rope.h"

namespace velkor::docengine {

// Const because `tree()` triggers it for readers, which is why both members are mutable. A
// non-empty `unbuilt_` is the mark of a tree not yet built, so the exchange must empty the list as
// it hands the items over.
template <class P>
void DeltaRope<P>::build() const {
  tree_ = Tree::build_from_elems(std::exchange(unbuilt_, {}));
}

// Both paths end with the items in `unbuilt_`, which is then handed out. A pending list leaves
// without a tree being built; otherwise the leaves are copied before the tree is reset.
template <class P>
std::vector<typename DeltaRope<P>::Item> DeltaRope<P>::take_items() {
  if (unbuilt_.empty()) {
    BTreeIter it = tree_.iter();
    while (const Item* item = tree_.iter_next(it)) unbuilt_.push_back(*item);
    tree_ = Tree();
  }
  return std::exchange(unbuilt_, {});
}

template <class P>
std::uint64_t DeltaRope<P>::full_len() const {
  // An insert of 3 with 2 deletes adds 5 here but 3 to `len()`. A pending list is summed directly,
  // so asking does not build the tree.
  if (unbuilt_.empty()) return static_cast<std::uint64_t>(tree_.root_cache().delta_len);
  std::uint64_t sum = 0;
  for (const Item& item : unbuilt_) sum += item.delta_len();
  return sum;
}

template <class P>
std::optional<LeafIndex> DeltaRope<P>::last_leaf() const {
  const std::optional<BTreeCursor> last = tree().last_cursor();
  if (!last) return std::nullopt;
  return last->leaf;
}

// The builders edit an item's lengths in place and then call this, because `len()` and
// `full_len()` read the cached sums at the root.
template <class P>
void DeltaRope<P>::refresh(LeafIndex leaf) {
  built().recursive_update_cache(leaf.arena(), true, std::nullopt);
}

// Runs when the last item could not be extended, so that a zero-length item is not left in front
// of the new one.
template <class P>
void DeltaRope<P>::remove_empty_last() {
  const std::optional<LeafIndex> last = last_leaf();
  if (last && built().get_elem(*last)->is_empty()) built().remove_leaf(*last);
}

template <class P>
QueryResult DeltaRope<P>::query(std::uint64_t pos) const {
  DeltaRopeFinder<P> finder(pos);
  const std::optional<QueryResult> q = tree().query(finder);
  if (!q) throw InternalFault("delta rope: position query on an empty rope");
  return *q;
}

template <class P>
DeltaRope<P>& DeltaRope<P>::push_retain(std::uint64_t len, Attr attr) {
  if (len == 0) return *this;
  if (const std::optional<LeafIndex> last = last_leaf()) {
    // Retain 3 followed by `push_retain(2)` with equal attributes becomes one retain of 5;
    // differing attributes need a separate item.
    if (auto* r = built().get_elem_mut(*last)->as_retain(); r && P::attrs_eq(r->attr, attr)) {
      r->len += len;
      refresh(*last);
      return *this;
    }
  }
  remove_empty_last();
  built().push(Item::retain(len, std::move(attr)));
  return *this;
}

template <class P>
DeltaRope<P>& DeltaRope<P>::push_insert(Value value, Attr attr) {
  if (P::value_len(value) == 0) return *this;
  if (const std::optional<LeafIndex> last = last_leaf()) {
    auto* r = built().get_elem_mut(*last)->as_replace();
    // The last item may already carry deletes: "ab" with 2 deletes plus "c" becomes "abc" with 2
    // deletes. Deletes take no output room, so the result is the same.
    if (r && P::attrs_eq(r->attr, attr) && P::values_join(r->value, value)) {
      P::append_value(r->value, std::move(value));
      refresh(*last);
      return *this;
    }
  }
  remove_empty_last();
  built().push(Item::replace(std::move(value), std::move(attr), 0));
  return *this;
}

template <class P>
DeltaRope<P>& DeltaRope<P>::push_delete(std::uint64_t len) {
  if (len == 0) return *this;
  if (const std::optional<LeafIndex> last = last_leaf()) {
    // Attributes are not compared, since a delete has no output for them to apply to. Only after a
    // retain, or on an empty rope, does a pure delete become its own item.
    if (auto* r = built().get_elem_mut(*last)->as_replace()) {
      r->delete_len += len;
      refresh(*last);
      return *this;
    }
  }
  remove_empty_last();
  built().push(Item::pure_delete(len));
  return *this;
}

template <class P>
DeltaRope<P>& DeltaRope<P>::push_item(Item item)
  requires(P::kKind == DeltaKind::kText)
{
  if (auto* retain = item.as_retain()) return push_retain(retain->len, std::move(retain->attr));
  // A pure delete is not empty and goes on to the join check below.
  if (item.is_empty()) return *this;
  auto& in = *item.as_replace();
  if (const std::optional<LeafIndex> last = last_leaf()) {
    auto* r = built().get_elem_mut(*last)->as_replace();
    if (r && P::attrs_eq(r->attr, in.attr) && P::values_join(r->value, in.value)) {
      P::append_value(r->value, std::move(in.value));
      r->delete_len += in.delete_len;
      refresh(*last);
      return *this;
    }
  }
  remove_empty_last();
  built().push(std::move(item));
  return *this;
}

template <class P>
void DeltaRope<P>::chop()
  requires(P::kKind == DeltaKind::kText)
{
  for (;;) {
    // Looked up afresh each round, because the leaf found before has just been removed.
    const std::optional<LeafIndex> last = last_leaf();
    if (!last) return;
    const auto* r = built().get_elem(*last)->as_retain();
    if (r == nullptr || !r->attr.map.empty()) return;
    built().remove_leaf(*last);
  }
}

template <class P>
void DeltaRope<P>::insert_at(std::uint64_t pos, Value value)
  requires(P::kKind == DeltaKind::kRawText)
{
  // With length 3 and `pos` 5, a retain of 2 is added, `len()` becomes 5 and the next test appends
  // the value. Only positions inside the output reach `query`, so it never meets an empty rope
  // here.
  if (pos > len()) push_retain(pos - len());
  if (pos == len()) {
    built().push(Item::replace(std::move(value)));
    return;
  }
  built().insert_by_cursor(query(pos).cursor, Item::replace(std::move(value)));
}

}  // namespace velkor::docengine

#include "docengine/delta_rope/compose_impl.h"
