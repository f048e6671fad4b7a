// The public ratchet tree of RFC 9420 (sections 4, 7.1-7.9, 12.1): an
// array of optional nodes over a complete tree of 2^d leaves, with
// resolutions, filtered direct paths, the leaf operations of proposals,
// update-path merging and the tree and parent hashes. Value type, not
// thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/mls/leaf_node.h"
#include "platform/mls/mls_lib_error.h"
#include "platform/mls/tree_math.h"
#include "platform/mls/tree_nodes.h"

namespace velkor::platform::mls {

class RatchetTree {
 public:
  RatchetTree() = default;  // no leaves
  explicit RatchetTree(LeafNode first_leaf);

  // From the ratchet_tree form, extended with blanks to a complete tree.
  // Malformed when it is empty, ends in a blank node, puts a parent at a
  // leaf position (or the reverse), or holds more than 2^31 leaves.
  static std::expected<RatchetTree, MlsLibError> from_nodes(RatchetTreeNodes nodes);
  // The ratchet_tree form: blank nodes after the last non-blank one left out.
  RatchetTreeNodes to_nodes() const;

  std::uint32_t leaf_count() const { return static_cast<std::uint32_t>((nodes_.size() + 1) / 2); }
  std::uint32_t width() const { return static_cast<std::uint32_t>(nodes_.size()); }
  NodeIndex root_index() const { return root(leaf_count()); }

  bool is_blank(NodeIndex x) const { return x.value >= nodes_.size() || !nodes_[x.value].has_value(); }
  // nullptr for a blank node or one outside the tree.
  const LeafNode* leaf(LeafIndex i) const;
  const ParentNode* parent_node(NodeIndex x) const;
  // The HPKE public key of a non-blank node (nullptr when blank).
  const Bytes* encryption_key(NodeIndex x) const;
  // Leaf indices of the non-blank leaves, ascending.
  std::vector<LeafIndex> occupied_leaves() const;

  // Section 4.1.1; leaves in `excluded` (members added by the commit being
  // built) count as blank and are left out of unmerged-leaf lists, as are
  // unmerged leaves that are blank (only in a malformed tree).
  std::vector<NodeIndex> resolution(NodeIndex x, std::span<const LeafIndex> excluded = {}) const;

  struct PathStep {
    NodeIndex node;          // on the filtered direct path
    NodeIndex copath_child;  // its child that is not on the path
  };
  // Section 4.1.2: the direct path without nodes whose copath child has an
  // empty resolution.
  std::vector<PathStep> filtered_direct_path(LeafIndex leaf) const;

  // Add (section 12.1.1): the leftmost blank leaf, extending the tree when
  // there is none; the leaf joins the unmerged lists of its non-blank parents.
  LeafIndex add_leaf(LeafNode leaf);
  // Update (section 12.1.2): replaces the leaf and blanks its direct path.
  void update_leaf(LeafIndex index, LeafNode leaf);
  // Remove (section 12.1.3): blanks the leaf and its direct path, then
  // truncates the tree while its right half is all blank.
  void remove_leaf(LeafIndex index);
  void blank_direct_path(LeafIndex index);
  // REQUIRES: index inside the tree (InternalFault otherwise).
  void set_leaf(LeafIndex index, LeafNode leaf);

  // Merges the public part of an update path (section 7.5): blanks the
  // sender's direct path, puts `public_keys` (one per filtered-direct-path
  // node, in order) on the filtered path with empty unmerged lists and
  // fills their parent hashes. Returns the parent hash the sender's new
  // leaf must carry. InvalidInput when the key count does not match.
  std::expected<Bytes, MlsLibError> merge_path(LeafIndex sender, std::span<const Bytes> public_keys);

  // Tree hash of the root (section 7.8); empty for a tree without leaves.
  Bytes tree_hash() const;
  // Tree hash of every node, by node index.
  std::vector<Bytes> tree_hashes() const;
  // Parent hash of the parent node `p` with copath child `sibling`
  // (section 7.9), the sibling's hash taken over the original subtree.
  Bytes parent_hash(NodeIndex p, NodeIndex sibling) const;

  // The leaf equal to `leaf`, if any.
  std::optional<LeafIndex> find_leaf(const LeafNode& leaf) const;

  friend bool operator==(const RatchetTree&, const RatchetTree&) = default;

 private:
  Bytes subtree_hash(NodeIndex x, std::span<const std::uint32_t> blanked, std::vector<Bytes>* all) const;
  void blank(NodeIndex x) { nodes_[x.value].reset(); }
  void truncate();

  std::vector<std::optional<Node>> nodes_;
};

}  // namespace velkor::platform::mls
