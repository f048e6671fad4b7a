/*
 * Keeps one parent's children sorted by position and tells where a child stands among its
 * siblings. Small families live in a sorted vector that is searched directly; once it is full, the
 * next insertion moves the entries into a B-tree whose caches hold the first position, last
 * position and count of each subtree. The finder descends by those ranges, and the counts turn a
 * leaf into a sibling index. In tree form, lookups and deletions by id start from leaf_of, so the
 * map has to change together with the tree.
 */
#include "docengine/container/tree/tree_children.h"

#include <algorithm>

#include "platform/base/internal_fault.h"

namespace velkor::docengine {

namespace {

constexpr const char* kUnreachable = "internal error: entered unreachable code";

}  // namespace

// An empty cache prints as "Cache { range: None, len: 0 }".
std::string debug_string(const TreeChildrenCache& cache) {
  std::string range = "None";
  if (cache.range) range = "Some((" + cache.range->first.debug_string() + ", " + cache.range->second.debug_string() + "))";
  return "Cache { range: " + range + ", len: " + std::to_string(cache.len) + " }";
}

// Children arrive in position order, so the range needs no comparisons: it runs from the front
// child's first position to the back child's last. Leaves at 10, 20 and 30 give the range (10, 30)
// and len 3. Only an empty list may lack a range; a child without one is a fault.
TreeChildrenCache TreeChildrenTrait::sum_children(std::span<const Child<TreeChildrenCache>> children) {
  if (children.empty()) return {};
  TreeChildrenCache sum;
  for (const Child<TreeChildrenCache>& c : children) {
    if (!c.cache.range) throw InternalFault("called `Option::unwrap()` on a `None` value");
    sum.len += c.cache.len;
  }
  sum.range = std::pair{children.front().cache.range->first, children.back().cache.range->second};
  return sum;
}

// Elements have length 1, so there is no inner offset to split at and a call is a fault.
TreeChildrenElem TreeChildrenTrait::split_at(Elem&, std::size_t) { throw InternalFault(kUnreachable); }

// With children covering [10, 20] and [40, 50], target 15 gives {0, true}, 30 gives {1, false}, 60
// gives {1, false} and 5 gives {0, false}. REQUIRES: at least one child, since children[i] is read
// without a check.
FindResult TreePositionFinder::find_node(std::span<const Child<TreeChildrenCache>> children) const {
  // The last child whose first position is not above the target (the first
  // child when even its first position is).
  const auto first_of = [](const Child<TreeChildrenCache>& c) -> const NodePosition& {
    if (!c.cache.range) throw InternalFault("called `Option::unwrap()` on a `None` value");
    return c.cache.range->first;
  };
  const auto above = std::upper_bound(children.begin(), children.end(), target,
                                      [&](const NodePosition& t, const Child<TreeChildrenCache>& c) {
                                        return t < first_of(c);
                                      });
  // The candidate is the child just before the first one that starts above the target; the test
  // for begin() keeps the unsigned index from wrapping below zero.
  std::size_t i = above == children.begin() ? 0 : static_cast<std::size_t>(above - children.begin()) - 1;
  const TreeChildrenCache& cache = children[i].cache;
  if (target < first_of(children[i])) return {i, false};
  if (target <= cache.range->second) return {i, true};
  // A target in the gap between two children goes to the front of the right one; past the last
  // child there is no right one, so the last child takes it.
  if (i + 1 < children.size()) ++i;
  return {i, false};
}

FindResult TreePositionFinder::confirm_elem(const TreeChildrenElem& elem) const {
  const std::strong_ordering c = target <=> elem.pos;
  if (c == 0) return {0, true};
  return {c < 0 ? std::size_t{0} : std::size_t{1}, false};
}

// The special members are defined here because destroying the unique_ptr needs the complete
// TreeForm, which the class body only declares.
NodeChildren::NodeChildren() = default;
NodeChildren::NodeChildren(NodeChildren&&) noexcept = default;
NodeChildren& NodeChildren::operator=(NodeChildren&&) noexcept = default;
NodeChildren::~NodeChildren() = default;

void NodeChildren::insert_child(NodePosition pos, TreeID id) {
  // The size is tested before inserting, so 16 children stay a vector and the 17th insertion
  // converts first.
  if (!tree_ && vec_.size() >= kMaxVectorChildren) into_tree_form();
  if (tree_) {
    tree_insert(std::move(pos), id);
    return;
  }
  const auto at = std::lower_bound(vec_.begin(), vec_.end(), pos,
                                   [](const auto& entry, const NodePosition& p) { return entry.first < p; });
  // lower_bound returns the first entry not below pos, so an equal position could only be at this
  // spot.
  if (at != vec_.end() && at->first == pos) throw InternalFault(kUnreachable);
  vec_.insert(at, {std::move(pos), id});
}

void NodeChildren::push_child(NodePosition pos, TreeID id) {
  if (!tree_ && vec_.size() >= kMaxVectorChildren) into_tree_form();
  if (tree_) {
    // The push skips the position search, so nothing here compares pos with the present children;
    // the caller vouches for the order.
    const BTreeCursor at = tree_->tree.push(TreeChildrenElem{std::move(pos), id});
    tree_->leaf_of[id] = at.leaf;
    return;
  }
  if (!vec_.empty() && !(vec_.back().first < pos)) throw InternalFault("assertion failed: last.0 < pos");
  vec_.emplace_back(std::move(pos), id);
}

void NodeChildren::tree_insert(NodePosition pos, TreeID id) {
  TreePositionFinder finder{pos};
  // pos is copied into the element, not moved: the finder refers to this same pos and still
  // compares against it during the insertion.
  const BTreeCursor at = tree_->tree.insert(finder, TreeChildrenElem{pos, id});
  tree_->leaf_of[id] = at.leaf;
}

void NodeChildren::into_tree_form() {
  if (tree_) throw InternalFault(kUnreachable);
  // tree_ has to be set before the loop below, because tree_insert works on it.
  tree_ = std::make_unique<TreeForm>();
  std::vector<std::pair<NodePosition, TreeID>> entries = std::move(vec_);
  vec_.clear();
  vec_.shrink_to_fit();
  for (auto& [pos, id] : entries) tree_insert(std::move(pos), id);
}

void NodeChildren::delete_child(TreeID id) {
  if (!tree_) {
    std::erase_if(vec_, [&](const auto& entry) { return entry.second == id; });
    return;
  }
  const auto it = tree_->leaf_of.find(id);
  if (it == tree_->leaf_of.end()) return;
  // The leaf is copied out first, since erasing the map entry invalidates the iterator.
  const LeafIndex leaf = it->second;
  tree_->leaf_of.erase(it);
  tree_->tree.remove_leaf(leaf);
}

std::optional<std::size_t> NodeChildren::index_of(TreeID id) const {
  if (!tree_) {
    const auto it = std::find_if(vec_.begin(), vec_.end(), [&](const auto& entry) { return entry.second == id; });
    if (it == vec_.end()) return std::nullopt;
    return static_cast<std::size_t>(it - vec_.begin());
  }
  const auto it = tree_->leaf_of.find(id);
  if (it == tree_->leaf_of.end()) return std::nullopt;
  if (tree_->tree.get_elem(it->second) == nullptr) throw InternalFault("a tree child's leaf is stale");
  // Adds up the child counts the visit passes before the leaf; the element itself adds 0. A child
  // with three siblings before it therefore gets index 3.
  return tree_->tree.visit_previous_caches<std::size_t>(
      BTreeCursor{it->second, 0}, [](const TreeChildrenCache& c) { return static_cast<std::size_t>(c.len); },
      [](const TreeChildrenElem&, std::size_t) { return std::size_t{0}; });
}

std::size_t NodeChildren::size() const {
  if (!tree_) return vec_.size();
  return static_cast<std::size_t>(tree_->tree.root_cache().len);
}

std::vector<std::pair<NodePosition, TreeID>> NodeChildren::entries() const {
  std::vector<std::pair<NodePosition, TreeID>> out;
  out.reserve(size());
  for_each([&](const NodePosition& pos, TreeID id) { out.emplace_back(pos, id); });
  return out;
}

std::optional<QueryResult> NodeChildren::query(const NodePosition& target) const {
  if (!tree_) return std::nullopt;
  TreePositionFinder finder{target};
  return tree_->tree.query(finder);
}

const TreeChildrenBTree* NodeChildren::tree() const { return tree_ ? &tree_->tree : nullptr; }

}  // namespace velkor::docengine
