// The ordered children of one tree parent: a sorted vector for small families,
// a B-tree with an id map from the 17th insertion on. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "docengine/btree/btree.h"
#include "docengine/container/tree/node_position.h"

namespace velkor::docengine {

struct TreeChildrenElem {
  NodePosition pos;
  TreeID id;
};

// The first and last position of a subtree and its child count.
struct TreeChildrenCache {
  std::optional<std::pair<NodePosition, NodePosition>> range;
  std::uint64_t len = 0;
};

std::string debug_string(const TreeChildrenCache& cache);

struct TreeChildrenTrait {
  using Elem = TreeChildrenElem;
  using Cache = TreeChildrenCache;
  struct CacheDiff {};
  // Positions cannot be subtracted: every change recomputes the ancestors.
  static constexpr bool uses_diff = false;

  static Cache leaf_cache(const Elem& e) { return Cache{std::pair{e.pos, e.pos}, 1}; }
  static Cache sum_children(std::span<const Child<Cache>> children);
  static std::size_t rle_len(const Elem&) { return 1; }
  static Elem split_at(Elem&, std::size_t);
  static bool is_empty(const Elem&) { return false; }
};

using TreeChildrenBTree = BTree<TreeChildrenTrait>;

// Finds the leaf a position belongs before (offset 0) or after (offset 1);
// `found` only for a position already present.
struct TreePositionFinder {
  const NodePosition& target;

  FindResult find_node(std::span<const Child<TreeChildrenCache>> children) const;
  FindResult confirm_elem(const TreeChildrenElem& elem) const;
};

// One parent's children in position order. Positions are unique per parent.
class NodeChildren {
 public:
  // A vector that already holds this many children turns into the tree form
  // before the next insertion, for good.
  static constexpr std::size_t kMaxVectorChildren = 16;

  NodeChildren();
  NodeChildren(NodeChildren&&) noexcept;
  NodeChildren& operator=(NodeChildren&&) noexcept;
  ~NodeChildren();

  // Throws InternalFault "internal error: entered unreachable code" for a
  // position equal to a present one (vector form).
  void insert_child(NodePosition pos, TreeID id);
  // REQUIRES: `pos` sorts after every present position; the vector form
  // checks it ("assertion failed: last.0 < pos").
  void push_child(NodePosition pos, TreeID id);
  // No change for an id that is not a child.
  void delete_child(TreeID id);
  std::optional<std::size_t> index_of(TreeID id) const;

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  bool is_tree_form() const { return tree_ != nullptr; }
  // The children in position order.
  std::vector<std::pair<NodePosition, TreeID>> entries() const;
  // f(const NodePosition&, TreeID) for every child in position order.
  template <class F>
  void for_each(F&& f) const;

  // Tree form only (none otherwise, and for an empty tree).
  std::optional<QueryResult> query(const NodePosition& target) const;
  // Throws InternalFault when not in vector form.
  void into_tree_form();
  const TreeChildrenBTree* tree() const;

 private:
  struct TreeForm;
  void tree_insert(NodePosition pos, TreeID id);

  std::vector<std::pair<NodePosition, TreeID>> vec_;
  std::unique_ptr<TreeForm> tree_;
};

struct NodeChildren::TreeForm {
  TreeChildrenBTree tree;
  std::unordered_map<TreeID, LeafIndex> leaf_of;
};

template <class F>
void NodeChildren::for_each(F&& f) const {
  if (!tree_) {
    for (const auto& [pos, id] : vec_) f(pos, id);
    return;
  }
  BTreeIter it = tree_->tree.iter();
  while (const TreeChildrenElem* e = tree_->tree.iter_next(it)) f(e->pos, e->id);
}

}  // namespace velkor::docengine
