// Creating a commit (RFC 9420 section 12.4.1) and its Welcome (12.4.3.1).
#include "platform/crypto/aead.h"
#include "platform/mls/extensions.h"
#include "platform/mls/group.h"
#include "platform/mls/group_internal.h"
#include "platform/mls/key_schedule.h"
#include "platform/mls/labelled_crypto.h"
#include "platform/mls/message_protection.h"
#include "platform/mls/proposal_list.h"
#include "platform/mls/transcript_hash.h"
#include "platform/mls/treekem.h"

namespace velkor::platform::mls {

namespace {

// The two lists run in parallel: path_secrets[i] belongs to steps[i]. Both stay empty when the
// commit has no UpdatePath, and make_welcome then gives its joiners no path secret.
struct PathOutcome {
  std::vector<RatchetTree::PathStep> steps;  // the committer's filtered direct path
  std::vector<SecretBytes> path_secrets;     // one per step
};

std::expected<GroupInfo, MlsLibError> signed_group_info(const GroupContext& context, const RatchetTree& tree,
                                                        bool with_tree, ByteView confirmation_tag, LeafIndex signer,
                                                        const SignatureKeyPair& keys) {
  // The signature starts out empty and is filled in last, because it covers the fields before it;
  // an extension added after signing would invalidate it.
  GroupInfo info{context, {}, Bytes(confirmation_tag.begin(), confirmation_tag.end()), signer.value, {}};
  if (with_tree) {
    info.extensions.push_back(Extension{ExtensionType::RatchetTree, encode(RatchetTreeExtension{tree.to_nodes()})});
  }
  auto signature = sign_with_label(keys.private_key.view(), "GroupInfoTBS", group_info_tbs(info));
  if (!signature) return std::unexpected(signature.error());
  info.signature = std::move(*signature);
  return info;
}

// The GroupInfo is sealed once, under a key and nonce derived from the welcome secret, and shared
// by the joiners. What differs per joiner is the GroupSecrets, sealed to the init key of that
// joiner's key package. joiners[i] must be the member placed at joiner_leaves[i], otherwise a
// joiner would receive the path secret of the wrong node.
std::expected<Welcome, MlsLibError> make_welcome(const GroupInfo& info, const KeyScheduleEpoch& epoch,
                                                 std::span<const KeyPackage* const> joiners,
                                                 std::span<const LeafIndex> joiner_leaves, LeafIndex committer,
                                                 const PathOutcome& path, std::span<const PreSharedKeyId> psks,
                                                 crypto::RandomSource& random) {
  WelcomeKeys keys = welcome_keys(epoch.welcome_secret.view());
  auto encrypted_info = crypto::aes128gcm_seal(keys.key.view(), keys.nonce.view(), {}, encode(info));
  if (!encrypted_info) return std::unexpected(MlsLibError(MlsLibError::Kind::Crypto, encrypted_info.error().display()));
  Welcome welcome{kCipherSuite, {}, std::move(*encrypted_info)};
  for (std::size_t i = 0; i < joiners.size(); ++i) {
    GroupSecrets secrets{epoch.joiner_secret.clone(), std::nullopt, {psks.begin(), psks.end()}};
    // The path secret of the lowest node the committer's path shares with
    // the joiner lets it derive the keys of that node and above.
    NodeIndex ancestor = common_ancestor(joiner_leaves[i].node(), committer.node());
    // With the committer at leaf 0 and a joiner at leaf 3 of a four-leaf tree, the nodes are 0 and
    // 6 and their common ancestor is the root, node 3, so the joiner gets the secret of the step
    // at node 3. A joiner at leaf 1 would get that of node 1.
    for (std::size_t s = 0; s < path.steps.size(); ++s) {
      if (path.steps[s].node == ancestor) secrets.path_secret = PathSecret{path.path_secrets[s].clone()};
    }
    Bytes plaintext = encode(secrets);
    // The encrypted GroupInfo is the encryption context, so these secrets open only together with
    // this GroupInfo.
    auto sealed = encrypt_with_label(joiners[i]->init_key, "Welcome", welcome.encrypted_group_info, plaintext, random);
    // Wiped before the result is checked, so the encoded secrets are cleared on failure as well.
    crypto::wipe(plaintext);
    if (!sealed) return std::unexpected(sealed.error());
    welcome.secrets.push_back(EncryptedGroupSecrets{make_key_package_ref(*joiners[i]), std::move(*sealed)});
  }
  return welcome;
}

}  // namespace

// Builds the whole next epoch beside the current one: proposals go into a separate tree, and the
// result ends up in state_ as a staged commit. epoch_ and secrets_ keep describing the current
// epoch, and an error before state_ is assigned leaves no commit pending.
std::expected<CommitBundle, MlsLibError> Group::commit(StorageProvider& storage, crypto::RandomSource& random,
                                                       const SignatureKeyPair& signer, const CommitRequest& request) {
  if (!is_active()) return std::unexpected(detail::invalid_state("the group is inactive: this member was removed"));
  if (state_.status == GroupStatus::PendingCommit) {
    return std::unexpected(detail::invalid_state("a commit of this member is already pending"));
  }
  std::vector<CommittedProposal> proposals;
  for (const KeyPackage& key_package : request.add) proposals.push_back({Add{key_package}, own_leaf_, {}});
  for (LeafIndex removed : request.remove) proposals.push_back({Remove{removed.value}, own_leaf_, {}});
  auto applied = apply_proposals(epoch_.tree, epoch_.context, own_leaf_, own_leaf_, proposals, request.now_seconds);
  if (!applied) return std::unexpected(applied.error());

  Commit commit;
  for (const CommittedProposal& p : proposals) commit.proposals.emplace_back(p.proposal);
  // The tree hash is still empty and the transcript hash still that of the current epoch; the
  // first is filled in once the tree is final, the second once the commit is signed.
  GroupContext provisional{
      ProtocolVersion::Mls10, kCipherSuite, group_id(), epoch() + 1, {}, epoch_.context.confirmed_transcript_hash,
      applied->extensions};

  // This value goes into the key schedule when there is no path, as for a request that only adds
  // members.
  SecretBytes commit_secret = zero_secret();
  std::vector<HpkeKeyPair> new_keys;
  PathOutcome path;
  std::optional<Bytes> new_leaf_key;
  std::optional<LeafNode> path_leaf;
  if (applied->path_required) {
    path.steps = applied->tree.filtered_direct_path(own_leaf_);
    auto encapsulated = encap(applied->tree, own_leaf_, *epoch_.tree.leaf(own_leaf_), signer.private_key.view(),
                              std::move(provisional), applied->added, random);
    if (!encapsulated) return std::unexpected(encapsulated.error());
    commit_secret = std::move(encapsulated->commit_secret);
    path.path_secrets = std::move(encapsulated->path_secrets);
    new_keys = std::move(encapsulated->key_pairs);
    // Relies on the leaf's key pair coming first in the list, ahead of those of the path nodes.
    new_leaf_key = new_keys.front().public_key;
    // Copied before the path is moved into the commit, since the staged commit needs the leaf too.
    path_leaf = encapsulated->path.leaf_node;
    commit.path = std::move(encapsulated->path);
    provisional = std::move(encapsulated->context);
  } else {
    provisional.tree_hash = applied->tree.tree_hash();
  }
  auto psk = psk_secret_for(storage, applied->psks);
  if (!psk) return std::unexpected(psk.error());

  WireFormat wire_format = config_.wire_format_policy == WireFormatPolicy::CiphertextOnly ? WireFormat::PrivateMessage
                                                                                          : WireFormat::PublicMessage;
  // The commit is framed and signed in the current epoch, because receivers check it before they
  // move to the next one.
  FramedContent framed{group_id(), epoch(), SenderMember{own_leaf_.value}, {}, std::move(commit)};
  auto content = sign_content(wire_format, std::move(framed), signer.private_key.view(), epoch_.context);
  if (!content) return std::unexpected(content.error());
  // The order from here is fixed: the confirmed transcript hash covers the signature, the key
  // schedule takes the context with that hash, the tag is a MAC under the resulting confirmation
  // key, and the interim hash covers the tag.
  auto confirmed = confirmed_transcript_hash(epoch_.interim_transcript_hash, *content);
  if (!confirmed) return std::unexpected(confirmed.error());
  GroupContext next_context = std::move(provisional);
  next_context.confirmed_transcript_hash = std::move(*confirmed);
  KeyScheduleEpoch next = derive_epoch(secrets_.init_secret.view(), commit_secret.view(), psk->view(), next_context);
  Bytes tag = confirmation_tag(next.secrets.confirmation_key.view(), next_context.confirmed_transcript_hash);
  content->auth.confirmation_tag = tag;
  Bytes interim = interim_transcript_hash(next_context.confirmed_transcript_hash, tag);

  // Protection comes after the tag is set, because the message carries it.
  auto message = protect(*content, random);
  if (!message) return std::unexpected(message.error());
  CommitBundle bundle{std::move(*message), std::nullopt, std::nullopt};

  if (!applied->added.empty()) {
    // Joiners start in the next epoch, so the GroupInfo describes the new context and tree. It has
    // to be built before both are moved into the staged commit.
    auto info = signed_group_info(next_context, applied->tree, config_.ratchet_tree_extension, tag, own_leaf_, signer);
    if (!info) return std::unexpected(info.error());
    std::vector<const KeyPackage*> joiners;
    for (const KeyPackage& key_package : request.add) joiners.push_back(&key_package);
    auto welcome = make_welcome(*info, next, joiners, applied->added, own_leaf_, path, applied->psks, random);
    if (!welcome) return std::unexpected(welcome.error());
    bundle.welcome = MlsMessage{ProtocolVersion::Mls10, std::move(*welcome)};
    bundle.group_info = std::move(*info);
  }

  // Read before the tree is moved: the braced initialisers below run left to right, so by the last
  // one applied->tree has already been emptied.
  std::uint32_t leaf_count = applied->tree.leaf_count();
  StagedCommit staged{
      own_leaf_,
      std::move(proposals),
      std::move(path_leaf),
      applied->added,
      false,
      std::move(new_leaf_key),
      EpochState{std::move(applied->tree), std::move(next_context), std::move(interim), std::move(tag)},
      epoch_private_state(std::move(next.secrets), leaf_count, config_.sender_ratchet, std::move(new_keys))};
  state_ = StoredGroupState{GroupStatus::PendingCommit, std::move(staged)};
  // Sealing a PrivateMessage uses up a key of the sender ratchet, so the advanced ratchet is
  // stored before the message is handed out. A PublicMessage uses none.
  if (wire_format == WireFormat::PrivateMessage) VELKOR_TRY(write_message_secrets(storage));
  VELKOR_TRY(write_state(storage));
  return bundle;
}

}  // namespace velkor::platform::mls
