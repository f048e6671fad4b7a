// A delta held in a cached B-tree, one item per leaf: builders that append with merging,
// position inserts and in-place composition. A rope made from a finished item list keeps
// the list until something needs the tree, so that a reader that only walks the items
// never builds it. Not thread-safe: one owner at a time (even reading may build the tree).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "docengine/btree/btree.h"
#include "docengine/delta_rope/delta_item.h"
#include "docengine/delta_rope/delta_rope_trait.h"

namespace velkor::docengine {

// Positions are output positions: a retain counts its length, an insert the
// length of its value, deletes take no room.
template <class P>
class DeltaRope {
 public:
  using Item = DeltaItem<P>;
  using Value = typename P::Value;
  using Attr = typename P::Attr;
  using Trait = DeltaRopeTrait<P>;
  using Tree = BTree<Trait>;
  using Len = typename Trait::Len;

  DeltaRope() = default;
  DeltaRope(DeltaRope&&) noexcept = default;
  DeltaRope& operator=(DeltaRope&&) noexcept = default;
  // Item-for-item copy (values cloned, shared payloads by reference).
  DeltaRope clone() const { return DeltaRope(tree().clone()); }
  // A rope of `items` in order, none joined. REQUIRES: no item is empty.
  static DeltaRope from_items(std::vector<Item> items) {
    DeltaRope rope;
    rope.unbuilt_ = std::move(items);
    return rope;
  }

  // `DeltaRope::len`: the length of the sequence the delta produces.
  std::uint64_t len() const { return static_cast<std::uint64_t>(tree().root_cache().data_len); }
  // The item length: the output length plus every delete.
  std::uint64_t full_len() const;
  bool is_empty() const { return unbuilt_.empty() && tree_.is_empty(); }
  // Read access for walking the items (`BTree::iter`, `BTree::iter_next`).
  const Tree& tree() const {
    if (!unbuilt_.empty()) build();
    return tree_;
  }
  // The items in order, taken out: the rope is left empty.
  std::vector<Item> take_items();
  // Calls `f(const Item&)` for each item in order, without building the tree.
  template <class F>
  void for_each_item(F&& f) const {
    if (!unbuilt_.empty()) {
      for (const Item& item : unbuilt_) f(item);
      return;
    }
    BTreeIter it = tree_.iter();
    while (const Item* item = tree_.iter_next(it)) f(*item);
  }

  // The builders append at the end, extending the last item where they can.
  // Nothing is appended for a length of 0 or an empty value.
  DeltaRope& push_retain(std::uint64_t len, Attr attr = {});
  DeltaRope& push_insert(Value value, Attr attr = {});
  DeltaRope& push_delete(std::uint64_t len);
  DeltaRope& push_item(Item item)
    requires(P::kKind == DeltaKind::kText);
  // Removes trailing retains without attributes.
  void chop()
    requires(P::kKind == DeltaKind::kText);
  // Inserts `value` at output position `pos`, padding with a retain when `pos`
  // lies beyond the end.
  void insert_at(std::uint64_t pos, Value value)
    requires(P::kKind == DeltaKind::kRawText);

  // Afterwards this rope describes its own change followed by `other`.
  void compose(const DeltaRope& other)
    requires(P::kKind != DeltaKind::kRawText);
  // Folds `Replace` {value, attr, delete_len} at output position `index` into
  // this rope and advances `index` by the output length of `value`. `index`
  // and the deleted range may reach beyond the end.
  void compose_replace(const Value& value, const Attr& attr, std::uint64_t delete_len, std::uint64_t& index);
  // Folds (retain `pos`, delete `len`) into this rope one item at a time:
  // O(log n) for each item the range meets, without a range walk.
  void compose_delete(std::uint64_t pos, std::uint64_t len);

 private:
  explicit DeltaRope(Tree tree) : tree_(std::move(tree)) {}

  // Puts the items of from_items into the tree.
  void build() const;
  // The tree, built, for a change.
  Tree& built() {
    if (!unbuilt_.empty()) build();
    return tree_;
  }

  std::optional<LeafIndex> last_leaf() const;
  // Recomputes the leaf's cache after an in-place change and carries it up.
  void refresh(LeafIndex leaf);
  void remove_empty_last();
  QueryResult query(std::uint64_t pos) const;
  void append_clone(const Item& item);
  void apply_attrs(std::uint64_t from, std::uint64_t to, const Attr& attr);
  void rewrite_one(BTreeCursor start, BTreeCursor end, const Value& value, const Attr& attr,
                   std::uint64_t delete_len);
  std::uint64_t delete_range(BTreeCursor start, BTreeCursor end, std::uint64_t delete_len);
  void insert_replace(const Value& value, const Attr& attr, std::uint64_t delete_len, std::uint64_t index);

  mutable Tree tree_;
  mutable std::vector<Item> unbuilt_;  // from_items' list while no tree was needed
};

}  // namespace velkor::docengine
