// The rope leaves holding one run of inserted ids: a short list of (leaf, length)
// fragments, or a B-tree of them once the list grows long. Not thread-safe.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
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

// Up to `kInline` fragments live inline, so most records (never cut, or cut
// once) cost no allocation of their own; beyond that the list moves to the
// heap, and past `kTreeThreshold` into a tree. The store takes 28 bytes, so
// that an id-map record (the store, or a packed deletion or move) takes 32:
// two to a cache line. The heap block's and the tree's pointers sit in 32-bit
// words for that.
class FragmentStore {
 public:
  static constexpr std::size_t kInline = 2;
  // A list of this many fragments or more becomes a tree at its next update.
  // Rewriting a list this long costs less than the tree's searches and
  // rebuilds: a 256-id run cut by moves holds a few dozen fragments.
  static constexpr std::size_t kTreeThreshold = 96;

  FragmentStore() : inline_{} {}
  explicit FragmentStore(InsertFragment only) : inline_{only, InsertFragment{}}, form_(kInline1) {}
  // The list form holding `fragments` as they are.
  explicit FragmentStore(std::span<const InsertFragment> fragments) : FragmentStore() { assign(fragments); }
  FragmentStore(FragmentStore&& other) noexcept : FragmentStore() { take(other); }
  FragmentStore& operator=(FragmentStore&& other) noexcept;
  ~FragmentStore() {
    if (owns_heap()) free_heap();
  }
  FragmentStore clone() const;

  bool is_tree() const { return form_ == kTree; }
  // Whether destroying the store frees heap memory.
  bool owns_heap() const { return form_ >= kHeap; }
  // The fragments of the list form (empty in the tree form).
  std::span<const InsertFragment> list() const { return {list_data(), list_size()}; }
  const IdToCursorTree* tree() const { return is_tree() ? tree_ptr() : nullptr; }
  std::uint32_t len() const {
    if (form_ == kHeap) return heap_.len;
    if (form_ == kTree) return tree_.len;
    return form_ == 0 ? 0 : inline_[0].len + (form_ == kInline1 ? 0 : inline_[1].len);
  }
  // The last fragment of the list form; none when empty or a tree.
  const InsertFragment* last_listed() const {
    if (form_ == kHeap) return heap_block() + heap_.size - 1;
    return form_ == 0 || form_ == kTree ? nullptr : &inline_[form_ - 1];
  }
  // The fragment of a list of one; none otherwise.
  const InsertFragment* only() const { return form_ == kInline1 ? &inline_[0] : nullptr; }
  // Every fragment in order, in either form.
  std::vector<InsertFragment> fragments() const;

  // The leaf holding position `offset`; none past the end.
  std::optional<LeafIndex> leaf_at(std::uint32_t offset) const;
  // Appends a fragment at the end (the list form joins nothing).
  void push(InsertFragment f);
  // Lengthens the last list fragment by `n`. REQUIRES: list form, not empty.
  void extend_last(std::uint32_t n);

  // `IdToCursorTree::update`: positions [a, b) now lie in `leaf`.
  void update(std::uint32_t a, std::uint32_t b, LeafIndex leaf);
  // `IdToCursor::iter_fragments`: f(lo, hi, leaf) for the fragments over counters
  // [span_start, span_end), the store's positions starting at counter run_start.
  template <class F>
  void iter_fragments(std::int64_t run_start, std::int64_t span_start, std::int64_t span_end, F&& f) const;

 private:
  // form_: the count of inline fragments, or one of the heap forms.
  static constexpr std::uint8_t kInline1 = 1;
  static constexpr std::uint8_t kHeap = kInline + 1;
  static constexpr std::uint8_t kTree = kInline + 2;

  // A pointer in two 32-bit words.
  struct Ptr {
    std::uint32_t words[2];
  };
  struct HeapList {
    Ptr block;
    std::uint32_t size;
    std::uint32_t capacity;
    std::uint32_t len;  // of all fragments: records ask for it on every step
  };
  struct TreeRef {
    Ptr tree;
    std::uint32_t len;
  };

  template <class T>
  static T* load(Ptr p) {
    T* out;
    std::memcpy(&out, p.words, sizeof out);
    return out;
  }
  template <class T>
  static Ptr store(T* p) {
    Ptr out;
    std::memcpy(out.words, &p, sizeof p);
    return out;
  }
  bool on_heap() const { return form_ == kHeap; }
  InsertFragment* heap_block() const { return load<InsertFragment>(heap_.block); }
  IdToCursorTree* tree_ptr() const { return load<IdToCursorTree>(tree_.tree); }
  const InsertFragment* list_data() const { return on_heap() ? heap_block() : inline_.data(); }
  std::uint32_t list_size() const { return on_heap() ? heap_.size : form_ == kTree ? 0 : form_; }

  void push_list(InsertFragment f);
  // The list form holding `fragments`; a heap block large enough is kept.
  void assign(std::span<const InsertFragment> fragments);
  // Moves the list to a heap block of `capacity` (> kInline) entries.
  void to_heap(std::uint32_t capacity);
  void to_tree();
  // Frees what the store holds; it is then empty.
  void clear() {
    if (owns_heap()) free_heap();
    inline_ = {};
    form_ = 0;
  }
  // Frees the heap block or the tree. REQUIRES: owns_heap().
  void free_heap();
  // Takes over the fragments of `other`, leaving it empty. REQUIRES: this is empty.
  void take(FragmentStore& other) {
    // Every form's words lie within the inline array: copying it copies any form.
    static_assert(sizeof(inline_) >= sizeof(HeapList) && sizeof(inline_) >= sizeof(TreeRef));
    std::memcpy(static_cast<void*>(&inline_), &other.inline_, sizeof inline_);
    form_ = std::exchange(other.form_, std::uint8_t{0});
  }

  union {
    std::array<InsertFragment, kInline> inline_;
    HeapList heap_;
    TreeRef tree_;
  };
  std::uint8_t form_ = 0;
};

static_assert(sizeof(FragmentStore) == 28);

template <class F>
void FragmentStore::iter_fragments(std::int64_t run_start, std::int64_t span_start, std::int64_t span_end,
                                   F&& f) const {
  const auto clip = [&](std::int64_t v) { return std::min(std::max(v, span_start), span_end); };
  if (!is_tree()) {
    std::int64_t x = run_start;
    for (const InsertFragment& frag : list()) {
      const std::int64_t lo = clip(x);
      const std::int64_t hi = clip(x + frag.len);
      x += frag.len;
      if (lo != hi) f(lo, hi, frag.leaf);
    }
    return;
  }
  // A plain walk over the leaves from the first fragment in the span.
  const IdToCursorTree* t = tree_ptr();
  BTreeIter it;
  std::int64_t x = run_start;
  if (span_start > run_start) {
    FragmentFinder finder(static_cast<std::uint64_t>(span_start - run_start));
    if (const std::optional<QueryResult> q = t->query(finder); q && q->found) {
      x = span_start - static_cast<std::int64_t>(q->cursor.offset);
      // Most lookups (one retreated deletion) end in the fragment found.
      const InsertFragment& first = *t->get_elem(q->cursor.leaf);
      if (span_end <= x + first.len) {
        if (span_start < span_end) f(span_start, span_end, first.leaf);
        return;
      }
      it.path = t->get_path(q->cursor.leaf.arena());
      it.next_child = it.path.back().slot;
      it.path.pop_back();
    }
  }
  if (it.path.empty()) it = t->iter();
  while (const InsertFragment* frag = t->iter_next(it)) {
    const std::int64_t n = frag->len;
    const std::int64_t lo = clip(x);
    const std::int64_t hi = clip(x + n);
    x += n;
    if (lo == hi) return;
    f(lo, hi, frag->leaf);
  }
}

}  // namespace velkor::docengine
