#include "docengine/container/richtext/tracker/fragment_store.h"

#include <algorithm>

#include "docengine/btree/len_finder.h"
#include "platform/base/internal_fault.h"

namespace velkor::docengine {

FragmentList::FragmentList(FragmentList&& other) noexcept : FragmentList() { take(other); }

FragmentList& FragmentList::operator=(const FragmentList& other) {
  if (this != &other) assign(other.span());
  return *this;
}

FragmentList& FragmentList::operator=(FragmentList&& other) noexcept {
  if (this != &other) {
    clear();
    take(other);
  }
  return *this;
}

void FragmentList::take(FragmentList& other) {
  size_ = other.size_;
  capacity_ = other.capacity_;
  if (other.on_heap()) {
    heap_ = other.heap_;
  } else {
    inline_ = other.inline_;
  }
  other.size_ = 0;
  other.capacity_ = 0;
  other.inline_ = {};
}

void FragmentList::to_heap(std::uint32_t capacity) {
  auto* block = new InsertFragment[capacity];
  std::copy(begin(), end(), block);
  if (on_heap()) delete[] heap_;
  heap_ = block;
  capacity_ = capacity;
}

void FragmentList::push_back(InsertFragment f) {
  if (size_ < kInline) {
    inline_[size_++] = f;
    return;
  }
  if (size_ == kInline || size_ == capacity_) to_heap(size_ * 2);
  heap_[size_++] = f;
}

void FragmentList::assign(std::span<const InsertFragment> fragments) {
  const auto n = static_cast<std::uint32_t>(fragments.size());
  if (n <= kInline) {
    clear();
    std::copy(fragments.begin(), fragments.end(), inline_.begin());
  } else {
    if (!on_heap() || capacity_ < n) {
      clear();
      heap_ = new InsertFragment[n];
      capacity_ = n;
    }
    std::copy(fragments.begin(), fragments.end(), heap_);
  }
  size_ = n;
}

void FragmentList::clear() {
  if (on_heap()) delete[] heap_;
  size_ = 0;
  capacity_ = 0;
  inline_ = {};
}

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
  if (!tree_) return {list_.begin(), list_.end()};
  std::vector<InsertFragment> out;
  BTreeIter it = tree_->iter();
  while (const InsertFragment* f = tree_->iter_next(it)) out.push_back(*f);
  return out;
}

std::optional<LeafIndex> FragmentStore::leaf_at(std::uint32_t offset) const {
  if (tree_) {
    FragmentFinder finder(offset);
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
  // Built in one pass; neighbours on one leaf join as appending them would.
  std::vector<InsertFragment> joined;
  joined.reserve(list_.size());
  for (const InsertFragment& f : list_) {
    if (!joined.empty() && IdToCursorTrait::can_join(joined.back(), f)) {
      IdToCursorTrait::join_next(joined.back(), InsertFragment(f));
    } else {
      joined.push_back(f);
    }
  }
  tree_ = std::make_unique<IdToCursorTree>(IdToCursorTree::build_from_elems(std::move(joined)));
  list_.clear();
}

void FragmentStore::update(std::uint32_t a, std::uint32_t b, LeafIndex leaf) {
  if (!tree_ && list_.size() >= kTreeThreshold) to_tree();
  if (a == b) return;
  if (tree_) {
    if (tree_->is_empty()) return;
    FragmentFinder fa(a);
    FragmentFinder fb(b);
    const BTreeCursor from = tree_->query(fa)->cursor;
    const BTreeCursor to = tree_->query(fb)->cursor;
    tree_->update(from, to, [leaf](InsertFragment& f) -> std::optional<std::int32_t> {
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
  for (const InsertFragment& f : list_) {
    const std::uint32_t e = s + f.len;
    if (!begun) {
      if (e <= a) {
        emit(f);
      } else {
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
  list_.assign(std::span<const InsertFragment>(out.data(), n));
}

}  // namespace velkor::docengine
