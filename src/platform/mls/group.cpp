/*
 * Holds one member's view of a group and keeps it in step with storage. A group is created at
 * epoch 0 or loaded from its entries; it then protects messages with the secrets of the current
 * epoch, queues proposals, and moves on by merging a commit. Both merge calls first write the
 * group state and then share finish_merge, which replaces the epoch, carries over usable key pairs
 * and drops what belonged to the old epoch. Methods that change stored data take the storage
 * provider and write the changed entries themselves, while a clone exists in memory only.
 */
#include "platform/mls/group.h"

#include "platform/mls/group_internal.h"
#include "platform/mls/hpke.h"
#include "platform/mls/key_packages.h"
#include "platform/mls/key_schedule.h"
#include "platform/mls/labelled_crypto.h"
#include "platform/mls/message_protection.h"
#include "platform/mls/state_codec.h"
#include "platform/mls/transcript_hash.h"
#include "platform/mls/treekem.h"

namespace velkor::platform::mls {

using detail::invalid_state;
using detail::read_entry;
using detail::read_list;
using detail::write_entry;

// Sorts the derived secrets by use: those the group keeps for the epoch, those that protect
// messages, and the HPKE key pairs. The encryption secret is used up here: it seeds the secret
// tree and is not carried into the result. leaf_count must be that of the epoch's ratchet tree,
// since load refuses an active group where the two differ.
EpochPrivateState epoch_private_state(EpochSecrets secrets, std::uint32_t leaf_count,
                                      SenderRatchetConfiguration ratchet, std::vector<HpkeKeyPair> key_pairs) {
  SecretTree tree(secrets.encryption_secret.view(), leaf_count, ratchet);
  return EpochPrivateState{GroupEpochSecrets{std::move(secrets.init_secret), std::move(secrets.exporter_secret),
                                             std::move(secrets.epoch_authenticator), std::move(secrets.external_secret),
                                             std::move(secrets.resumption_psk)},
                           MessageSecrets{std::move(secrets.sender_data_secret), std::move(secrets.membership_key),
                                          std::move(secrets.confirmation_key), std::move(tree)},
                           std::move(key_pairs)};
}

// Only takes over the parts; it checks nothing and writes nothing. Own leaf nodes and queued
// proposals are not parameters, so load and clone set them afterwards.
Group::Group(JoinConfig config, StoredGroupState state, EpochState epoch, GroupEpochSecrets secrets, LeafIndex own_leaf,
             MessageSecrets message_secrets, ResumptionPskStore psk_store)
    : config_(config),
      state_(std::move(state)),
      epoch_(std::move(epoch)),
      secrets_(std::move(secrets)),
      own_leaf_(own_leaf),
      message_secrets_(std::move(message_secrets)),
      psk_store_(std::move(psk_store)) {}

// Builds a group whose single member, the creator, sits at leaf 0. The group is returned only
// after its entries and its leaf key pair have been stored.
std::expected<Group, MlsLibError> Group::create(StorageProvider& storage, crypto::RandomSource& random,
                                                const JoinConfig& config, ByteView group_id,
                                                const Credential& credential, const SignatureKeyPair& signer,
                                                Lifetime lifetime) {
  HpkeKeyPair leaf_keys = hpke_generate_key_pair(random);
  LeafNode leaf;
  leaf.encryption_key = leaf_keys.public_key;
  leaf.credential = credential;
  leaf.capabilities = default_capabilities();
  leaf.source = lifetime;
  // Signing comes after the last field is set, because the signature covers the leaf's key,
  // credential, capabilities and lifetime.
  VELKOR_TRY(sign_leaf_node(leaf, signer, group_id, 0));

  EpochState epoch;
  epoch.tree = RatchetTree(std::move(leaf));
  epoch.context.group_id.assign(group_id.begin(), group_id.end());
  // Taken from the finished tree; load later compares this hash with that of the stored tree.
  epoch.context.tree_hash = epoch.tree.tree_hash();

  // Epoch 0 starts from a random epoch secret (section 11).
  SecretBytes epoch_secret(kHashSize);
  random.fill(epoch_secret.mutable_view());
  std::vector<HpkeKeyPair> key_pairs;
  key_pairs.push_back(std::move(leaf_keys));
  EpochPrivateState secrets =
      epoch_private_state(derive_epoch_secrets(epoch_secret.view()), 1, config.sender_ratchet, std::move(key_pairs));
  // No commit has led to epoch 0, so the tag is computed over an empty confirmed transcript hash.
  // The interim hash on the next line depends on this tag, which fixes the order.
  epoch.confirmation_tag = confirmation_tag(secrets.message_secrets.confirmation_key.view(), {});
  epoch.interim_transcript_hash = interim_transcript_hash({}, epoch.confirmation_tag);

  Group group(config, StoredGroupState{}, std::move(epoch), std::move(secrets.secrets), LeafIndex{0},
              std::move(secrets.message_secrets), ResumptionPskStore{config.past_resumption_psks, {}});
  VELKOR_TRY(group.store_all(storage));
  // store_all does not cover the key pairs, as they are filed under group, epoch and leaf instead
  // of the group alone.
  VELKOR_TRY(group.write_key_pairs(storage, 0, secrets.key_pairs));
  return group;
}

// Has three outcomes: an error when reading fails or the entries contradict each other, an empty
// optional when a required entry is missing, and otherwise the group. Key pairs are not read here;
// finish_merge fetches them when it needs them.
std::expected<std::optional<Group>, MlsLibError> Group::load(StorageProvider& storage, ByteView group_id) {
  StorageKey key = GroupKey{Bytes(group_id.begin(), group_id.end())};
  bool all_present = true;
  std::optional<StoredGroupState> state;
  std::optional<RatchetTree> tree;
  std::optional<GroupContext> context;
  std::optional<Bytes> interim;
  std::optional<Bytes> tag;
  std::optional<GroupEpochSecrets> secrets;
  std::optional<LeafIndex> own_leaf;
  std::optional<MessageSecrets> message_secrets;
  std::optional<ResumptionPskStore> psk_store;
  std::optional<JoinConfig> config;
  VELKOR_TRY(read_entry(storage, StorageEntry::GroupState, key, state, all_present));
  VELKOR_TRY(read_entry(storage, StorageEntry::Tree, key, tree, all_present));
  VELKOR_TRY(read_entry(storage, StorageEntry::GroupContext, key, context, all_present));
  VELKOR_TRY(read_entry(storage, StorageEntry::InterimTranscriptHash, key, interim, all_present));
  VELKOR_TRY(read_entry(storage, StorageEntry::ConfirmationTag, key, tag, all_present));
  VELKOR_TRY(read_entry(storage, StorageEntry::EpochSecrets, key, secrets, all_present));
  VELKOR_TRY(read_entry(storage, StorageEntry::OwnLeafIndex, key, own_leaf, all_present));
  VELKOR_TRY(read_entry(storage, StorageEntry::MessageSecrets, key, message_secrets, all_present));
  VELKOR_TRY(read_entry(storage, StorageEntry::ResumptionPskStore, key, psk_store, all_present));
  VELKOR_TRY(read_entry(storage, StorageEntry::JoinConfig, key, config, all_present));
  // The two lists do not take part in all_present, because a group without them is normal:
  // finish_merge removes both entries after a member's merge.
  auto own_leaf_nodes = read_list<LeafNode>(storage, StorageEntry::OwnLeafNodes, key);
  if (!own_leaf_nodes) return std::unexpected(own_leaf_nodes.error());
  auto queued = read_list<QueuedProposal>(storage, StorageEntry::QueuedProposals, key);
  if (!queued) return std::unexpected(queued.error());
  // Must come before the optionals are dereferenced below, since any of them may be empty.
  if (!all_present) return std::optional<Group>();

  // The entries must describe one consistent group.
  if (!std::equal(context->group_id.begin(), context->group_id.end(), group_id.begin(), group_id.end()) ||
      context->tree_hash != tree->tree_hash()) {
    return std::unexpected(malformed("stored group context does not match the group and its tree"));
  }
  // An inactive group is exempt: after its removal a member stores the new tree next to the
  // secrets of its last epoch, so its leaf may be gone and the leaf counts may differ.
  bool active = state->status != GroupStatus::Inactive;
  if (active && (tree->leaf(*own_leaf) == nullptr || message_secrets->secret_tree.leaf_count() != tree->leaf_count())) {
    return std::unexpected(malformed("stored group secrets do not match its tree"));
  }
  Group group(*config, std::move(*state),
              EpochState{std::move(*tree), std::move(*context), std::move(*interim), std::move(*tag)},
              std::move(*secrets), *own_leaf, std::move(*message_secrets), std::move(*psk_store));
  group.own_leaf_nodes_ = std::move(*own_leaf_nodes);
  group.queued_proposals_ = std::move(*queued);
  return std::optional<Group>(std::move(group));
}

// Makes an independent in-memory copy, or returns nothing when a commit is pending or the secret
// tree cannot be rebuilt from its state. The copy starts at the same ratchet positions as the
// original, and each advances on its own from there.
std::optional<Group> Group::clone() const {
  if (state_.pending_commit) return std::nullopt;
  auto secret_tree = SecretTree::from_state(message_secrets_.secret_tree.state());
  if (!secret_tree) return std::nullopt;
  // Secrets are duplicated by explicit clone calls, field by field, so a secret added to one of
  // these structures must be added here as well.
  GroupEpochSecrets secrets{secrets_.init_secret.clone(), secrets_.exporter_secret.clone(),
                            secrets_.epoch_authenticator.clone(), secrets_.external_secret.clone(),
                            secrets_.resumption_psk.clone()};
  MessageSecrets message_secrets{message_secrets_.sender_data_secret.clone(), message_secrets_.membership_key.clone(),
                                 message_secrets_.confirmation_key.clone(), std::move(*secret_tree)};
  ResumptionPskStore psk_store{psk_store_.capacity, {}};
  psk_store.entries.reserve(psk_store_.entries.size());
  for (const ResumptionPsk& psk : psk_store_.entries) psk_store.entries.push_back({psk.epoch, psk.secret.clone()});
  // Dropping the pending commit loses nothing, as the first line has already ruled one out.
  Group copy(config_, StoredGroupState{state_.status, std::nullopt}, epoch_, std::move(secrets), own_leaf_,
             std::move(message_secrets), std::move(psk_store));
  copy.own_leaf_nodes_ = own_leaf_nodes_;
  copy.queued_proposals_ = queued_proposals_;
  return std::optional<Group>(std::move(copy));
}

// Writes the ten entries that load requires. Own leaf nodes, queued proposals and key pairs are
// left to the methods that change them. The group state goes last, so a first store that stops
// early leaves a required entry missing and load reports no group.
std::expected<void, MlsLibError> Group::store_all(StorageProvider& storage) const {
  StorageKey k = key();
  VELKOR_TRY(write_entry(storage, StorageEntry::Tree, k, epoch_.tree));
  VELKOR_TRY(write_entry(storage, StorageEntry::ConfirmationTag, k, epoch_.confirmation_tag));
  VELKOR_TRY(write_entry(storage, StorageEntry::GroupContext, k, epoch_.context));
  VELKOR_TRY(write_entry(storage, StorageEntry::InterimTranscriptHash, k, epoch_.interim_transcript_hash));
  VELKOR_TRY(write_entry(storage, StorageEntry::EpochSecrets, k, secrets_));
  VELKOR_TRY(write_entry(storage, StorageEntry::OwnLeafIndex, k, own_leaf_));
  VELKOR_TRY(write_entry(storage, StorageEntry::MessageSecrets, k, message_secrets_));
  VELKOR_TRY(write_entry(storage, StorageEntry::ResumptionPskStore, k, psk_store_));
  VELKOR_TRY(write_entry(storage, StorageEntry::JoinConfig, k, config_));
  return write_state(storage);
}

std::expected<void, MlsLibError> Group::write_state(StorageProvider& storage) const {
  return write_entry(storage, StorageEntry::GroupState, key(), state_);
}

// Separate from store_all because sending a message changes these secrets alone.
std::expected<void, MlsLibError> Group::write_message_secrets(StorageProvider& storage) const {
  return write_entry(storage, StorageEntry::MessageSecrets, key(), message_secrets_);
}

std::expected<void, MlsLibError> Group::write_key_pairs(StorageProvider& storage, std::uint64_t epoch,
                                                        std::span<const HpkeKeyPair> key_pairs) const {
  std::vector<HpkeKeyPair> list = clone_key_pairs(key_pairs);
  // The epoch is part of the key, so the lists of two epochs can exist side by side while
  // finish_merge moves from one to the other.
  return write_entry(storage, StorageEntry::EpochKeyPairs, EpochKeyPairsKey{group_id(), epoch, own_leaf_.value}, list);
}

// Looks under the current epoch, so a caller that wants the old pairs has to read them before
// epoch_ is replaced.
std::expected<std::vector<HpkeKeyPair>, MlsLibError> Group::read_key_pairs(StorageProvider& storage) const {
  return read_list<HpkeKeyPair>(storage, StorageEntry::EpochKeyPairs,
                                EpochKeyPairsKey{group_id(), epoch(), own_leaf_.value});
}

// Removes the stored entries and stops at the first failure; the object in memory is unchanged.
// The key pairs need their own call because of their different key, and only the current epoch's
// list is removed.
std::expected<void, MlsLibError> Group::delete_state(StorageProvider& storage) const {
  StorageKey k = key();
  for (StorageEntry entry :
       {StorageEntry::Tree, StorageEntry::ConfirmationTag, StorageEntry::GroupContext,
        StorageEntry::InterimTranscriptHash, StorageEntry::OwnLeafIndex, StorageEntry::EpochSecrets,
        StorageEntry::MessageSecrets, StorageEntry::ResumptionPskStore, StorageEntry::JoinConfig,
        StorageEntry::OwnLeafNodes, StorageEntry::GroupState, StorageEntry::QueuedProposals}) {
    VELKOR_TRY(storage.remove(entry, k));
  }
  return storage.remove(StorageEntry::EpochKeyPairs, EpochKeyPairsKey{group_id(), epoch(), own_leaf_.value});
}

std::expected<SecretBytes, MlsLibError> Group::export_secret(std::string_view label, ByteView context,
                                                             std::size_t length) const {
  // Derives from the current epoch's exporter secret, so the same label and context give another
  // value once a member has merged a commit.
  return mls_exporter(secrets_.exporter_secret.view(), label, context, length);
}

std::expected<MlsMessage, MlsLibError> Group::protect(const AuthenticatedContent& content,
                                                      crypto::RandomSource& random) {
  // Public messages only read the membership key. Any other wire format takes the private path,
  // which works on the secret tree itself, so the caller has to store the message secrets
  // afterwards.
  if (content.wire_format == WireFormat::PublicMessage) {
    auto message = protect_public(content, message_secrets_.membership_key.view(), epoch_.context);
    if (!message) return std::unexpected(message.error());
    return MlsMessage{ProtocolVersion::Mls10, std::move(*message)};
  }
  auto message = protect_private(content, message_secrets_.secret_tree, message_secrets_.sender_data_secret.view(),
                                 config_.padding, random);
  if (!message) return std::unexpected(message.error());
  return MlsMessage{ProtocolVersion::Mls10, std::move(*message)};
}

// Signs the plaintext as this member, encrypts it and stores the advanced message secrets before
// handing the message out.
std::expected<MlsMessage, MlsLibError> Group::create_application_message(StorageProvider& storage,
                                                                         crypto::RandomSource& random,
                                                                         const SignatureKeyPair& signer,
                                                                         ByteView plaintext) {
  if (!is_active()) return std::unexpected(invalid_state("the group is inactive: this member was removed"));
  if (!queued_proposals_.empty()) {
    return std::unexpected(invalid_state("proposals are queued: a commit must come before application data"));
  }
  FramedContent content{group_id(),
                        epoch(),
                        SenderMember{own_leaf_.value},
                        {},
                        ApplicationData{Bytes(plaintext.begin(), plaintext.end())}};
  auto signed_content =
      sign_content(WireFormat::PrivateMessage, std::move(content), signer.private_key.view(), epoch_.context);
  if (!signed_content) return std::unexpected(signed_content.error());
  auto message = protect(*signed_content, random);
  if (!message) return message;
  // If this write fails the message is withheld. Otherwise a reload could bring back the earlier
  // ratchet state and use the same key generation for a second message.
  VELKOR_TRY(write_message_secrets(storage));
  return message;
}

std::expected<void, MlsLibError> Group::queue_proposal(StorageProvider& storage, QueuedProposal proposal) {
  const FramedContent& content = proposal.content.content;
  // A proposal signed in epoch 4 is refused once the group is at epoch 5, and so are external and
  // new-member proposals.
  if (content.epoch != epoch() || content.content_type() != ContentType::Proposal ||
      !content.sender.holds<SenderMember>()) {
    return std::unexpected(invalid_input("only members' proposals of the current epoch can be queued"));
  }
  queued_proposals_.push_back(std::move(proposal));
  // The whole list is one entry, so each addition rewrites it. As long as it is not empty,
  // create_application_message refuses to send.
  return write_entry(storage, StorageEntry::QueuedProposals, key(), queued_proposals_);
}

std::expected<void, MlsLibError> Group::merge_pending_commit(StorageProvider& storage) {
  if (state_.status != GroupStatus::PendingCommit) return std::unexpected(invalid_state("no commit is pending"));
  // Has to precede the move below, which takes the commit out of state_; written later, the entry
  // would say that a commit is pending but hold an emptied one.
  VELKOR_TRY(write_state(storage));
  StagedCommit commit = std::move(*state_.pending_commit);
  return finish_merge(storage, std::move(commit));
}

std::expected<void, MlsLibError> Group::merge_staged_commit(StorageProvider& storage, StagedCommit commit) {
  // A group at epoch 4 accepts only a commit that leads to epoch 5, so a commit cannot be merged
  // twice or out of order.
  if (commit.next.context.group_id != group_id() || commit.next.context.epoch != epoch() + 1) {
    return std::unexpected(invalid_input("the staged commit does not start the group's next epoch"));
  }
  // Set before the write so that storage shows the group as inactive. This also discards a pending
  // commit of the member's own.
  if (commit.self_removed) state_ = StoredGroupState{GroupStatus::Inactive, std::nullopt};
  VELKOR_TRY(write_state(storage));
  return finish_merge(storage, std::move(commit));
}

// Performs the step to the next epoch for both kinds of merge. Everything needed from the old
// epoch is collected first; after that memory is replaced and the entries are written. The caller
// must have checked that the commit fits this group.
std::expected<void, MlsLibError> Group::finish_merge(StorageProvider& storage, StagedCommit commit) {
  StorageKey k = key();
  // Read while epoch() still names the old epoch; after the assignment to epoch_ the lookup would
  // go to the new epoch's list.
  auto old_key_pairs = read_key_pairs(storage);
  if (!old_key_pairs) return std::unexpected(old_key_pairs.error());
  std::uint64_t previous_epoch = epoch();
  // Cloned before secrets_ is replaced, so that later commits can still refer to the epoch being
  // left.
  ResumptionPsk previous_psk{previous_epoch, secrets_.resumption_psk.clone()};
  epoch_ = std::move(commit.next);

  if (commit.self_removed) {
    // The removed member takes over the new public state but gets no new secrets; secrets_ and
    // message_secrets_ stay those of its last epoch.
    VELKOR_TRY(store_all(storage));
    // A removed member's keys open nothing any more; left in place they
    // would outlive the group, whose deletion looks at the new epoch only.
    VELKOR_TRY(
        storage.remove(StorageEntry::EpochKeyPairs, EpochKeyPairsKey{group_id(), previous_epoch, own_leaf_.value}));
  } else {
    // next_private must be set for every commit that does not remove this member, as it is
    // dereferenced without a test.
    EpochPrivateState& next = *commit.next_private;
    secrets_ = std::move(next.secrets);
    message_secrets_ = std::move(next.message_secrets);
    // The member keeps the keys of its leaf and of its direct path that the
    // new tree still holds: freshly derived ones first, else earlier ones.
    std::vector<HpkeKeyPair> kept;
    std::vector<NodeIndex> own_nodes = direct_path(own_leaf_.node(), epoch_.tree.leaf_count());
    // The leaf is added by hand in front of the direct path, so its key is looked up too.
    own_nodes.insert(own_nodes.begin(), own_leaf_.node());
    for (NodeIndex n : own_nodes) {
      const Bytes* public_key = epoch_.tree.encryption_key(n);
      // A blank node has no key, so there is nothing to keep for it.
      if (public_key == nullptr) continue;
      const HpkeKeyPair* found = find_key_pair(next.key_pairs, *public_key);
      if (found == nullptr) found = find_key_pair(*old_key_pairs, *public_key);
      // A node whose private key is in neither list is skipped without an error. The pairs are
      // cloned because both source lists stay intact during the search.
      if (found != nullptr) kept.push_back(HpkeKeyPair{found->private_key.clone(), found->public_key});
    }
    VELKOR_TRY(write_entry(storage, StorageEntry::Tree, k, epoch_.tree));
    VELKOR_TRY(write_entry(storage, StorageEntry::ConfirmationTag, k, epoch_.confirmation_tag));
    VELKOR_TRY(write_entry(storage, StorageEntry::GroupContext, k, epoch_.context));
    VELKOR_TRY(write_entry(storage, StorageEntry::InterimTranscriptHash, k, epoch_.interim_transcript_hash));
    VELKOR_TRY(write_entry(storage, StorageEntry::EpochSecrets, k, secrets_));
    VELKOR_TRY(write_message_secrets(storage));
    // The new list is stored before the old one is removed, so a stop between the two leaves an
    // extra list and not a missing one.
    VELKOR_TRY(write_key_pairs(storage, epoch(), kept));
    VELKOR_TRY(
        storage.remove(StorageEntry::EpochKeyPairs, EpochKeyPairsKey{group_id(), previous_epoch, own_leaf_.value}));
    // The pair filed under its public key alone is removed only after the epoch's list has been
    // written.
    if (commit.new_own_leaf_key) {
      VELKOR_TRY(storage.remove(StorageEntry::EncryptionKeyPair, EncryptionKeyKey{*commit.new_own_leaf_key}));
    }
    // Queued proposals are bound to the epoch that has just ended, so they go from memory and
    // storage alike. This also lets application messages be sent again.
    queued_proposals_.clear();
    VELKOR_TRY(storage.remove(StorageEntry::QueuedProposals, k));
  }

  // With capacity 2 and epochs 3 and 4 kept, leaving epoch 5 adds it and drops 3. Entries are in
  // epoch order, so the first is the oldest. Capacity 0 keeps none.
  if (psk_store_.capacity > 0) {
    psk_store_.entries.push_back(std::move(previous_psk));
    if (psk_store_.entries.size() > psk_store_.capacity) psk_store_.entries.erase(psk_store_.entries.begin());
  }
  VELKOR_TRY(write_entry(storage, StorageEntry::ResumptionPskStore, k, psk_store_));
  own_leaf_nodes_.clear();
  VELKOR_TRY(storage.remove(StorageEntry::OwnLeafNodes, k));
  // Done last, so the stored state keeps its pending commit until the other entries are written.
  // An inactive state does not match and is kept.
  if (state_.status == GroupStatus::PendingCommit) {
    state_ = StoredGroupState{};
    VELKOR_TRY(write_state(storage));
  }
  return {};
}

// Collects one secret for each id, in the order of the ids, and combines them. A single
// unavailable PSK fails the whole call with NotFound.
std::expected<SecretBytes, MlsLibError> Group::psk_secret_for(StorageProvider& storage,
                                                              std::span<const PreSharedKeyId> psks) const {
  std::vector<SecretBytes> secrets;
  for (const PreSharedKeyId& id : psks) {
    if (const ExternalPskId* external = id.psk.get_if<ExternalPskId>()) {
      JsonIn<PskBundle> psk;
      auto found = storage.read(StorageEntry::Psk, ExternalPskKey{external->psk_id}, psk);
      if (!found) return std::unexpected(found.error());
      if (!*found) return std::unexpected(MlsLibError(MlsLibError::Kind::NotFound, "external PSK not available"));
      secrets.push_back(std::move(psk.value->secret));
      continue;
    }
    // Every id that is not external is taken as a resumption PSK, so it must hold that
    // alternative.
    const ResumptionPskId& resumption = *id.psk.get_if<ResumptionPskId>();
    const SecretBytes* secret = nullptr;
    if (resumption.psk_group_id == group_id()) {
      // The current epoch's secret is not in the store yet; finish_merge puts it there on leaving
      // the epoch. At epoch 7 with 5 and 6 kept, ids for 5, 6 and 7 are found, while 4 is not. Ids
      // of other groups are not found either.
      if (resumption.psk_epoch == epoch()) secret = &secrets_.resumption_psk;
      for (const ResumptionPsk& kept : psk_store_.entries) {
        if (kept.epoch == resumption.psk_epoch) secret = &kept.secret;
      }
    }
    if (secret == nullptr) {
      return std::unexpected(MlsLibError(MlsLibError::Kind::NotFound, "resumption PSK not available"));
    }
    secrets.push_back(secret->clone());
  }
  // Ids and secrets are matched by position, which is why the loop adds exactly one secret for
  // each id or returns.
  return psk_secret(psks, secrets);
}

}  // namespace velkor::platform::mls
