// TreeKEM (RFC 9420 sections 7.4-7.6): building the committer's new path
// with its encrypted path secrets, and recovering the path secrets and
// commit secret from a received UpdatePath. A member's private view of an
// epoch is the list of HPKE key pairs it holds for nodes of the tree.
// Stateless functions.
#pragma once

#include <expected>
#include <span>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/crypto/random.h"
#include "platform/mls/group_info.h"
#include "platform/mls/hpke.h"
#include "platform/mls/mls_lib_error.h"
#include "platform/mls/ratchet_tree.h"
#include "platform/mls/tree_nodes.h"

namespace velkor::platform::mls {

// node_priv, node_pub = KEM.DeriveKeyPair(DeriveSecret(path_secret, "node")).
HpkeKeyPair node_key_pair(ByteView path_secret);

// The key pair in `keys` whose public key is `public_key`, if any.
const HpkeKeyPair* find_key_pair(std::span<const HpkeKeyPair> keys, ByteView public_key);

std::vector<HpkeKeyPair> clone_key_pairs(std::span<const HpkeKeyPair> keys);

struct EncapResult {
  UpdatePath path;
  GroupContext context;                   // the provisional context, tree hash filled in
  std::vector<SecretBytes> path_secrets;  // one per filtered-direct-path node, in path order
  SecretBytes commit_secret;
  std::vector<HpkeKeyPair> key_pairs;  // the new leaf's and the path nodes'
};

// Gives the committer at `committer` a fresh leaf key and new path keys in
// `tree` (the tree after the commit's proposals). `leaf` supplies the
// credential, capabilities and extensions of the new leaf; its keys,
// source and signature are replaced. `context` is the provisional group
// context without its tree hash. Path secrets are encrypted to the
// resolutions of the copath nodes without `new_leaves`.
std::expected<EncapResult, MlsLibError> encap(RatchetTree& tree, LeafIndex committer, LeafNode leaf,
                                              ByteView signature_private_key, GroupContext context,
                                              std::span<const LeafIndex> new_leaves, crypto::RandomSource& random);

struct DecapResult {
  SecretBytes path_secret;  // the one decrypted, at the lowest common ancestor
  SecretBytes commit_secret;
  std::vector<HpkeKeyPair> key_pairs;  // derived for the path nodes above the receiver
};

// Recovers the path secrets of `path`, already merged into `tree`, for the
// member at `receiver` holding `own_keys`. `context` is the provisional
// group context. ProtocolViolation for a ciphertext count that does not
// match the resolution or a derived key that differs from the path's;
// NotFound when the receiver holds no key to decrypt with.
std::expected<DecapResult, MlsLibError> decap(const RatchetTree& tree, LeafIndex sender, LeafIndex receiver,
                                              const UpdatePath& path, std::span<const HpkeKeyPair> own_keys,
                                              const GroupContext& context, std::span<const LeafIndex> new_leaves);

}  // namespace velkor::platform::mls
