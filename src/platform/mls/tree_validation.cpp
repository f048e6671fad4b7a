/*
 * Checks a ratchet tree in two separate passes that leave it unchanged and stop at the first
 * failure. One recomputes the parent hash for both children of each filled parent node and looks
 * in their resolutions for the one node that carries it. The other walks the node array once,
 * validating leaves, collecting keys in sets to find repeats, and comparing unmerged-leaf lists
 * along the way up from each listed leaf.
 */
#include "platform/mls/tree_validation.h"

#include <algorithm>
#include <set>
#include <string>

#include "platform/mls/leaf_validation.h"

namespace velkor::platform::mls {

namespace {

// The parent hash a node carries: a parent's field, a commit leaf's source.
const Bytes* carried_parent_hash(const RatchetTree& tree, NodeIndex x) {
  // A leaf has a parent hash only if its source is a commit. Null means that there is none, so
  // blank nodes and other leaves never count as a link.
  if (std::optional<LeafIndex> l = leaf_of(x)) {
    const LeafNode* leaf = tree.leaf(*l);
    if (leaf == nullptr) return nullptr;
    const LeafSourceCommit* commit = leaf->source.get_if<LeafSourceCommit>();
    return commit != nullptr ? &commit->parent_hash : nullptr;
  }
  const ParentNode* p = tree.parent_node(x);
  return p != nullptr ? &p->parent_hash : nullptr;
}

// Whether `d` in the resolution of child `c` of `p` links to `p`: the
// unmerged leaves of `p` under `c` are exactly the rest of the resolution.
bool links_to(const RatchetTree& tree, NodeIndex p, NodeIndex c, NodeIndex d, const std::vector<NodeIndex>& res) {
  // Sets make the comparison independent of order. If the resolution is d and node 4, p must list
  // leaf 2 (node 4) and no other leaf below c.
  std::set<std::uint32_t> unmerged_under_c;
  for (std::uint32_t u : tree.parent_node(p)->unmerged_leaves) {
    NodeIndex node = LeafIndex{u}.node();
    if (in_subtree(node, c)) unmerged_under_c.insert(node.value);
  }
  std::set<std::uint32_t> rest;
  for (NodeIndex n : res) {
    if (n != d) rest.insert(n.value);
  }
  return unmerged_under_c == rest;
}

std::string node_name(NodeIndex x) { return "node " + std::to_string(x.value); }

}  // namespace

bool in_subtree(NodeIndex x, NodeIndex root) {
  // A root at level k spans 2^k - 1 indices to each side: root 3 at level 2 covers 0 to 6. Adding
  // half to x, rather than subtracting it from the root, keeps the unsigned values from wrapping.
  std::uint64_t half = (std::uint64_t{1} << level(root)) - 1;
  return std::uint64_t{x.value} + half >= root.value && x.value <= root.value + half;
}

std::expected<void, MlsLibError> verify_parent_hashes(const RatchetTree& tree) {
  // Parents sit at odd indices and have a level above 0, so left() and right() below always return
  // a node.
  for (std::uint32_t i = 1; i < tree.width(); i += 2) {
    NodeIndex p{i};
    if (tree.is_blank(p)) continue;
    int links = 0;
    for (bool left_side : {true, false}) {
      NodeIndex c = left_side ? *left(p) : *right(p);
      NodeIndex s = left_side ? *right(p) : *left(p);
      // The hash for a link through c takes in the other child s, so each side has its own
      // expected value.
      Bytes expected = tree.parent_hash(p, s);
      std::vector<NodeIndex> res = tree.resolution(c);
      for (NodeIndex d : res) {
        const Bytes* carried = carried_parent_hash(tree, d);
        if (carried != nullptr && *carried == expected && links_to(tree, p, c, d, res)) ++links;
      }
    }
    // The count runs over both children first, because two links are rejected just like none.
    if (links != 1) {
      return std::unexpected(protocol_violation("parent " + node_name(p) + " is not parent-hash valid"));
    }
  }
  return {};
}

std::expected<void, MlsLibError> verify_tree_integrity(const RatchetTree& tree, ByteView group_id,
                                                       std::span<const Extension> group_extensions) {
  std::set<std::string> encryption_keys;
  std::set<std::string> signature_keys;
  for (std::uint32_t i = 0; i < tree.width(); ++i) {
    NodeIndex x{i};
    if (tree.is_blank(x)) continue;
    // Leaves and parents share this set, so a leaf key that reappears in a parent node is found
    // too.
    if (!encryption_keys.insert(std::string(as_text(*tree.encryption_key(x)))).second) {
      return std::unexpected(protocol_violation(node_name(x) + " repeats an encryption key of the tree"));
    }
    if (std::optional<LeafIndex> l = leaf_of(x)) {
      const LeafNode& leaf = *tree.leaf(*l);
      LeafContext context{group_id, l->value, group_extensions, std::nullopt};
      if (auto ok = validate_leaf_node(leaf, std::nullopt, context); !ok) {
        MlsLibError error = ok.error();
        error.message = "leaf " + std::to_string(l->value) + ": " + error.message;
        return std::unexpected(error);
      }
      if (!signature_keys.insert(std::string(as_text(leaf.signature_key))).second) {
        return std::unexpected(protocol_violation("leaf " + std::to_string(l->value) + " repeats a signature key"));
      }
      continue;
    }
    for (std::uint32_t u : tree.parent_node(x)->unmerged_leaves) {
      NodeIndex leaf_node = LeafIndex{u}.node();
      // The range test comes first, so that the other two only look at leaves within the tree.
      if (u >= tree.leaf_count() || tree.is_blank(leaf_node) || !in_subtree(leaf_node, x)) {
        return std::unexpected(protocol_violation(node_name(x) + " lists an invalid unmerged leaf"));
      }
      // The path runs upwards and ends at x. If node 7 of an 8-leaf tree lists leaf 0, nodes 1 and
      // 3 must list it as well, unless they are blank.
      for (NodeIndex between : direct_path(leaf_node, tree.leaf_count())) {
        if (between == x) break;
        const ParentNode* p = tree.parent_node(between);
        if (p != nullptr &&
            std::find(p->unmerged_leaves.begin(), p->unmerged_leaves.end(), u) == p->unmerged_leaves.end()) {
          return std::unexpected(protocol_violation(node_name(between) + " lacks unmerged leaf " + std::to_string(u)));
        }
      }
    }
  }
  return {};
}

}  // namespace velkor::platform::mls
