#include "docengine/container/richtext/tracker/fragment_store.h"

#include <algorithm>

#include "docengine/btree/len_finder.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

namespace {

using Finder = LengthFinder<IdToCursorTrait>;

}  // namespace

FragmentStore FragmentStore::clone() const {
  FragmentStore out;
  out.list_ = list_;
  if (tree_) out.tree_ = std::make_unique<IdToCursorTree>(tree_->clone());
  return out;
}

std::uint32_t FragmentStore::len() const {
  if (tree_) return static_cast<std::uint32_t>(tree_->root_cache());
  std::uint32_t n = 0;
  for (const InsertFragment& f : list_) n += f.len;
  return n;
}

std::vector<InsertFragment> FragmentStore::fragments() const {
  if (!tree_) return list_;
  std::vector<InsertFragment> out;
  BTreeIter it = tree_->iter();
  while (const InsertFragment* f = tree_->iter_next(it)) out.push_back(*f);
  return out;
}

std::optional<LeafIndex> FragmentStore::leaf_at(std::uint32_t offset) const {
  if (tree_) {
    Finder finder(offset);
    const std::optional<QueryResult> q = tree_->query(finder);
    if (!q || !q->found) return std::nullopt;
    return tree_->get_elem(q->cursor.leaf)->leaf;
  }
  std::uint32_t start = 0;
  for (const InsertFragment& f : list_) {
    if (offset < start + f.len) return f.leaf;
    start += f.len;
  }
  return std::nullopt;
}

void FragmentStore::push(InsertFragment f) {
  if (tree_) {
    tree_->push(f);
  } else {
    list_.push_back(f);
  }
}

void FragmentStore::to_tree() {
  auto tree = std::make_unique<IdToCursorTree>();
  for (const InsertFragment& f : list_) tree->push(f);
  list_ = {};
  tree_ = std::move(tree);
}

void FragmentStore::update(std::uint32_t a, std::uint32_t b, LeafIndex leaf) {
  if (!tree_ && list_.size() >= kTreeThreshold) to_tree();
  if (a == b) return;
  if (tree_) {
    if (tree_->is_empty()) return;
    Finder fa(a);
    Finder fb(b);
    const BTreeCursor from = tree_->query(fa)->cursor;
    const BTreeCursor to = tree_->query(fb)->cursor;
    tree_->update(from, to, [leaf](InsertFragment& f) -> std::optional<std::int32_t> {
      f.leaf = leaf;
      return std::nullopt;
    });
    return;
  }
  std::vector<InsertFragment> out;
  out.reserve(list_.size() + 2);
  bool begun = false;
  std::uint32_t s = 0;
  for (const InsertFragment& f : list_) {
    const std::uint32_t e = s + f.len;
    if (!begun) {
      if (e <= a) {
        out.push_back(f);
      } else {
        begun = true;
        if (s < a) out.push_back({f.leaf, a - s});
        out.push_back({leaf, b - std::max(s, a)});
        if (e > b) out.push_back({f.leaf, e - b});
      }
    } else if (s >= b) {
      out.push_back(f);
    } else if (e > b) {
      out.push_back({f.leaf, e - b});
    }
    s = e;
  }
  list_ = std::move(out);
}

void FragmentStore::iter_fragments(std::int64_t run_start, std::int64_t span_start, std::int64_t span_end,
                                   const std::function<void(std::int64_t, std::int64_t, LeafIndex)>& f) const {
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
  std::optional<BTreeCursor> start;
  std::int64_t x = run_start;
  if (span_start > run_start) {
    Finder finder(static_cast<std::uint64_t>(span_start - run_start));
    if (const std::optional<QueryResult> q = tree_->query(finder); q && q->found) {
      start = BTreeCursor{q->cursor.leaf, 0};
      x = span_start - static_cast<std::int64_t>(q->cursor.offset);
    }
  }
  RangeIter it = tree_->iter_range(start, std::nullopt);
  while (const std::optional<ElemSlice<InsertFragment>> piece = tree_->range_iter_next(it)) {
    const std::int64_t n = piece->elem->len;
    const std::int64_t lo = clip(x);
    const std::int64_t hi = clip(x + n);
    x += n;
    if (lo == hi) return;
    f(lo, hi, piece->elem->leaf);
  }
}

}  // namespace velkor::docengine
