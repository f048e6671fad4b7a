// MlsError, the error of every fallible MLS-component operation, and
// MlsStorageError, the error of the MLS storage interface, with their exact
// display texts, debug forms and conversions. Value types.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mls/leaf_check_context.h"

namespace velkor::sealed {
struct SealedError;
}

namespace velkor::mls {

struct MlsStorageError {
  enum class Kind : std::uint8_t {
    StoreFailed = 0,
    LoadFailed = 1,
    DeleteFailed = 2,
    KeyNotFound = 3,
    CorruptedData = 4,
    Unavailable = 5,
  };

  Kind kind = Kind::StoreFailed;
  std::string text;

  // "Failed to store data: {}", ..., "Key not found: {}", ...
  std::string display() const;
  // KeyNotFound("k")
  std::string debug() const;

  friend bool operator==(const MlsStorageError&, const MlsStorageError&) = default;
};

struct MlsError {
  enum class Kind : std::uint8_t {
    Storage = 0,
    CryptoGeneration = 1,
    CredentialCreation = 2,
    KeyPackageCreation = 3,
    InvalidKeyPackage = 4,
    KeyPackageOutsideValidityWindow = 5,
    GroupCreation = 6,
    GroupNotFound = 7,
    AddMember = 8,
    RemoveMember = 9,
    Encryption = 10,
    Decryption = 11,
    SessionDesync = 12,
    WelcomeProcessing = 13,
    Serialization = 14,
    Deserialization = 15,
    NotInitialized = 16,
    NoKeyPackage = 17,
    SessionNotFound = 18,
    CommitNotAuthorized = 19,
    InvalidMessage = 20,
    UserNotInGroup = 21,
    MlsLib = 22,
    Signing = 23,
    VerificationFailed = 24,
    InvalidPublicKey = 25,
    IdentityAddressMismatch = 26,
    InvalidGroupId = 27,
    InvalidUserId = 28,
    CredentialIdentityMismatch = 29,
    KeyPackageAddressMismatch = 30,
    LeafAddressMismatch = 31,
    UnsupportedSender = 32,
    SenderIdentityMismatch = 33,
    SessionIdentityMismatch = 34,
    WelcomeIdentityMismatch = 35,
    ReservedSessionNamespace = 36,
    WelcomeGroupIdMismatch = 37,
  };

  Kind kind = Kind::NotInitialized;
  // The one text of the kinds that carry one (a message, a user id or a
  // group id); UnsupportedSender's `detail`; ReservedSessionNamespace's `group_id`.
  std::string text;
  MlsStorageError storage;  // Storage
  bool expired = false;     // KeyPackageOutsideValidityWindow
  // Decryption: the message's key lies beyond the sender ratchet this
  // member keeps for its sender (too far ahead, or behind the out-of-order
  // window): the two ends' ratchets have drifted apart.
  bool ratchet_out_of_reach = false;
  bool ratchet_behind = false;  // out of reach behind the window, not ahead
  // Decryption: the sender sealed another message under a key this member
  // already opened one with, so the sender's state went back (a device
  // restored from an older copy of its stores).
  bool sender_rewound = false;
  // Decryption: the message's sender data does not open in the group as
  // this member holds it: sealed in another group under the same id and
  // epoch (a peer still on a session this side has replaced), or not by a
  // member at all.
  bool sealed_elsewhere = false;
  std::string committer;    // CommitNotAuthorized
  std::vector<std::string> added;
  std::vector<std::string> removed;
  // The pairs of the mismatch kinds; each kind uses the two (or three) it names.
  std::string expected;
  std::string derived;
  std::string found;
  std::string claimed;
  std::string authenticated;
  std::string embedded;
  LeafCheckContext context = LeafCheckContext::WelcomeRatchetTree;  // LeafAddressMismatch

  // A kind that carries one text (throws InternalFault for any other kind).
  static MlsError with_text(Kind kind, std::string text);
  static MlsError storage_error(MlsStorageError error);
  static MlsError not_initialized() { return MlsError{}; }
  static MlsError outside_validity_window(bool expired);
  // Decryption with ratchet_out_of_reach set and the library's text.
  static MlsError ratchet_drift(std::string text, bool behind);
  // Decryption with sender_rewound set and the library's text.
  static MlsError sender_rewind(std::string text);
  // Decryption with sealed_elsewhere set and the library's text.
  static MlsError foreign_sealing(std::string text);
  static MlsError commit_not_authorized(std::string committer, std::vector<std::string> added,
                                        std::vector<std::string> removed);
  static MlsError identity_address_mismatch(std::string expected, std::string derived);
  static MlsError credential_identity_mismatch(std::string expected, std::string found);
  static MlsError key_package_address_mismatch(std::string claimed, std::string derived);
  static MlsError leaf_address_mismatch(std::string claimed, std::string derived, LeafCheckContext context);
  static MlsError unsupported_sender(std::string detail);
  static MlsError sender_identity_mismatch(std::string claimed, std::string authenticated);
  static MlsError session_identity_mismatch(std::string expected, std::string found);
  static MlsError welcome_identity_mismatch(std::string expected, std::string found);
  static MlsError reserved_session_namespace(std::string group_id);
  static MlsError welcome_group_id_mismatch(std::string expected, std::string embedded);

  // The text the host and the log lines see.
  std::string display() const;
  // The kind name and its payload, field names for the kinds with named fields.
  std::string debug() const;

  friend bool operator==(const MlsError&, const MlsError&) = default;
};

// "MlsError kind name" for diagnostics: "Storage", ..., "WelcomeGroupIdMismatch".
std::string_view kind_name(MlsError::Kind kind);

// Serialization and Deserialization keep their text, InvalidGroupId and
// InvalidPublicKey theirs; FieldTooLarge becomes Serialization carrying the
// sealed error's whole display.
MlsError from_sealed(const sealed::SealedError& error);

}  // namespace velkor::mls
