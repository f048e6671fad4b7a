/*
 * Records which rope leaf holds each position of a run of inserted ids, and rewrites that record
 * when atoms move to another leaf. The fragments sit inline, in a heap block or in a B-tree, and
 * form_ tells which member of the shared union is live; reading another one would misread its
 * words. Appending or assigning can move a list from inline to the heap, but only update turns a
 * long list into a tree. A change of form must read what it needs from the old storage before that
 * is freed or overwritten.
 */
#include "docengine/container/richtext/tracker/fragment_store.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "docengine/btree/len_finder.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

// take needs an empty store, hence the clear; without the self check that would destroy the
// fragments about to be moved.
FragmentStore& FragmentStore::operator=(FragmentStore&& other) noexcept {
  if (this != &other) {
    clear();
    take(other);
  }
  return *this;
}

void FragmentStore::free_heap() {
  if (form_ == kHeap) {
    delete[] heap_block();
  } else {
    delete tree_ptr();
  }
}

void FragmentStore::to_heap(std::uint32_t capacity) {
  auto* block = new InsertFragment[capacity];
  // A view into the current storage, so copying and summing come before the old block is freed and
  // before heap_ overwrites the inline entries.
  const std::span<const InsertFragment> old = list();
  std::copy(old.begin(), old.end(), block);
  std::uint32_t len = 0;
  for (const InsertFragment& f : old) len += f.len;
  const auto size = static_cast<std::uint32_t>(old.size());
  if (on_heap()) delete[] heap_block();
  heap_ = HeapList{store(block), size, capacity, len};
  form_ = kHeap;
}

void FragmentStore::push_list(InsertFragment f) {
  if (form_ < kInline) {
    inline_[form_++] = f;
    return;
  }
  // Capacity doubles: a full inline list of 2 moves to a block of 4, then 8.
  if (form_ == kInline || heap_.size == heap_.capacity) to_heap(list_size() * 2);
  heap_block()[heap_.size++] = f;
  heap_.len += f.len;
}

void FragmentStore::extend_last(std::uint32_t n) {
  if (on_heap()) {
    heap_block()[heap_.size - 1].len += n;
    heap_.len += n;
  } else {
    inline_[form_ - 1].len += n;
  }
}

// The input must not point into this store, as clear() may wipe it before the copy; update passes
// a separate buffer for that reason.
void FragmentStore::assign(std::span<const InsertFragment> fragments) {
  const auto n = static_cast<std::uint32_t>(fragments.size());
  if (n <= kInline) {
    clear();
    std::copy(fragments.begin(), fragments.end(), inline_.begin());
    form_ = static_cast<std::uint8_t>(n);
    return;
  }
  if (!on_heap() || heap_.capacity < n) {
    clear();
    heap_ = HeapList{store(new InsertFragment[n]), 0, n, 0};
    form_ = kHeap;
  }
  std::copy(fragments.begin(), fragments.end(), heap_block());
  std::uint32_t len = 0;
  for (const InsertFragment& f : fragments) len += f.len;
  heap_.size = n;
  heap_.len = len;
}

FragmentStore FragmentStore::clone() const {
  FragmentStore out;
  if (is_tree()) {
    out.tree_ = TreeRef{store(new IdToCursorTree(tree_ptr()->clone())), tree_.len};
    out.form_ = kTree;
  } else {
    out.assign(list());
  }
  return out;
}

std::vector<InsertFragment> FragmentStore::fragments() const {
  if (!is_tree()) return {list().begin(), list().end()};
  std::vector<InsertFragment> out;
  const IdToCursorTree* t = tree_ptr();
  BTreeIter it = t->iter();
  while (const InsertFragment* f = t->iter_next(it)) out.push_back(*f);
  return out;
}

std::optional<LeafIndex> FragmentStore::leaf_at(std::uint32_t offset) const {
  if (is_tree()) {
    const IdToCursorTree* t = tree_ptr();
    FragmentFinder finder(offset);
    const std::optional<QueryResult> q = t->query(finder);
    if (!q || !q->found) return std::nullopt;
    return t->get_elem(q->cursor.leaf)->leaf;
  }
  std::uint32_t start = 0;
  // A position on a boundary belongs to the later fragment: with lengths 3 and 4, offset 3 is in
  // the second.
  for (const InsertFragment& f : list()) {
    if (offset < start + f.len) return f.leaf;
    start += f.len;
  }
  return std::nullopt;
}

void FragmentStore::push(InsertFragment f) {
  if (is_tree()) {
    tree_ptr()->push(f);
    // The total is kept beside the tree, so it has to be moved along by hand.
    tree_.len += f.len;
  } else {
    push_list(f);
  }
}

void FragmentStore::to_tree() {
  // Built in one pass; neighbours on one leaf join as appending them would.
  const std::span<const InsertFragment> fragments = list();
  std::vector<InsertFragment> joined;
  joined.reserve(fragments.size());
  for (const InsertFragment& f : fragments) {
    if (!joined.empty() && IdToCursorTrait::can_join(joined.back(), f)) {
      IdToCursorTrait::join_next(joined.back(), InsertFragment(f));
    } else {
      joined.push_back(f);
    }
  }
  // Read before clear() resets the form it is computed from.
  const std::uint32_t total = len();
  auto tree = std::make_unique<IdToCursorTree>(IdToCursorTree::build_from_elems(std::move(joined)));
  clear();
  tree_ = TreeRef{store(tree.release()), total};
  form_ = kTree;
}

void FragmentStore::update(std::uint32_t a, std::uint32_t b, LeafIndex leaf) {
  if (!is_tree() && list_size() >= kTreeThreshold) to_tree();
  if (a == b) return;
  if (is_tree()) {
    IdToCursorTree* t = tree_ptr();
    if (t->is_empty()) return;
    FragmentFinder fa(a);
    FragmentFinder fb(b);
    const BTreeCursor from = t->query(fa)->cursor;
    const BTreeCursor to = t->query(fb)->cursor;
    // Only leaves change and no lengths, so there is no cache difference to pass up.
    t->update(from, to, [leaf](InsertFragment& f) -> std::optional<std::int32_t> {
      f.leaf = leaf;
      return std::nullopt;
    });
    return;
  }
  // Below the tree threshold the result fits a fixed buffer: one cut fragment
  // becomes at most three.
  std::array<InsertFragment, kTreeThreshold + 2> out;
  std::size_t n = 0;
  const auto emit = [&](InsertFragment f) { out[n++] = f; };
  bool begun = false;
  std::uint32_t s = 0;
  for (const InsertFragment& f : list()) {
    const std::uint32_t e = s + f.len;
    if (!begun) {
      if (e <= a) {
        emit(f);
      } else {
        // The new fragment is written once, at the first one reaching past a; those wholly inside
        // [a, b) vanish. With X of 5 and Y of 5, giving [3, 7) to Z yields X 3, Z 4, Y 3.
        begun = true;
        if (s < a) emit(InsertFragment{f.leaf, a - s});
        emit(InsertFragment{leaf, b - std::max(s, a)});
        if (e > b) emit(InsertFragment{f.leaf, e - b});
      }
    } else if (s >= b) {
      emit(f);
    } else if (e > b) {
      emit(InsertFragment{f.leaf, e - b});
    }
    s = e;
  }
  assign(std::span<const InsertFragment>(out.data(), n));
}

}  // namespace velkor::docengine
