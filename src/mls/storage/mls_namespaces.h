// Every namespace of the MLS storage: those the storage adapter fills for
// the MLS implementation (keys are SHA-256 digests of key objects) and
// those of the MLS component's own records (plain text keys). Constants.
#pragma once

#include <string_view>

namespace velkor::mls {

// Written by the storage adapter.
inline constexpr std::string_view kNsLibGroupState = "mlslib_group_state";
inline constexpr std::string_view kNsTree = "tree";
inline constexpr std::string_view kNsGroupContext = "group_context";
inline constexpr std::string_view kNsInterimTranscriptHash = "interim_transcript_hash";
inline constexpr std::string_view kNsConfirmationTag = "confirmation_tag";
inline constexpr std::string_view kNsGroupEpochSecrets = "group_epoch_secrets";
inline constexpr std::string_view kNsOwnLeafIndex = "own_leaf_index";
inline constexpr std::string_view kNsMessageSecrets = "message_secrets";
inline constexpr std::string_view kNsResumptionPskStore = "resumption_psk_store";
inline constexpr std::string_view kNsJoinConfig = "mls_join_config";
inline constexpr std::string_view kNsOwnLeafNodes = "own_leaf_nodes";
inline constexpr std::string_view kNsQueuedProposals = "queued_proposals";
inline constexpr std::string_view kNsEpochKeyPairs = "encryption_epoch_key_pairs";
inline constexpr std::string_view kNsLibKeyPackage = "mlslib_key_package";
inline constexpr std::string_view kNsEncryptionKeyPair = "encryption_key_pair";
inline constexpr std::string_view kNsPsk = "psk";

// The MLS component's own records.
inline constexpr std::string_view kNsIdentity = "identity";
inline constexpr std::string_view kIdentityKey = "key_pair";
inline constexpr std::string_view kNsKeyPackage = "key_package";
inline constexpr std::string_view kNsContactKeyPackage = "contact_key_package";
inline constexpr std::string_view kNsPendingWelcome = "pending_welcome";
inline constexpr std::string_view kNsGroupMetadata = "group_metadata";
inline constexpr std::string_view kNsGroupState = "group_state";
inline constexpr std::string_view kNsEncryptionCapablePeers = "encryption_capable_peers";

}  // namespace velkor::mls
