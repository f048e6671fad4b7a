// A member's state of one MLS group (RFC 9420) for ciphersuite 1: group
// creation, loading and deleting through the StorageProvider, application
// messages, commits (adds, removes, self-updates) with their Welcome, and
// processing of received messages with staged commits. The object is a
// working copy: every operation that changes the group writes what changed
// through the provider before it returns, and nothing is kept between
// calls. Not thread-safe; callers serialise work on one group.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/crypto/random.h"
#include "platform/mls/framing.h"
#include "platform/mls/group_config.h"
#include "platform/mls/group_state.h"
#include "platform/mls/mls_lib_error.h"
#include "platform/mls/storage_provider.h"

namespace velkor::platform::mls {

struct ApplicationMessage {
  Bytes data;
};

struct ProcessedMessage {
  LeafIndex sender;              // always a member sender
  Credential sender_credential;  // the sender's credential in the epoch the message belongs to
  Bytes authenticated_data;
  std::variant<ApplicationMessage, QueuedProposal, StagedCommit> content;
};

// What a commit should do; empty lists make a self-update (a commit with
// only an UpdatePath).
struct CommitRequest {
  std::vector<KeyPackage> add;
  std::vector<LeafIndex> remove;
  std::uint64_t now_seconds = 0;  // the added key packages must be inside their lifetimes
};

struct CommitBundle {
  MlsMessage commit;
  std::optional<MlsMessage> welcome;    // when members were added
  std::optional<GroupInfo> group_info;  // the signed GroupInfo the Welcome carries
};

class StagedWelcome;

class Group {
 public:
  // A one-member group with `group_id`, whose creator leaf carries
  // `credential` and `lifetime`; the whole group and the epoch key pairs of
  // epoch 0 are written.
  static std::expected<Group, MlsLibError> create(StorageProvider& storage, crypto::RandomSource& random,
                                                  const JoinConfig& config, ByteView group_id,
                                                  const Credential& credential, const SignatureKeyPair& signer,
                                                  Lifetime lifetime);

  // Reads the twelve group entries; nothing when a single-value entry is
  // absent. A read failure ends the load at once.
  static std::expected<std::optional<Group>, MlsLibError> load(StorageProvider& storage, ByteView group_id);

  // An independent copy with its own secrets, for a caller that keeps a
  // group in memory between operations; nothing while a commit is pending
  // (the library never keeps one across calls of the layers above).
  std::optional<Group> clone() const;

  // Removes every entry of the group, in a fixed order, and the epoch key
  // pairs of the current epoch; the first failure stops it.
  std::expected<void, MlsLibError> delete_state(StorageProvider& storage) const;

  const Bytes& group_id() const { return epoch_.context.group_id; }
  std::uint64_t epoch() const { return epoch_.context.epoch; }
  LeafIndex own_leaf_index() const { return own_leaf_; }
  const RatchetTree& tree() const { return epoch_.tree; }
  const GroupContext& context() const { return epoch_.context; }
  const JoinConfig& config() const { return config_; }
  GroupStatus status() const { return state_.status; }
  bool is_active() const { return state_.status != GroupStatus::Inactive; }
  bool has_pending_commit() const { return state_.pending_commit.has_value(); }
  const std::vector<QueuedProposal>& queued_proposals() const { return queued_proposals_; }
  ByteView epoch_authenticator() const { return secrets_.epoch_authenticator.view(); }
  std::expected<SecretBytes, MlsLibError> export_secret(std::string_view label, ByteView context,
                                                        std::size_t length) const;

  // A PrivateMessage with application data. InvalidState when the group is
  // inactive or holds queued proposals. The sender ratchet is written.
  std::expected<MlsMessage, MlsLibError> create_application_message(StorageProvider& storage,
                                                                    crypto::RandomSource& random,
                                                                    const SignatureKeyPair& signer, ByteView plaintext);

  // The ratchet generation a PrivateMessage that this member sealed in the
  // current epoch was sealed with, from its sender data. WrongEpoch or
  // EpochTooOld for another epoch, ForeignSenderData when its sender data
  // does not open (another group under the same id), InvalidInput for
  // another group or sender.
  std::expected<std::uint32_t, MlsLibError> own_sealing_generation(const MlsMessage& message) const;

  // A commit of the request's proposals, with an UpdatePath when removing
  // or when nothing is proposed, and a Welcome for added members. The
  // commit stays pending until merge_pending_commit. InvalidState when the
  // group is inactive or already has a pending commit.
  std::expected<CommitBundle, MlsLibError> commit(StorageProvider& storage, crypto::RandomSource& random,
                                                  const SignatureKeyPair& signer, const CommitRequest& request);
  std::expected<void, MlsLibError> merge_pending_commit(StorageProvider& storage);

  // Decrypts or checks a PublicMessage or PrivateMessage of this group and
  // verifies its sender. Application data is returned; a proposal comes
  // back to be queued or dropped; a commit is staged for merging.
  // WrongEpoch, EpochTooOld, and the errors of unprotection, signature and
  // commit validation.
  std::expected<ProcessedMessage, MlsLibError> process_message(StorageProvider& storage, const MlsMessage& message);
  // Keeps a received proposal for a later commit that refers to it.
  std::expected<void, MlsLibError> queue_proposal(StorageProvider& storage, QueuedProposal proposal);
  std::expected<void, MlsLibError> merge_staged_commit(StorageProvider& storage, StagedCommit commit);

 private:
  friend class StagedWelcome;

  Group(JoinConfig config, StoredGroupState state, EpochState epoch, GroupEpochSecrets secrets, LeafIndex own_leaf,
        MessageSecrets message_secrets, ResumptionPskStore psk_store);

  std::expected<void, MlsLibError> store_all(StorageProvider& storage) const;
  std::expected<void, MlsLibError> write_state(StorageProvider& storage) const;
  std::expected<void, MlsLibError> write_message_secrets(StorageProvider& storage) const;
  std::expected<void, MlsLibError> write_key_pairs(StorageProvider& storage, std::uint64_t epoch,
                                                   std::span<const HpkeKeyPair> key_pairs) const;
  std::expected<std::vector<HpkeKeyPair>, MlsLibError> read_key_pairs(StorageProvider& storage) const;
  GroupKey key() const { return GroupKey{group_id()}; }

  std::expected<AuthenticatedContent, MlsLibError> unprotect(StorageProvider& storage, const MlsMessage& message);
  std::expected<void, MlsLibError> finish_merge(StorageProvider& storage, StagedCommit commit);
  std::expected<StagedCommit, MlsLibError> stage_commit(StorageProvider& storage, const AuthenticatedContent& content);
  std::expected<SecretBytes, MlsLibError> psk_secret_for(StorageProvider& storage,
                                                         std::span<const PreSharedKeyId> psks) const;
  std::expected<MlsMessage, MlsLibError> protect(const AuthenticatedContent& content, crypto::RandomSource& random);

  JoinConfig config_;
  StoredGroupState state_;
  EpochState epoch_;
  GroupEpochSecrets secrets_;
  LeafIndex own_leaf_;
  MessageSecrets message_secrets_;
  ResumptionPskStore psk_store_;
  std::vector<LeafNode> own_leaf_nodes_;
  std::vector<QueuedProposal> queued_proposals_;
};

// The epoch secrets derived from a key-schedule epoch, split into what
// outlives message protection and the message secrets of a tree of
// `leaf_count` leaves.
EpochPrivateState epoch_private_state(EpochSecrets secrets, std::uint32_t leaf_count,
                                      SenderRatchetConfiguration ratchet, std::vector<HpkeKeyPair> key_pairs);

}  // namespace velkor::platform::mls
