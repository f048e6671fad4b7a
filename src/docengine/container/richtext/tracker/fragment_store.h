// The rope leaves holding one run of inserted ids: a short list of (leaf, length)
// fragments, or a B-tree of them once the list grows long. Not thread-safe.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "docengine/btree/btree.h"
#include "docengine/btree/len_finder.h"

namespace velkor::docengine {

// `Insert`: `len` consecutive ids whose atoms lie in the rope leaf `leaf`.
struct InsertFragment {
  LeafIndex leaf;
  std::uint32_t len = 0;
  friend bool operator==(const InsertFragment&, const InsertFragment&) = default;
};

struct IdToCursorTrait {
  using Elem = InsertFragment;
  using Cache = std::int32_t;
  using CacheDiff = std::int32_t;
  static constexpr bool uses_diff = true;

  static Cache leaf_cache(const Elem& e) { return static_cast<Cache>(e.len); }
  static Cache sum_children(std::span<const Child<Cache>> children) {
    Cache sum = 0;
    for (const Child<Cache>& c : children) sum = wrapping_add(sum, c.cache);
    return sum;
  }
  static std::uint32_t rle_len(const Elem& e) { return e.len; }
  static Elem split_at(Elem& e, std::size_t offset) {
    Elem right{e.leaf, e.len - static_cast<std::uint32_t>(offset)};
    e.len = static_cast<std::uint32_t>(offset);
    return right;
  }
  static bool is_empty(const Elem& e) { return e.len == 0; }
  static Cache cache_diff(Cache fresh, Cache old) { return wrapping_sub(fresh, old); }
  static void apply_diff(Cache& c, Cache d) { c = wrapping_add(c, d); }
  static void merge_diff(Cache& into, Cache d) { into = wrapping_add(into, d); }
  static Cache cache_to_diff(Cache c) { return c; }
  static bool can_join(const Elem& left, const Elem& right) { return left.leaf == right.leaf; }
  static void join_next(Elem& left, Elem&& right) { left.len += right.len; }
  static void join_prev(Elem& e, Elem&& prev) { e.len += prev.len; }
};

using IdToCursorTree = BTree<IdToCursorTrait>;
using FragmentFinder = LengthFinder<IdToCursorTrait>;

// The fragments of the list form. Most records are never cut, or cut once: the
// first two fragments live inline, so a record costs no allocation of its own;
// beyond two, every fragment moves to the heap and its pointer takes the
// inline room (32 bytes in all, which keeps id-map records to a cache line).
class FragmentList {
 public:
  static constexpr std::size_t kInline = 2;

  FragmentList() : inline_{} {}
  FragmentList(const FragmentList& other) : FragmentList() { assign(other.span()); }
  FragmentList(FragmentList&& other) noexcept;
  FragmentList& operator=(const FragmentList& other);
  FragmentList& operator=(FragmentList&& other) noexcept;
  ~FragmentList() { clear(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool on_heap() const { return size_ > kInline; }
  std::span<const InsertFragment> span() const { return {data(), size_}; }
  const InsertFragment* begin() const { return data(); }
  const InsertFragment* end() const { return data() + size_; }
  const InsertFragment& front() const { return data()[0]; }
  const InsertFragment& back() const { return data()[size_ - 1]; }
  InsertFragment& back() { return (on_heap() ? heap_ : inline_.data())[size_ - 1]; }

  void push_back(InsertFragment f);
  void assign(std::span<const InsertFragment> fragments);
  void clear();

 private:
  const InsertFragment* data() const { return on_heap() ? heap_ : inline_.data(); }
  // Moves the fragments to a heap block of `capacity` (> kInline) entries.
  void to_heap(std::uint32_t capacity);
  // Takes over the fragments of `other`, leaving it empty. REQUIRES: this is empty.
  void take(FragmentList& other);

  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;  // of the heap block, while on the heap
  union {
    std::array<InsertFragment, kInline> inline_;
    InsertFragment* heap_;
  };
};

class FragmentStore {
 public:
  // A list of this many fragments or more becomes a tree at its next update.
  // Rewriting a list this long costs less than the tree's searches and
  // rebuilds: a 256-id run cut by moves holds a few dozen fragments.
  static constexpr std::size_t kTreeThreshold = 96;

  FragmentStore() = default;
  explicit FragmentStore(InsertFragment only) { list_.push_back(only); }
  // The list form holding `fragments` as they are.
  explicit FragmentStore(std::span<const InsertFragment> fragments) { list_.assign(fragments); }
  FragmentStore(FragmentStore&&) noexcept = default;
  FragmentStore& operator=(FragmentStore&&) noexcept = default;
  FragmentStore clone() const;

  bool is_tree() const { return tree_ != nullptr; }
  // Whether destroying the store frees heap memory.
  bool owns_heap() const { return tree_ != nullptr || list_.on_heap(); }
  // The fragments of the list form (empty in the tree form).
  std::span<const InsertFragment> list() const { return list_.span(); }
  const IdToCursorTree* tree() const { return tree_.get(); }
  std::uint32_t len() const;
  // Every fragment in order, in either form.
  std::vector<InsertFragment> fragments() const;

  // The leaf holding position `offset`; none past the end.
  std::optional<LeafIndex> leaf_at(std::uint32_t offset) const;
  // Appends a fragment at the end (the list form joins nothing).
  void push(InsertFragment f);
  // The last list fragment, to grow it in place. REQUIRES: list form, not empty.
  InsertFragment& last_mut() { return list_.back(); }

  // `IdToCursorTree::update`: positions [a, b) now lie in `leaf`.
  void update(std::uint32_t a, std::uint32_t b, LeafIndex leaf);
  // `IdToCursor::iter_fragments`: f(lo, hi, leaf) for the fragments over counters
  // [span_start, span_end), the store's positions starting at counter run_start.
  template <class F>
  void iter_fragments(std::int64_t run_start, std::int64_t span_start, std::int64_t span_end, F&& f) const;

 private:
  void to_tree();

  FragmentList list_;
  std::unique_ptr<IdToCursorTree> tree_;
};

template <class F>
void FragmentStore::iter_fragments(std::int64_t run_start, std::int64_t span_start, std::int64_t span_end,
                                   F&& f) const {
  const auto clip = [&](std::int64_t v) { return std::min(std::max(v, span_start), span_end); };
  if (!tree_) {
    std::int64_t x = run_start;
    for (const InsertFragment& frag : list_) {
      const std::int64_t lo = clip(x);
      const std::int64_t hi = clip(x + frag.len);
      x += frag.len;
      if (lo != hi) f(lo, hi, frag.leaf);
    }
    return;
  }
  // A plain walk over the leaves from the first fragment in the span.
  BTreeIter it;
  std::int64_t x = run_start;
  if (span_start > run_start) {
    FragmentFinder finder(static_cast<std::uint64_t>(span_start - run_start));
    if (const std::optional<QueryResult> q = tree_->query(finder); q && q->found) {
      x = span_start - static_cast<std::int64_t>(q->cursor.offset);
      // Most lookups (one retreated deletion) end in the fragment found.
      const InsertFragment& first = *tree_->get_elem(q->cursor.leaf);
      if (span_end <= x + first.len) {
        if (span_start < span_end) f(span_start, span_end, first.leaf);
        return;
      }
      it.path = tree_->get_path(q->cursor.leaf.arena());
      it.next_child = it.path.back().slot;
      it.path.pop_back();
    }
  }
  if (it.path.empty()) it = tree_->iter();
  while (const InsertFragment* frag = tree_->iter_next(it)) {
    const std::int64_t n = frag->len;
    const std::int64_t lo = clip(x);
    const std::int64_t hi = clip(x + n);
    x += n;
    if (lo == hi) return;
    f(lo, hi, frag->leaf);
  }
}

}  // namespace velkor::docengine
