// The tree-operations, tree-validation and treekem vectors: tree hashes,
// resolutions, parent-hash validity, leaf signatures, proposals applied to
// trees, and update paths processed and created by every member.
#include <gtest/gtest.h>

#include <map>

#include "platform/codec/hex.h"
#include "platform/json/reader.h"
#include "platform/mls/leaf_validation.h"
#include "platform/mls/proposals.h"
#include "platform/mls/ratchet_tree.h"
#include "platform/mls/tree_validation.h"
#include "platform/mls/treekem.h"
#include "scripted_random.h"
#include "vector_file.h"

namespace velkor::platform::mls {
namespace {

using testing::hex_member;
using testing::u64_member;

// Decodes the node array and builds the tree from it. ASSERT macros cannot be used in a function
// that returns a value, so a failure is recorded with EXPECT and an empty tree goes back to the
// caller.
RatchetTree tree_from(const Bytes& encoded) {
  auto nodes = decode<RatchetTreeNodes>(encoded);
  EXPECT_TRUE(nodes.has_value()) << (nodes ? "" : nodes.error().display());
  if (!nodes) return {};
  auto tree = RatchetTree::from_nodes(std::move(*nodes));
  EXPECT_TRUE(tree.has_value()) << (tree ? "" : tree.error().display());
  return tree ? std::move(*tree) : RatchetTree{};
}

TEST(TreeOperationsVector, ProposalsChangeTreesAsPublished) {
  json::Value vectors = testing::load_vectors("mls/tree-operations.cs1.json");
  ASSERT_EQ(vectors.as_array().size(), 5u);
  for (const json::Value& v : vectors.as_array()) {
    RatchetTree tree = tree_from(hex_member(v, "tree_before"));
    // Checking the hash before the change separates a loading error from an error in applying the
    // proposal.
    EXPECT_EQ(tree.tree_hash(), hex_member(v, "tree_hash_before"));
    auto proposal = decode<Proposal>(hex_member(v, "proposal"));
    ASSERT_TRUE(proposal.has_value());
    LeafIndex sender{static_cast<std::uint32_t>(u64_member(v, "proposal_sender"))};
    if (const Add* add = proposal->get_if<Add>()) {
      tree.add_leaf(add->key_package.leaf_node);
    } else if (const Update* update = proposal->get_if<Update>()) {
      // Of the three proposals only Update depends on the sender, whose own leaf it replaces; Add
      // is given no position, and Remove carries its target index.
      tree.update_leaf(sender, update->leaf_node);
    } else if (const Remove* remove = proposal->get_if<Remove>()) {
      tree.remove_leaf(LeafIndex{remove->removed});
    } else {
      ADD_FAILURE() << "unexpected proposal type";
    }
    // The encoded form is compared as well as the hash, so the exact node array must match,
    // including where it ends.
    EXPECT_EQ(encode(tree.to_nodes()), hex_member(v, "tree_after"));
    EXPECT_EQ(tree.tree_hash(), hex_member(v, "tree_hash_after"));
  }
}

TEST(TreeValidationVector, ResolutionsHashesParentHashesAndSignatures) {
  json::Value vectors = testing::load_vectors("mls/tree-validation.cs1.json");
  ASSERT_EQ(vectors.as_array().size(), 14u);
  for (const json::Value& v : vectors.as_array()) {
    RatchetTree tree = tree_from(hex_member(v, "tree"));
    const json::Array& resolutions = v.find("resolutions")->as_array();
    const json::Array& hashes = v.find("tree_hashes")->as_array();
    // Both lists hold one entry per node of the complete tree, blank nodes included, and the loop
    // below indexes them by node number.
    ASSERT_EQ(resolutions.size(), tree.width());
    ASSERT_EQ(hashes.size(), tree.width());
    std::vector<Bytes> computed = tree.tree_hashes();
    for (std::uint32_t i = 0; i < tree.width(); ++i) {
      std::vector<std::uint32_t> expected;
      for (const json::Value& n : resolutions[i].as_array()) expected.push_back(*json::read_u32(n));
      std::vector<std::uint32_t> actual;
      // Order matters here, not just membership: in MLS the ciphertexts of an update path node
      // follow the order of the resolution.
      for (NodeIndex n : tree.resolution(NodeIndex{i})) actual.push_back(n.value);
      EXPECT_EQ(actual, expected) << "resolution of node " << i;
      EXPECT_EQ(computed[i], *codec::hex_decode(hashes[i].as_string())) << "tree hash of node " << i;
    }
    // The single tree hash has to be the root's entry in the per-node list.
    EXPECT_EQ(tree.tree_hash(), computed[tree.root_index().value]);
    auto parent_hashes = verify_parent_hashes(tree);
    EXPECT_TRUE(parent_hashes.has_value()) << parent_hashes.error().display();
    // The group id is needed because leaves that come from an update or a commit sign over it.
    auto integrity = verify_tree_integrity(tree, hex_member(v, "group_id"), {});
    EXPECT_TRUE(integrity.has_value()) << integrity.error().display();
  }
}

// Each case edits a node array taken from the original tree and rebuilds a tree from it. The
// rebuilt arrays are still well formed, so the refusal has to come from the verification functions
// and not from from_nodes.
TEST(TreeValidationVector, TamperedTreesAreRefused) {
  json::Value vectors = testing::load_vectors("mls/tree-validation.cs1.json");
  const json::Value& v = vectors.as_array().back();
  Bytes group_id = hex_member(v, "group_id");
  RatchetTree original = tree_from(hex_member(v, "tree"));

  RatchetTreeNodes nodes = original.to_nodes();
  NodeIndex root = original.root_index();
  ASSERT_TRUE(nodes[root.value].has_value());
  // A parent hash covers the encryption key of the parent, so one flipped bit at the root breaks
  // the link stored below it.
  nodes[root.value]->get_if<ParentNode>()->encryption_key[0] ^= 1;
  RatchetTree changed_key = *RatchetTree::from_nodes(nodes);
  EXPECT_EQ(verify_parent_hashes(changed_key).error().kind, MlsLibError::Kind::ProtocolViolation);

  nodes = original.to_nodes();
  nodes[0]->get_if<LeafNode>()->signature[0] ^= 1;
  RatchetTree bad_signature = *RatchetTree::from_nodes(nodes);
  EXPECT_EQ(verify_tree_integrity(bad_signature, group_id, {}).error().kind, MlsLibError::Kind::InvalidSignature);
  // The unchanged tree under a different group id fails in the same way as a damaged signature,
  // since the id is part of what some leaves sign.
  EXPECT_EQ(verify_tree_integrity(original, Bytes{1, 2, 3}, {}).error().kind, MlsLibError::Kind::InvalidSignature);

  nodes = original.to_nodes();
  // Node 2 is leaf 1, so the first two members now share one leaf and its keys. The test asks only
  // for a refusal, not for a particular kind of error.
  nodes[2] = nodes[0];
  RatchetTree repeated_leaf = *RatchetTree::from_nodes(nodes);
  EXPECT_FALSE(verify_tree_integrity(repeated_leaf, group_id, {}).has_value());
}

TEST(RatchetTree, MalformedArraysAreRefused) {
  LeafNode leaf;
  // In turn: an empty array, an array that ends in a blank node, a parent at the even index 0, and
  // a leaf at the odd index 1.
  EXPECT_EQ(RatchetTree::from_nodes({}).error().kind, MlsLibError::Kind::Malformed);
  EXPECT_EQ(RatchetTree::from_nodes({Node(leaf), std::nullopt}).error().kind, MlsLibError::Kind::Malformed);
  EXPECT_EQ(RatchetTree::from_nodes({Node(ParentNode{})}).error().kind, MlsLibError::Kind::Malformed);
  EXPECT_EQ(RatchetTree::from_nodes({Node(leaf), Node(leaf)}).error().kind, MlsLibError::Kind::Malformed);
  // A lone trailing leaf is extended to a complete tree of four leaves.
  auto tree = RatchetTree::from_nodes({Node(leaf), std::nullopt, std::nullopt, std::nullopt, Node(leaf)});
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(tree->leaf_count(), 4u);
  // The complete tree has 7 nodes, but the two blank ones at the end are left out again when the
  // array is written.
  EXPECT_EQ(tree->to_nodes().size(), 5u);
}

// The private state of one member. The first entry of keys belongs to the leaf itself, and the
// rest are the pairs of the ancestors whose path secrets the member knows.
struct PrivateLeaf {
  LeafIndex index;
  Bytes signature_private_key;
  std::vector<HpkeKeyPair> keys;
};

// Works in two halves for each update path. First the published path is merged into a copy of the
// tree and opened by the other members, with the results compared to the vector. Then the same
// sender creates a new path, and the members must reach the sender's tree and commit secret.
TEST(TreeKemVector, UpdatePathsAreProcessedAndCreatedByEveryMember) {
  json::Value vectors = testing::load_vectors("mls/treekem.cs1.json");
  ASSERT_EQ(vectors.as_array().size(), 11u);
  for (const json::Value& v : vectors.as_array()) {
    RatchetTree tree = tree_from(hex_member(v, "ratchet_tree"));
    GroupContext base;
    base.group_id = hex_member(v, "group_id");
    base.epoch = u64_member(v, "epoch");
    base.confirmed_transcript_hash = hex_member(v, "confirmed_transcript_hash");

    std::map<std::uint32_t, PrivateLeaf> leaves;
    for (const json::Value& p : v.find("leaves_private")->as_array()) {
      PrivateLeaf leaf{
          LeafIndex{static_cast<std::uint32_t>(u64_member(p, "index"))}, hex_member(p, "signature_priv"), {}};
      Bytes encryption_priv = hex_member(p, "encryption_priv");
      leaf.keys.push_back(HpkeKeyPair{SecretBytes(encryption_priv), *hpke_public_key(encryption_priv)});
      EXPECT_EQ(leaf.keys[0].public_key, tree.leaf(leaf.index)->encryption_key);
      for (const json::Value& s : p.find("path_secrets")->as_array()) {
        NodeIndex node{static_cast<std::uint32_t>(u64_member(s, "node"))};
        // A path secret fully determines the key pair of its node, so the derived public key must
        // equal the one in the tree.
        HpkeKeyPair keys = node_key_pair(hex_member(s, "path_secret"));
        ASSERT_NE(tree.encryption_key(node), nullptr);
        EXPECT_EQ(keys.public_key, *tree.encryption_key(node));
        leaf.keys.push_back(std::move(keys));
      }
      leaves.emplace(leaf.index.value, std::move(leaf));
    }

    for (const json::Value& u : v.find("update_paths")->as_array()) {
      LeafIndex sender{static_cast<std::uint32_t>(u64_member(u, "sender"))};
      auto path = decode<UpdatePath>(hex_member(u, "update_path"));
      ASSERT_TRUE(path.has_value());
      // A copy, because each update path in the vector starts from the same tree.
      RatchetTree after = tree;
      std::vector<Bytes> keys;
      for (const UpdatePathNode& n : path->nodes) keys.push_back(n.encryption_key);
      // Merging comes before the leaf is set, since it yields the parent hash that the new leaf
      // must already carry. The parent hashes can only be verified once both steps are done.
      auto leaf_parent_hash = after.merge_path(sender, keys);
      ASSERT_TRUE(leaf_parent_hash.has_value());
      EXPECT_EQ(path->leaf_node.source.get_if<LeafSourceCommit>()->parent_hash, *leaf_parent_hash);
      after.set_leaf(sender, path->leaf_node);
      EXPECT_TRUE(verify_parent_hashes(after).has_value());
      // A commit leaf signs over the group id and its own leaf index, so both go into the context.
      EXPECT_TRUE(validate_leaf_node(path->leaf_node, LeafNodeSource::Commit,
                                     LeafContext{base.group_id, sender.value, {}, std::nullopt})
                      .has_value());
      EXPECT_EQ(after.tree_hash(), hex_member(u, "tree_hash_after"));
      GroupContext context = base;
      // The path secrets are encrypted under the context with the new tree hash, so it can be
      // filled in only after the path and leaf are in place.
      context.tree_hash = after.tree_hash();

      const json::Array& expected_secrets = u.find("path_secrets")->as_array();
      for (const auto& [index, leaf] : leaves) {
        // The sender is skipped, as the path holds no ciphertext meant for it.
        if (index == sender.value) continue;
        auto result = decap(after, sender, leaf.index, *path, leaf.keys, context, {});
        ASSERT_TRUE(result.has_value()) << result.error().display();
        // Receivers can decrypt different path secrets, depending on where their branch meets the
        // sender's path, so the expected ones are listed by leaf index. The commit secret is the
        // same for all of them.
        EXPECT_EQ(Bytes(result->path_secret.view().begin(), result->path_secret.view().end()),
                  *codec::hex_decode(expected_secrets[index].as_string()));
        EXPECT_EQ(Bytes(result->commit_secret.view().begin(), result->commit_secret.view().end()),
                  hex_member(u, "commit_secret"));
      }

      // The sender builds a fresh path that every other member can open.
      RatchetTree fresh = tree;
      testing::ScriptedRandom random(Bytes{7, 1, 9, 3, 5});
      // Changes fresh in place and returns the path, the context used for encryption and the
      // commit secret. The context handed in has no tree hash yet, which is why the receivers
      // below use the returned one.
      auto created =
          encap(fresh, sender, *tree.leaf(sender), leaves.at(sender.value).signature_private_key, base, {}, random);
      ASSERT_TRUE(created.has_value()) << created.error().display();
      EXPECT_TRUE(verify_parent_hashes(fresh).has_value());
      for (const auto& [index, leaf] : leaves) {
        if (index == sender.value) continue;
        RatchetTree merged = tree;
        std::vector<Bytes> fresh_keys;
        for (const UpdatePathNode& n : created->path.nodes) fresh_keys.push_back(n.encryption_key);
        ASSERT_TRUE(merged.merge_path(sender, fresh_keys).has_value());
        merged.set_leaf(sender, created->path.leaf_node);
        // A receiver knows only the old tree and the path, and must arrive at exactly the sender's
        // tree; otherwise their tree hashes, and so their contexts, would differ.
        EXPECT_EQ(merged, fresh);
        auto result = decap(merged, sender, leaf.index, created->path, leaf.keys, created->context, {});
        ASSERT_TRUE(result.has_value()) << result.error().display();
        // No published value exists for a newly made path, so agreement between the two sides is
        // the check.
        EXPECT_EQ(result->commit_secret, created->commit_secret);
      }
    }
  }
}

}  // namespace
}  // namespace velkor::platform::mls
