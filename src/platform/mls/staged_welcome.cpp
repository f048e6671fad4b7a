/*
 * Turns a Welcome into a group in two phases. stage() finds the key package the Welcome was made
 * for, decrypts the group secrets and then the GroupInfo, and checks the ratchet tree, signature
 * and confirmation tag before it builds the group in memory. install() then writes the key pairs
 * and the group to storage and hands the group over. The order within stage() matters, as each
 * step uses keys or data that an earlier one decrypted or checked.
 */
#include "platform/mls/staged_welcome.h"

#include <algorithm>

#include "platform/crypto/aead.h"
#include "platform/mls/extensions.h"
#include "platform/mls/group_internal.h"
#include "platform/mls/key_packages.h"
#include "platform/mls/key_schedule.h"
#include "platform/mls/labelled_crypto.h"
#include "platform/mls/leaf_validation.h"
#include "platform/mls/transcript_hash.h"
#include "platform/mls/tree_validation.h"
#include "platform/mls/treekem.h"

namespace velkor::platform::mls {

namespace {

MlsLibError not_found(std::string text) { return MlsLibError(MlsLibError::Kind::NotFound, std::move(text)); }

// The PSK secret of a Welcome: a joiner has no group to take resumption
// PSKs from, so only stored external PSKs can be used.
std::expected<SecretBytes, MlsLibError> welcome_psk_secret(StorageProvider& storage,
                                                           std::span<const PreSharedKeyId> psks) {
  // Filled in the order of psks, since psk_secret() is given both lists and must pair each id with
  // its own secret. An empty list is passed on as it is.
  std::vector<SecretBytes> secrets;
  for (const PreSharedKeyId& id : psks) {
    const ExternalPskId* external = id.psk.get_if<ExternalPskId>();
    if (external == nullptr) return std::unexpected(not_found("resumption PSK not available to a joiner"));
    JsonIn<PskBundle> psk;
    auto found = storage.read(StorageEntry::Psk, ExternalPskKey{external->psk_id}, psk);
    // A failed read and a missing entry are told apart: the storage error is passed on, while
    // absence becomes NotFound.
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(not_found("external PSK not available"));
    secrets.push_back(std::move(psk.value->secret));
  }
  return psk_secret(psks, secrets);
}

// Takes the first ratchet tree extension; one that doesn't decode is an error and the search does
// not go on.
std::expected<RatchetTreeNodes, MlsLibError> tree_from_extension(const GroupInfo& info) {
  for (const Extension& e : info.extensions) {
    if (e.extension_type != ExtensionType::RatchetTree) continue;
    auto extension = decode<RatchetTreeExtension>(e.extension_data);
    if (!extension) return std::unexpected(extension.error());
    return std::move(extension->nodes);
  }
  return std::unexpected(invalid_input("the GroupInfo carries no ratchet tree and none was given"));
}

}  // namespace

std::expected<StagedWelcome, MlsLibError> StagedWelcome::stage(StorageProvider& storage, const JoinConfig& config,
                                                               const Welcome& welcome,
                                                               const RatchetTreeNodes* outside_tree) {
  if (welcome.cipher_suite != kCipherSuite) return std::unexpected(unsupported("Welcome of another cipher suite"));
  std::optional<KeyPackageBundle> bundle;
  const EncryptedGroupSecrets* entry = nullptr;
  // A Welcome can address several new members, so the entries are tried until one names a key
  // package held in storage. A storage error ends the search at once. The entry pointer refers
  // into welcome.secrets, so nothing is copied.
  for (const EncryptedGroupSecrets& candidate : welcome.secrets) {
    auto loaded = load_key_package(storage, candidate.new_member);
    if (!loaded) return std::unexpected(loaded.error());
    if (*loaded) {
      bundle = std::move(*loaded);
      entry = &candidate;
      break;
    }
  }
  if (!bundle) return std::unexpected(not_found("the Welcome names no key package of this member"));
  const KeyPackage& key_package = bundle->key_package;

  // The encrypted GroupInfo is passed as context, which ties these secrets to this Welcome: they
  // don't decrypt next to another GroupInfo.
  auto secrets_bytes =
      decrypt_with_label(bundle->init_private_key.view(), key_package.init_key, "Welcome", welcome.encrypted_group_info,
                         entry->encrypted_group_secrets.kem_output, entry->encrypted_group_secrets.ciphertext);
  if (!secrets_bytes) return std::unexpected(secrets_bytes.error());
  auto group_secrets = decode<GroupSecrets>(secrets_bytes->view());
  if (!group_secrets) return std::unexpected(group_secrets.error());
  // A key package is meant for a single join, so it goes as soon as its secrets are decoded; a
  // last-resort one is kept for further Welcomes. bundle holds the private keys in memory for the
  // rest of the function.
  if (!is_last_resort(key_package)) VELKOR_TRY(delete_key_package(storage, entry->new_member));

  auto psk = welcome_psk_secret(storage, group_secrets->psks);
  if (!psk) return std::unexpected(psk.error());
  // The group context is still inside the encrypted GroupInfo, so this first derivation passes an
  // empty one. Only its welcome secret is used, which doesn't depend on the context. The joiner
  // secret is cloned because the full derivation below needs it again.
  KeyScheduleEpoch probe = derive_epoch_from_joiner(group_secrets->joiner_secret.clone(), psk->view(), {});
  WelcomeKeys keys = welcome_keys(probe.welcome_secret.view());
  auto info_bytes = crypto::aes128gcm_open(keys.key.view(), keys.nonce.view(), {}, welcome.encrypted_group_info);
  if (!info_bytes) {
    return std::unexpected(MlsLibError(MlsLibError::Kind::DecryptionFailed, "GroupInfo does not authenticate"));
  }
  auto info = decode<GroupInfo>(*info_bytes);
  if (!info) return std::unexpected(info.error());
  const GroupContext& context = info->group_context;
  if (context.version != ProtocolVersion::Mls10 || context.cipher_suite != key_package.cipher_suite) {
    return std::unexpected(unsupported("GroupInfo of another version or cipher suite"));
  }

  RatchetTreeNodes nodes;
  // A tree given by the caller wins over one in the GroupInfo. Either way it goes through the same
  // checks below.
  if (outside_tree != nullptr) {
    nodes = *outside_tree;
  } else {
    auto from_extension = tree_from_extension(*info);
    if (!from_extension) return std::unexpected(from_extension.error());
    nodes = std::move(*from_extension);
  }
  auto tree = RatchetTree::from_nodes(std::move(nodes));
  if (!tree) return std::unexpected(tree.error());
  // Ties the tree to the GroupInfo. The signature checked below covers the group context, and with
  // it this hash, so it vouches for the tree as well.
  if (tree->tree_hash() != context.tree_hash) {
    return std::unexpected(protocol_violation("the ratchet tree does not match the GroupInfo's tree hash"));
  }
  LeafIndex signer{info->signer};
  const LeafNode* signer_leaf = signer.value < tree->leaf_count() ? tree->leaf(signer) : nullptr;
  if (signer_leaf == nullptr) return std::unexpected(protocol_violation("the GroupInfo signer is no member"));
  // The key comes from the signer's leaf in the tree, so the tree has to be built and the leaf
  // found before the signature can be checked.
  VELKOR_TRY(verify_with_label(signer_leaf->signature_key, "GroupInfoTBS", group_info_tbs(*info), info->signature));
  VELKOR_TRY(verify_parent_hashes(*tree));
  VELKOR_TRY(verify_tree_integrity(*tree, context.group_id, context.extensions));

  // Compares the whole leaf node, not just a key, so the tree must hold exactly the leaf published
  // in the key package.
  std::optional<LeafIndex> own_leaf = tree->find_leaf(key_package.leaf_node);
  if (!own_leaf) return std::unexpected(protocol_violation("the tree does not hold this member's leaf"));
  for (const Extension& e : context.extensions) {
    const std::vector<ExtensionType>& supported = key_package.leaf_node.capabilities.extensions;
    // Default extensions need no entry in the capabilities; any other one in the group context
    // must be listed in this member's own leaf.
    if (!is_default_extension(e.extension_type) &&
        std::find(supported.begin(), supported.end(), e.extension_type) == supported.end()) {
      return std::unexpected(unsupported("the group uses an extension this member does not support"));
    }
  }

  std::vector<HpkeKeyPair> key_pairs;
  // The leaf's own key pair is always there. Without a path secret it is the only one this member
  // starts with.
  key_pairs.push_back(HpkeKeyPair{bundle->encryption_private_key.clone(), key_package.leaf_node.encryption_key});
  if (group_secrets->path_secret) {
    // The path secret belongs to the lowest node the signer's path shares
    // with this member; the signer derived the next ones along its
    // filtered direct path.
    NodeIndex ancestor = common_ancestor(own_leaf->node(), signer.node());
    std::vector<RatchetTree::PathStep> steps = tree->filtered_direct_path(signer);
    auto first =
        std::find_if(steps.begin(), steps.end(), [&](const RatchetTree::PathStep& s) { return s.node == ancestor; });
    if (first == steps.end()) return std::unexpected(protocol_violation("the path secret names no node of the path"));
    SecretBytes secret = group_secrets->path_secret->path_secret.clone();
    for (auto step = first; step != steps.end(); ++step) {
      HpkeKeyPair derived = node_key_pair(secret.view());
      const Bytes* public_key = tree->encryption_key(step->node);
      // Each derived public key must match the one in the tree; otherwise this member would hold a
      // private key that can't open what others encrypt to that node.
      if (public_key == nullptr || *public_key != derived.public_key) {
        return std::unexpected(protocol_violation("a key derived from the path secret differs from the tree"));
      }
      key_pairs.push_back(std::move(derived));
      // Moves to the next node of the filtered path, not simply to the parent, because the signer
      // derived no secret for nodes the filter left out.
      secret = derive_secret(secret.view(), "path");
    }
  }

  // The real derivation, now with the group context. It uses up the joiner secret, which is not
  // needed after this.
  KeyScheduleEpoch epoch = derive_epoch_from_joiner(std::move(group_secrets->joiner_secret), psk->view(), context);
  // The confirmation key depends on the joiner secret, the PSKs and the group context, so a
  // matching tag shows that this member reached the same epoch secrets as the signer.
  if (!verify_mac(epoch.secrets.confirmation_key.view(), context.confirmed_transcript_hash, info->confirmation_tag)) {
    return std::unexpected(MlsLibError(MlsLibError::Kind::InvalidMac, "GroupInfo confirmation tag does not verify"));
  }
  // Has to be computed before the confirmation tag is moved into the epoch state.
  Bytes interim = interim_transcript_hash(context.confirmed_transcript_hash, info->confirmation_tag);
  // Read now because the tree is moved into the epoch state below, while the secrets still need
  // its leaf count.
  std::uint32_t leaf_count = tree->leaf_count();
  EpochPrivateState secrets =
      epoch_private_state(std::move(epoch.secrets), leaf_count, config.sender_ratchet, std::move(key_pairs));
  Group group(config, StoredGroupState{},
              EpochState{std::move(*tree), context, std::move(interim), std::move(info->confirmation_tag)},
              std::move(secrets.secrets), *own_leaf, std::move(secrets.message_secrets),
              ResumptionPskStore{config.past_resumption_psks, {}});
  // The key pairs travel beside the group, as they are not written until install().
  return StagedWelcome(std::move(group), std::move(secrets.key_pairs));
}

// Uses up the staged welcome, since the group is moved out at the end. The key pairs are written
// under the group's epoch before the group itself, and the caller gets the group only when both
// writes succeed.
std::expected<Group, MlsLibError> StagedWelcome::install(StorageProvider& storage) && {
  VELKOR_TRY(group_.write_key_pairs(storage, group_.epoch(), key_pairs_));
  VELKOR_TRY(group_.store_all(storage));
  return std::move(group_);
}

}  // namespace velkor::platform::mls
