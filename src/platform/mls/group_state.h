// The pieces of a member's group state as the MLS implementation stores
// them: epoch secrets, message secrets, the resumption-PSK store, queued
// proposals, key-package bundles, staged commits and the group's status.
// Plain value types; secrets live in SecretBytes.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/base/bytes.h"
#include "platform/crypto/secret_bytes.h"
#include "platform/mls/framing.h"
#include "platform/mls/group_info.h"
#include "platform/mls/hpke.h"
#include "platform/mls/key_package.h"
#include "platform/mls/key_schedule.h"
#include "platform/mls/proposals.h"
#include "platform/mls/ratchet_tree.h"
#include "platform/mls/secret_tree.h"

namespace velkor::platform::mls {

// An Ed25519 signature key pair; the private key is the 32-byte seed.
struct SignatureKeyPair {
  SecretBytes private_key;
  Bytes public_key;
};

// The secrets of an epoch that outlive message protection.
struct GroupEpochSecrets {
  SecretBytes init_secret;
  SecretBytes exporter_secret;
  SecretBytes epoch_authenticator;
  SecretBytes external_secret;
  SecretBytes resumption_psk;
};

// What protects and authenticates the messages of one epoch.
struct MessageSecrets {
  SecretBytes sender_data_secret;
  SecretBytes membership_key;
  SecretBytes confirmation_key;
  SecretTree secret_tree;
};

struct ResumptionPsk {
  std::uint64_t epoch = 0;
  SecretBytes secret;
};

// Resumption PSKs of past epochs, newest last, at most `capacity`.
struct ResumptionPskStore {
  std::uint32_t capacity = 0;
  std::vector<ResumptionPsk> entries;
};

// A proposal received in this epoch, kept until a commit uses it.
struct QueuedProposal {
  Bytes reference;  // ProposalRef
  AuthenticatedContent content;
};

// A key package with the private keys that belong to it.
struct KeyPackageBundle {
  KeyPackage key_package;
  SecretBytes init_private_key;
  SecretBytes encryption_private_key;
};

// The secret a stored external PSK holds.
struct PskBundle {
  SecretBytes secret;
};

// A proposal as a commit applies it, with who proposed it.
struct CommittedProposal {
  Proposal proposal;
  LeafIndex proposer;
  Bytes reference;  // empty for a proposal carried inline in the commit
};

// The public state of an epoch.
struct EpochState {
  RatchetTree tree;
  GroupContext context;
  Bytes interim_transcript_hash;
  Bytes confirmation_tag;
};

// The member's secrets of an epoch.
struct EpochPrivateState {
  GroupEpochSecrets secrets;
  MessageSecrets message_secrets;
  std::vector<HpkeKeyPair> key_pairs;  // for the member's leaf and path nodes
};

// A commit checked and applied to a copy of the state, not merged yet.
struct StagedCommit {
  LeafIndex committer;
  std::vector<CommittedProposal> proposals;  // in commit order
  std::optional<LeafNode> path_leaf;         // the committer's new leaf from its UpdatePath
  std::vector<LeafIndex> added_leaves;       // where the Add proposals placed their members
  bool self_removed = false;                 // the commit removes this member
  std::optional<Bytes> new_own_leaf_key;     // this member's own commit gave it a new leaf key
  EpochState next;
  std::optional<EpochPrivateState> next_private;  // absent when this member is removed
};

enum class GroupStatus : std::uint8_t { Operational, Inactive, PendingCommit };

struct StoredGroupState {
  GroupStatus status = GroupStatus::Operational;
  std::optional<StagedCommit> pending_commit;  // set exactly when PendingCommit
};

}  // namespace velkor::platform::mls
