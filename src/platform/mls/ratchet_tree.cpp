/*
 * Keeps a group's public tree in one flat array, leaves at even indices and parents at odd ones,
 * and works out paths, resolutions and hashes from it on demand. Edits keep the array at a
 * complete width, so root and child indices follow from its size alone. resolution() is the base
 * of filtered_direct_path(), which in turn decides where merge_path() puts new keys.
 * subtree_hash() serves both the tree hash and the parent hashes. No hash is cached, so a result
 * holds only until the next edit.
 */
#include "platform/mls/ratchet_tree.h"

#include <algorithm>

#include "platform/base/internal_fault.h"
#include "platform/mls/labelled_crypto.h"

namespace velkor::platform::mls {

namespace {

bool contains(std::span<const LeafIndex> leaves, std::uint32_t leaf) {
  return std::any_of(leaves.begin(), leaves.end(), [&](LeafIndex l) { return l.value == leaf; });
}

bool contains(std::span<const std::uint32_t> leaves, std::uint32_t leaf) {
  return std::find(leaves.begin(), leaves.end(), leaf) != leaves.end();
}

}  // namespace

RatchetTree::RatchetTree(LeafNode first_leaf) { nodes_.emplace_back(Node(std::move(first_leaf))); }

std::expected<RatchetTree, MlsLibError> RatchetTree::from_nodes(RatchetTreeNodes nodes) {
  // Has to come first, since back() on an empty vector is undefined.
  if (nodes.empty()) return std::unexpected(malformed("empty ratchet tree"));
  if (!nodes.back().has_value()) return std::unexpected(malformed("ratchet tree ends in a blank node"));
  if (nodes.size() > node_width(kMaxLeafCount)) return std::unexpected(malformed("ratchet tree beyond 2^31 leaves"));
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i]) continue;
    // Leaf i sits at index 2i, so parity alone tells which type a non-blank slot must hold. Later
    // get_if calls on odd positions are dereferenced without a null check and rely on this.
    bool leaf_position = i % 2 == 0;
    if (nodes[i]->holds<LeafNode>() != leaf_position) {
      return std::unexpected(malformed("ratchet tree node " + std::to_string(i) + " has the wrong node type"));
    }
  }
  // Complete trees have 1, 3, 7, 15... nodes. A list of 5 nodes, its trailing blanks cut off,
  // grows back to 7 and so to 4 leaves.
  std::size_t width = 1;
  while (width < nodes.size()) width = 2 * width + 1;
  nodes.resize(width);
  RatchetTree tree;
  tree.nodes_ = std::move(nodes);
  return tree;
}

RatchetTreeNodes RatchetTree::to_nodes() const {
  RatchetTreeNodes out(nodes_.begin(), nodes_.end());
  while (!out.empty() && !out.back()) out.pop_back();
  return out;
}

const LeafNode* RatchetTree::leaf(LeafIndex i) const {
  if (i.value >= leaf_count()) return nullptr;
  NodeIndex x = i.node();
  if (is_blank(x)) return nullptr;
  return nodes_[x.value]->get_if<LeafNode>();
}

const ParentNode* RatchetTree::parent_node(NodeIndex x) const {
  if (is_blank(x)) return nullptr;
  return nodes_[x.value]->get_if<ParentNode>();
}

const Bytes* RatchetTree::encryption_key(NodeIndex x) const {
  if (is_blank(x)) return nullptr;
  if (const LeafNode* l = nodes_[x.value]->get_if<LeafNode>()) return &l->encryption_key;
  // A non-blank node that is no leaf must be a parent, so the pointer is not checked.
  return &nodes_[x.value]->get_if<ParentNode>()->encryption_key;
}

std::vector<LeafIndex> RatchetTree::occupied_leaves() const {
  std::vector<LeafIndex> out;
  for (std::uint32_t i = 0; i < leaf_count(); ++i) {
    if (!is_blank(LeafIndex{i}.node())) out.push_back(LeafIndex{i});
  }
  return out;
}

// A non-blank parent stands for its whole subtree except its unmerged leaves, so the walk lists
// both and goes no deeper. With 4 leaves, nodes 3 and 5 blank, node 1 set with leaf 1 unmerged,
// and leaves 2 and 3 set, the result is nodes 1, 2, 4, 6.
std::vector<NodeIndex> RatchetTree::resolution(NodeIndex x, std::span<const LeafIndex> excluded) const {
  std::vector<NodeIndex> out;
  std::vector<NodeIndex> pending{x};
  // Depth first, left before right, so the order is the RFC's.
  while (!pending.empty()) {
    NodeIndex n = pending.back();
    pending.pop_back();
    if (std::optional<LeafIndex> l = leaf_of(n)) {
      if (!is_blank(n) && !contains(excluded, l->value)) out.push_back(n);
      continue;
    }
    if (const ParentNode* p = parent_node(n)) {
      out.push_back(n);
      for (std::uint32_t u : p->unmerged_leaves) {
        if (leaf(LeafIndex{u}) != nullptr && !contains(excluded, u)) out.push_back(LeafIndex{u}.node());
      }
      continue;
    }
    // Right goes on the stack first so that left is popped first. Only blank parents get here, and
    // a parent always has both children.
    pending.push_back(*right(n));
    pending.push_back(*left(n));
  }
  return out;
}

std::vector<RatchetTree::PathStep> RatchetTree::filtered_direct_path(LeafIndex leaf) const {
  std::vector<PathStep> out;
  NodeIndex child = leaf.node();
  // Each step needs the previous path node to tell which child is the copath one, so child moves
  // up even when a node is filtered out. For leaf 0 of 4 the steps are {1, 2} and {3, 5}; with
  // leaf 1 blank only {3, 5} remains.
  for (NodeIndex p : direct_path(child, leaf_count())) {
    NodeIndex copath_child = *left(p) == child ? *right(p) : *left(p);
    if (!resolution(copath_child).empty()) out.push_back(PathStep{p, copath_child});
    child = p;
  }
  return out;
}

LeafIndex RatchetTree::add_leaf(LeafNode leaf) {
  std::uint32_t index = 0;
  while (index < leaf_count() && !is_blank(LeafIndex{index}.node())) ++index;
  if (index == leaf_count()) {
    fault_unless(leaf_count() < kMaxLeafCount, "ratchet tree cannot grow beyond 2^31 leaves");
    // Going from w to 2w + 1 nodes turns the old tree into the left half under a new blank root,
    // so existing indices stay valid. With 2 leaves, 3 nodes become 7 and the new leaf gets index
    // 2.
    nodes_.resize(nodes_.empty() ? 1 : 2 * nodes_.size() + 1);
  }
  for (NodeIndex p : direct_path(LeafIndex{index}.node(), leaf_count())) {
    // These parents' private keys were set up without the new leaf, so it must be listed for
    // encryption to reach it separately.
    if (nodes_[p.value]) nodes_[p.value]->get_if<ParentNode>()->unmerged_leaves.push_back(index);
  }
  nodes_[2 * std::size_t{index}] = Node(std::move(leaf));
  return LeafIndex{index};
}

// Leaves the parents as they are. After merge_path() this is the way to put in the sender's new
// leaf, since update_leaf() would blank the path just merged.
void RatchetTree::set_leaf(LeafIndex index, LeafNode leaf) {
  fault_unless(index.value < leaf_count(), "leaf index outside the ratchet tree");
  nodes_[index.node().value] = Node(std::move(leaf));
}

void RatchetTree::blank_direct_path(LeafIndex index) {
  for (NodeIndex p : direct_path(index.node(), leaf_count())) blank(p);
}

void RatchetTree::update_leaf(LeafIndex index, LeafNode leaf) {
  set_leaf(index, std::move(leaf));
  blank_direct_path(index);
}

void RatchetTree::remove_leaf(LeafIndex index) {
  fault_unless(index.value < leaf_count(), "leaf index outside the ratchet tree");
  blank(index.node());
  blank_direct_path(index);
  truncate();
}

// Dropping the root and its right half leaves the old left child as the new root. With 4 leaves
// and nodes 4 to 6 blank, the array shrinks from 7 to 3 nodes, and the test runs again on the
// smaller tree. A single leaf is kept even when blank.
void RatchetTree::truncate() {
  while (leaf_count() > 1) {
    std::size_t r = root_index().value;
    bool right_blank = std::all_of(nodes_.begin() + static_cast<std::ptrdiff_t>(r + 1), nodes_.end(),
                                   [](const std::optional<Node>& n) { return !n.has_value(); });
    if (!right_blank) return;
    nodes_.resize(r);
  }
}

std::expected<Bytes, MlsLibError> RatchetTree::merge_path(LeafIndex sender, std::span<const Bytes> public_keys) {
  if (sender.value >= leaf_count()) return std::unexpected(invalid_input("update path sender outside the tree"));
  // Blanks the whole direct path, so nodes that the filter skips end up blank rather than keeping
  // old keys.
  blank_direct_path(sender);
  std::vector<PathStep> path = filtered_direct_path(sender);
  if (path.size() != public_keys.size()) {
    return std::unexpected(invalid_input("update path has " + std::to_string(public_keys.size()) +
                                         " nodes for a filtered direct path of " + std::to_string(path.size())));
  }
  for (std::size_t i = 0; i < path.size(); ++i) {
    nodes_[path[i].node.value] = Node(ParentNode{public_keys[i], {}, {}});
  }
  // Top down: each node carries the parent hash of the next node above it.
  Bytes above;
  // parent_hash() reads the node's own parent_hash field, so that must be filled before the node
  // is hashed. For path nodes 1 and 3, node 3 gets an empty value, node 1 the hash of node 3, and
  // the caller the hash of node 1. An empty path returns an empty value.
  for (std::size_t i = path.size(); i-- > 0;) {
    nodes_[path[i].node.value]->get_if<ParentNode>()->parent_hash = above;
    above = parent_hash(path[i].node, path[i].copath_child);
  }
  return above;
}

// Hashes children before their parent. Leaves in blanked are hashed as if absent and dropped from
// the unmerged lists, which gives the hash the subtree had without them. When all is given it
// needs a slot for every node index, and each digest is stored there on the way up.
Bytes RatchetTree::subtree_hash(NodeIndex x, std::span<const std::uint32_t> blanked, std::vector<Bytes>* all) const {
  TlsWriter w;
  if (std::optional<LeafIndex> l = leaf_of(x)) {
    tls_write(w, NodeType::Leaf);
    w.u32(l->value);
    const LeafNode* node = leaf(*l);
    bool present = node != nullptr && !contains(blanked, l->value);
    w.u8(present ? 1 : 0);
    if (present) tls_write(w, *node);
  } else {
    Bytes left_hash = subtree_hash(*left(x), blanked, all);
    Bytes right_hash = subtree_hash(*right(x), blanked, all);
    tls_write(w, NodeType::Parent);
    const ParentNode* node = parent_node(x);
    w.u8(node != nullptr ? 1 : 0);
    if (node != nullptr) {
      w.opaque(node->encryption_key);
      w.opaque(node->parent_hash);
      std::size_t start = w.open_vector();
      for (std::uint32_t u : node->unmerged_leaves) {
        if (!contains(blanked, u)) w.u32(u);
      }
      w.close_vector(start);
    }
    w.opaque(left_hash);
    w.opaque(right_hash);
  }
  Bytes digest = hash(w.bytes());
  if (all != nullptr) (*all)[x.value] = digest;
  return digest;
}

Bytes RatchetTree::tree_hash() const {
  if (nodes_.empty()) return {};
  return subtree_hash(root_index(), {}, nullptr);
}

std::vector<Bytes> RatchetTree::tree_hashes() const {
  std::vector<Bytes> all(nodes_.size());
  if (!nodes_.empty()) subtree_hash(root_index(), {}, &all);
  return all;
}

Bytes RatchetTree::parent_hash(NodeIndex p, NodeIndex sibling) const {
  const ParentNode* node = parent_node(p);
  fault_unless(node != nullptr, "parent hash of a blank node");
  // Leaves still unmerged at p joined after its key was set. Leaving them out of the sibling's
  // hash gives the same value as when p was written, so adding members does not break the
  // parent-hash chain.
  ParentHashInput input{node->encryption_key, node->parent_hash, subtree_hash(sibling, node->unmerged_leaves, nullptr)};
  return hash(encode(input));
}

std::optional<LeafIndex> RatchetTree::find_leaf(const LeafNode& wanted) const {
  for (std::uint32_t i = 0; i < leaf_count(); ++i) {
    const LeafNode* l = leaf(LeafIndex{i});
    if (l != nullptr && *l == wanted) return LeafIndex{i};
  }
  return std::nullopt;
}

}  // namespace velkor::platform::mls
