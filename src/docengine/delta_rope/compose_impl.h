// Member definitions of DeltaRope: composing another rope, and one replace, in place.
// Part of delta_rope_impl.h; not thread-safe.
#pragma once

#include <algorithm>
#include <tuple>
#include <vector>

namespace velkor::docengine {

template <class P>
void DeltaRope<P>::append_clone(const Item& item) {
  if constexpr (P::kKind == DeltaKind::kText) {
    push_item(item);
  } else {
    if (const auto* r = item.as_retain()) {
      push_retain(r->len, r->attr);
    } else if (!item.is_empty()) {
      built().push(item);
    }
  }
}

template <class P>
void DeltaRope<P>::compose(const DeltaRope& other)
  requires(P::kKind != DeltaKind::kRawText)
{
  // The walk reads `other` while this rope changes: never let them be one tree.
  if (&other == this) {
    compose(other.clone());
    return;
  }
  if (is_empty()) {
    tree_ = other.tree().clone();
    return;
  }
  std::uint64_t index = 0;
  bool appending = false;
  BTreeIter it = other.tree().iter();
  while (const Item* item = other.tree().iter_next(it)) {
    const std::uint64_t l = len();
    if (index >= l) {
      if (index > l) push_retain(index - l);
      append_clone(*item);
      appending = true;
      continue;
    }
    if (appending) {
      append_clone(*item);
      continue;
    }
    if (const auto* r = item->as_retain()) {
      if (index + r->len > l) push_retain(index + r->len - l);
      if (P::attrs_nonempty(r->attr) && r->len > 0) apply_attrs(index, index + r->len, r->attr);
      index += r->len;
      continue;
    }
    const auto& r = *item->as_replace();
    compose_replace(r.value, r.attr, r.delete_len, index);
  }
}

template <class P>
void DeltaRope<P>::apply_attrs(std::uint64_t from, std::uint64_t to, const Attr& attr) {
  const BTreeCursor start = query(from).cursor;
  const BTreeCursor end = query(to).cursor;
  built().update(start, end, [&](Item& item) -> std::optional<Len> {
    P::merge_attrs(item.attr(), attr);
    return std::nullopt;
  });
}

template <class P>
void DeltaRope<P>::compose_replace(const Value& value, const Attr& attr, std::uint64_t delete_len,
                                   std::uint64_t& index) {
  const std::uint64_t inserted = P::value_len(value);
  std::uint64_t l = len();
  if (index > l) {
    push_retain(index - l);
    l = index;
  }
  std::uint64_t left = delete_len;
  if (delete_len == 0) {
    if (inserted == 0) return;
  } else if (index < l) {
    const BTreeCursor start = query(index).cursor;
    const BTreeCursor end = query(std::min(index + delete_len, l)).cursor;
    if (start.leaf == end.leaf) {
      rewrite_one(start, end, value, attr, delete_len);
      index += inserted;
      return;
    }
    left = delete_range(start, end, delete_len);
    if (left == 0 && inserted == 0) return;
  }
  insert_replace(value, attr, left, index);
  index += inserted;
}

template <class P>
void DeltaRope<P>::compose_delete(std::uint64_t pos, std::uint64_t len) {
  while (len > 0) {
    if (pos >= this->len()) {
      std::uint64_t index = pos;
      compose_replace(P::empty_value(), Attr{}, len, index);
      return;
    }
    // A strict query never stops at an item's end: what is left of the item
    // from the cursor on is at least one atom.
    const BTreeCursor at = query(pos).cursor;
    const std::uint64_t rest = built().get_elem(at.leaf)->data_len() - at.offset;
    const std::uint64_t n = std::min(len, rest);
    rewrite_one(at, BTreeCursor{at.leaf, at.offset + static_cast<std::size_t>(n)}, P::empty_value(), Attr{}, n);
    len -= n;
  }
}

// The whole range lies in one item E, from offset s to e of its output.
template <class P>
void DeltaRope<P>::rewrite_one(BTreeCursor start, BTreeCursor end, const Value& value, const Attr& attr,
                               std::uint64_t delete_len) {
  const std::uint64_t s = start.offset;
  const std::uint64_t e = end.offset;
  built().update_leaf(start.leaf, [&](Item& elem) {
    // What covers [s, e) becomes the new insert: a retain's part carries the
    // whole delete; an insert's own text gives way and its deletes, with the
    // part of the delete past the rope's end, stay in its last part.
    std::uint64_t from = s;
    std::uint64_t to = e;
    std::uint64_t carried = delete_len;
    if (auto* r = elem.as_replace()) {
      const std::uint64_t m = P::value_len(r->value);
      from = std::min(s, m);
      to = std::min(e, m);
      const std::uint64_t inside = to - from;
      if (delete_len > inside) r->delete_len += delete_len - inside;
      carried = 0;
    }
    const std::uint64_t full = elem.delta_len();
    std::optional<Item> a;
    std::optional<Item> b;
    if (to < full) b = elem.split(to);
    if (from > 0) {
      a = elem.split(from);
      a->assign_replace_from_parts(value, attr, carried);
    } else {
      elem.assign_replace_from_parts(value, attr, carried);
    }
    if (!a) std::swap(a, b);
    // Drop empty pieces, let a piece fill an emptied item, and join what the
    // merge rule allows before the tree links the rest after the item.
    if (a && a->is_empty()) {
      a = std::move(b);
      b.reset();
    }
    if (b && b->is_empty()) b.reset();
    if (elem.is_empty() && a) {
      elem = std::move(*a);
      a = std::move(b);
      b.reset();
    }
    if (a && b && Item::can_merge(*a, *b)) {
      a->merge_right(std::move(*b));
      b.reset();
    }
    if (a && Item::can_merge(elem, *a)) {
      elem.merge_right(std::move(*a));
      a = std::move(b);
      b.reset();
    }
    return std::tuple<bool, std::optional<Item>, std::optional<Item>>{true, std::move(a), std::move(b)};
  });
}

// Turns the range into pure deletes: retains become deletes of their length,
// inserts lose their values (their own deletes stay). Returns the part of the
// delete that lies past the range.
template <class P>
std::uint64_t DeltaRope<P>::delete_range(BTreeCursor start, BTreeCursor end, std::uint64_t delete_len) {
  std::uint64_t left = delete_len;
  built().update(start, end, [&](Item& item) -> std::optional<Len> {
    if (left == 0) return std::nullopt;
    if (const auto* r = item.as_retain()) {
      const std::uint64_t n = r->len;
      if (n > left) throw InternalFault("assertion failed: *len <= *left_del_len");
      item = Item::pure_delete(n);
      left -= n;
      return Len{-static_cast<std::int64_t>(n), 0};
    }
    auto& r = *item.as_replace();
    const std::uint64_t m = P::value_len(r.value);
    if (m > left) btree_fault::unreachable();
    r.value = P::empty_value();
    r.attr = Attr{};
    left -= m;
    return Len{-static_cast<std::int64_t>(m), -static_cast<std::int64_t>(m)};
  });
  return left;
}

template <class P>
void DeltaRope<P>::insert_replace(const Value& value, const Attr& attr, std::uint64_t delete_len,
                                  std::uint64_t index) {
  Item item = P::value_len(value) > 0 ? Item::replace(value, attr, delete_len) : Item::pure_delete(delete_len);
  if (is_empty()) {
    built().push(std::move(item));
    return;
  }
  built().insert_by_cursor(query(index).cursor, std::move(item));
}

}  // namespace velkor::docengine
