// Index, entry, cursor and path types shared by every B-tree operation.
// Plain value types; not thread-safe.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "docengine/btree/btree_fault.h"
#include "docengine/btree/gen_arena.h"
#include "docengine/btree/static_vec.h"

namespace velkor::docengine {

// Node width of trees whose type names none (BTreeTrait::max_children); each
// tree derives its limits from its width (BTree::kFanout and beside it).
inline constexpr std::size_t kMaxChildren = 12;
inline constexpr std::uint8_t kUnplacedSlot = 255;

// Node index: a leaf or an internal node. Tag values 0 and 1 as stored.
struct ArenaIndex {
  enum class Tag : std::uint32_t { kLeaf = 0, kInternal = 1 };

  Tag tag = Tag::kInternal;
  GenIndex index;

  static ArenaIndex leaf(GenIndex i) { return {Tag::kLeaf, i}; }
  static ArenaIndex internal(GenIndex i) { return {Tag::kInternal, i}; }

  bool is_leaf() const { return tag == Tag::kLeaf; }
  bool is_internal() const { return tag == Tag::kInternal; }

  GenIndex unwrap_leaf() const {
    // The throw sits out of line so that every unwrap inlines.
    if (tag != Tag::kLeaf) btree_fault::wrong_node_kind("unwrap_leaf on internal node");
    return index;
  }
  GenIndex unwrap_internal() const {
    if (tag != Tag::kInternal) btree_fault::wrong_node_kind("unwrap_internal on leaf node");
    return index;
  }

  friend bool operator==(ArenaIndex, ArenaIndex) = default;
};

struct ArenaIndexHash {
  std::size_t operator()(ArenaIndex a) const {
    const std::uint64_t key = (std::uint64_t{a.index.slot} << 33) ^ (std::uint64_t{a.index.generation} << 1) ^
                              static_cast<std::uint64_t>(a.tag);
    return static_cast<std::size_t>(key * 0x9E3779B97F4A7C15ull);
  }
};

// Stable handle of one element; stops resolving once its leaf is removed.
struct LeafIndex {
  GenIndex index;

  ArenaIndex arena() const { return ArenaIndex::leaf(index); }
  friend bool operator==(LeafIndex, LeafIndex) = default;
};

inline std::string debug_string(ArenaIndex a) {
  return std::string(a.is_leaf() ? "Leaf(" : "Internal(") + debug_string(a.index) + ")";
}
inline std::string debug_string(LeafIndex l) { return "LeafIndex(" + debug_string(l.index) + ")"; }

// An entry's node index in 8 bytes instead of 12: the kind rides in the top
// bit of the slot, so a node's entries take a third fewer cache lines on every
// descent. Converts to and from ArenaIndex; a slot from 2^31 on (that many
// nodes would take hundreds of GiB) cannot be packed and faults.
class PackedArenaIndex {
 public:
  PackedArenaIndex() = default;
  PackedArenaIndex(ArenaIndex a)  // implicit: entries are built from ArenaIndex values
      : slot_(pack_slot(a)), generation_(a.index.generation) {}

  operator ArenaIndex() const { return {tag(), index()}; }

  ArenaIndex::Tag tag() const { return is_leaf() ? ArenaIndex::Tag::kLeaf : ArenaIndex::Tag::kInternal; }
  bool is_leaf() const { return (slot_ & kInternalBit) == 0; }
  bool is_internal() const { return !is_leaf(); }
  // The node's index, whatever its kind.
  GenIndex index() const { return {slot_ & ~kInternalBit, generation_}; }

  GenIndex unwrap_leaf() const {
    if (!is_leaf()) btree_fault::wrong_node_kind("unwrap_leaf on internal node");
    return {slot_, generation_};
  }
  GenIndex unwrap_internal() const {
    if (is_leaf()) btree_fault::wrong_node_kind("unwrap_internal on leaf node");
    return index();
  }
  // True when this names the leaf `leaf` (a leaf's slot is stored as is).
  bool is_leaf_at(GenIndex leaf) const { return slot_ == leaf.slot && generation_ == leaf.generation; }

 private:
  static constexpr std::uint32_t kInternalBit = std::uint32_t{1} << 31;

  static std::uint32_t pack_slot(ArenaIndex a) {
    if (a.index.slot >= kInternalBit) btree_fault::slot_not_packable(a.index.slot);
    return a.is_leaf() ? a.index.slot : a.index.slot | kInternalBit;
  }

  std::uint32_t slot_ = kInternalBit;  // as ArenaIndex{}: internal node 0
  std::uint32_t generation_ = 1;
};

inline std::string debug_string(PackedArenaIndex a) { return debug_string(ArenaIndex(a)); }

// One entry of an internal node: a child and the cache of its subtree.
template <class Cache>
struct Child {
  PackedArenaIndex index;
  Cache cache{};
};

// The wrapping sums of two 32-bit counters of every entry's cache, added as
// plain unsigned numbers: GCC 12 at -O3 vectorises the same sum through signed
// wrapping adds wrongly once it is inlined into the cache updates.
template <auto kFirst, auto kSecond, class Cache>
Cache sum_counter_pair(std::span<const Child<Cache>> children) {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  for (const Child<Cache>& c : children) {
    first += static_cast<std::uint32_t>(c.cache.*kFirst);
    second += static_cast<std::uint32_t>(c.cache.*kSecond);
  }
  Cache sum{};
  sum.*kFirst = static_cast<std::int32_t>(first);
  sum.*kSecond = static_cast<std::int32_t>(second);
  return sum;
}

// Debug form of an entry; integral caches print as numbers, others need an
// ADL-visible debug_string(cache).
template <class Cache>
std::string debug_string(const Child<Cache>& child) {
  std::string cache;
  if constexpr (std::integral<Cache>) {
    cache = std::to_string(child.cache);
  } else {
    cache = debug_string(child.cache);
  }
  return "Child { index: " + debug_string(child.index) + ", cache: " + cache + " }";
}

template <class Cache, std::size_t N = kMaxChildren>
using ChildVec = StaticVec<Child<Cache>, N>;

// A position inside one element, in the unit of the metric that made it.
struct BTreeCursor {
  LeafIndex leaf;
  std::size_t offset = 0;

  friend bool operator==(BTreeCursor, BTreeCursor) = default;
};

struct QueryResult {
  BTreeCursor cursor;
  bool found = false;
};

// What a finder decides at one node (child position) or in one element (offset).
struct FindResult {
  std::size_t index = 0;
  bool found = true;
};

struct PathEntry {
  ArenaIndex node;
  std::uint8_t slot = 0;

  friend bool operator==(PathEntry, PathEntry) = default;
};

// Root-first path. Inline room covers any realistic height; taller trees spill
// to the heap, so the height is never capped by the path.
class NodePath {
 public:
  static constexpr std::size_t kInline = 12;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  PathEntry* begin() { return data(); }
  PathEntry* end() { return data() + size_; }
  const PathEntry* begin() const { return data(); }
  const PathEntry* end() const { return data() + size_; }

  PathEntry& operator[](std::size_t i) {
    if (i >= size_) btree_fault::index_out_of_bounds(size_, i);
    return data()[i];
  }
  const PathEntry& operator[](std::size_t i) const {
    if (i >= size_) btree_fault::index_out_of_bounds(size_, i);
    return data()[i];
  }
  PathEntry& back() { return (*this)[size_ - 1]; }
  const PathEntry& back() const { return (*this)[size_ - 1]; }

  void push_back(PathEntry e) {
    if (spill_.empty() && size_ < kInline) {
      inline_[size_++] = e;
      return;
    }
    if (spill_.empty()) spill_.assign(inline_.begin(), inline_.begin() + static_cast<std::ptrdiff_t>(size_));
    spill_.push_back(e);
    ++size_;
  }
  void pop_back() {
    if (size_ == 0) btree_fault::index_out_of_bounds(0, 0);
    if (!spill_.empty()) spill_.pop_back();
    --size_;
  }
  void clear() {
    spill_.clear();
    size_ = 0;
  }
  void reverse() { std::reverse(begin(), end()); }

  friend bool operator==(const NodePath& a, const NodePath& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

 private:
  PathEntry* data() { return spill_.empty() ? inline_.data() : spill_.data(); }
  const PathEntry* data() const { return spill_.empty() ? inline_.data() : spill_.data(); }

  std::array<PathEntry, kInline> inline_{};
  std::vector<PathEntry> spill_;  // holds every entry once the inline room is exceeded
  std::size_t size_ = 0;
};

// Result of cutting at a cursor.
struct LeafSplit {
  GenIndex parent;                       // the node holding the cursor's leaf
  std::optional<BTreeCursor> next;       // offset 0 of the element that begins at the cut
  std::optional<LeafIndex> prev;         // the sibling before the cursor's leaf, same parent
  std::size_t insert_slot = 0;           // where an element inserted at the cut belongs
  std::optional<LeafIndex> new_leaf;     // the right part's leaf when the element was cut
};

// Result of an in-place leaf update.
struct LeafUpdate {
  bool leaf_kept = true;
  StaticVec<LeafIndex, 2> piece_leaves;
};

}  // namespace velkor::docengine
