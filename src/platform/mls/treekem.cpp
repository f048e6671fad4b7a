/*
 * Replaces the keys on the path from one leaf to the root and lets the other members follow.
 * encap() derives a chain of path secrets, puts the public keys into the tree, signs the new leaf
 * and encrypts each secret to the copath side of its node. decap() opens one of these secrets for
 * a receiver, derives those above it and compares each public key with the received path. Both
 * rely on the same filtered path and resolution order, since nodes and ciphertexts are matched by
 * position alone.
 */
#include "platform/mls/treekem.h"

#include <algorithm>
#include <string>

#include "platform/mls/labelled_crypto.h"
#include "platform/mls/tree_validation.h"

namespace velkor::platform::mls {

HpkeKeyPair node_key_pair(ByteView path_secret) {
  // The label "node" keeps this derivation apart from the "path" chain, so a node's private key
  // does not reveal the next path secret.
  SecretBytes node_secret = derive_secret(path_secret, "node");
  return hpke_derive_key_pair(node_secret.view());
}

const HpkeKeyPair* find_key_pair(std::span<const HpkeKeyPair> keys, ByteView public_key) {
  auto it = std::find_if(keys.begin(), keys.end(), [&](const HpkeKeyPair& k) {
    return std::equal(k.public_key.begin(), k.public_key.end(), public_key.begin(), public_key.end());
  });
  // The pointer refers into the caller's key storage and is valid only as long as that storage
  // stays in place.
  return it == keys.end() ? nullptr : &*it;
}

std::vector<HpkeKeyPair> clone_key_pairs(std::span<const HpkeKeyPair> keys) {
  std::vector<HpkeKeyPair> out;
  out.reserve(keys.size());
  for (const HpkeKeyPair& k : keys) out.push_back(HpkeKeyPair{k.private_key.clone(), k.public_key});
  return out;
}

std::expected<EncapResult, MlsLibError> encap(RatchetTree& tree, LeafIndex committer, LeafNode leaf,
                                              ByteView signature_private_key, GroupContext context,
                                              std::span<const LeafIndex> new_leaves, crypto::RandomSource& random) {
  EncapResult out;
  HpkeKeyPair leaf_keys = hpke_generate_key_pair(random);
  // The tree is modified in place from here on, so after an error return it no longer has its
  // former contents.
  tree.blank_direct_path(committer);
  std::vector<RatchetTree::PathStep> steps = tree.filtered_direct_path(committer);

  // path_secret[0] is random, each next one derived; the one after the
  // last node is the commit secret.
  SecretBytes secret(kHashSize);
  random.fill(secret.mutable_view());
  std::vector<Bytes> public_keys;
  // Both the key pair and the next secret are derived before the current secret is moved away.
  // With two steps, secrets 0 and 1 are stored and secret 2 is left over.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    HpkeKeyPair keys = node_key_pair(secret.view());
    public_keys.push_back(keys.public_key);
    out.key_pairs.push_back(std::move(keys));
    SecretBytes next = derive_secret(secret.view(), "path");
    out.path_secrets.push_back(std::move(secret));
    secret = std::move(next);
  }
  // With no steps at all, the random starting secret itself becomes the commit secret.
  out.commit_secret = std::move(secret);

  // The leaf must carry the parent hash that results from the new path keys, and its signature
  // covers that hash. Merging therefore comes before signing, and signing before the leaf enters
  // the tree.
  auto leaf_parent_hash = tree.merge_path(committer, public_keys);
  if (!leaf_parent_hash) return std::unexpected(leaf_parent_hash.error());
  leaf.encryption_key = leaf_keys.public_key;
  leaf.source = LeafSourceCommit{std::move(*leaf_parent_hash)};
  auto signature =
      sign_with_label(signature_private_key, "LeafNodeTBS", leaf_node_tbs(leaf, context.group_id, committer.value));
  if (!signature) return std::unexpected(signature.error());
  leaf.signature = std::move(*signature);
  tree.set_leaf(committer, leaf);
  // The leaf's pair goes to the front, so key_pairs[i + 1] belongs to path_secrets[i].
  out.key_pairs.insert(out.key_pairs.begin(), std::move(leaf_keys));

  // The tree hash is taken after the new leaf is set. The encoded context is bound into each
  // ciphertext, so a receiver can decrypt only with an identical context.
  context.tree_hash = tree.tree_hash();
  Bytes encoded_context = encode(context);
  out.path.leaf_node = std::move(leaf);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    UpdatePathNode node{public_keys[i], {}};
    // One ciphertext is added per resolution node, in resolution order; an empty resolution leaves
    // the list empty.
    for (NodeIndex n : tree.resolution(steps[i].copath_child, new_leaves)) {
      auto ciphertext = encrypt_with_label(*tree.encryption_key(n), "UpdatePathNode", encoded_context,
                                           out.path_secrets[i].view(), random);
      if (!ciphertext) return std::unexpected(ciphertext.error());
      node.encrypted_path_secret.push_back(std::move(*ciphertext));
    }
    out.path.nodes.push_back(std::move(node));
  }
  out.context = std::move(context);
  return out;
}

std::expected<DecapResult, MlsLibError> decap(const RatchetTree& tree, LeafIndex sender, LeafIndex receiver,
                                              const UpdatePath& path, std::span<const HpkeKeyPair> own_keys,
                                              const GroupContext& context, std::span<const LeafIndex> new_leaves) {
  std::vector<RatchetTree::PathStep> steps = tree.filtered_direct_path(sender);
  // Path nodes carry no index of their own, and the equal length is what allows path.nodes to be
  // indexed by step below.
  if (steps.size() != path.nodes.size()) {
    return std::unexpected(protocol_violation("update path length does not match the filtered direct path"));
  }
  // The first step whose copath child lies above the receiver is the lowest node that both paths
  // share. The sender itself is under no copath child and gets the error.
  auto first = std::find_if(steps.begin(), steps.end(), [&](const RatchetTree::PathStep& s) {
    return in_subtree(receiver.node(), s.copath_child);
  });
  if (first == steps.end()) return std::unexpected(invalid_input("the receiver is not below the update path"));
  auto i = static_cast<std::size_t>(first - steps.begin());

  std::vector<NodeIndex> res = tree.resolution(first->copath_child, new_leaves);
  const std::vector<HpkeCiphertext>& ciphertexts = path.nodes[i].encrypted_path_secret;
  if (ciphertexts.size() != res.size()) {
    return std::unexpected(protocol_violation("update path node has " + std::to_string(ciphertexts.size()) +
                                              " ciphertexts for a resolution of " + std::to_string(res.size())));
  }
  // The first resolution node with a held key decides: if its ciphertext fails to decrypt, no
  // later one is tried.
  for (std::size_t k = 0; k < res.size(); ++k) {
    const HpkeKeyPair* keys = find_key_pair(own_keys, *tree.encryption_key(res[k]));
    if (keys == nullptr) continue;
    auto secret = decrypt_with_label(keys->private_key.view(), keys->public_key, "UpdatePathNode", encode(context),
                                     ciphertexts[k].kem_output, ciphertexts[k].ciphertext);
    if (!secret) return std::unexpected(secret.error());
    DecapResult out;
    out.path_secret = secret->clone();
    SecretBytes current = std::move(*secret);
    // With four steps and i = 1, this derives the pairs for steps 1, 2 and 3, and the secret
    // following step 3 is the commit secret. A mismatch returns before any partial result gets
    // out.
    for (std::size_t j = i; j < steps.size(); ++j) {
      HpkeKeyPair derived = node_key_pair(current.view());
      if (derived.public_key != path.nodes[j].encryption_key) {
        return std::unexpected(protocol_violation("a derived path key differs from the update path"));
      }
      out.key_pairs.push_back(std::move(derived));
      current = derive_secret(current.view(), "path");
    }
    out.commit_secret = std::move(current);
    return out;
  }
  return std::unexpected(MlsLibError(MlsLibError::Kind::NotFound, "no private key to decrypt the update path"));
}

}  // namespace velkor::platform::mls
