/*
 * Builds the errors of the MLS layer and renders them in two forms: a sentence for people and a
 * structured dump for diagnostics. A table indexed by the error kind supplies names and sentence
 * openings, and also decides which kinds may be built from a single text. Kinds with other data
 * have their own factories, which fill just the members their sentence and dump will read. Both
 * renderers switch on the kind, handle those special kinds first and fall back on the table for
 * the rest. Errors of the sealed layer enter through one conversion at the end.
 */
#include "mls/mls_error.h"

#include <fmt/format.h>

#include <array>

#include "platform/base/internal_fault.h"
#include "platform/text/debug_quote.h"
#include "sealed/sealed_error.h"

namespace velkor::mls {

namespace {

using Kind = MlsError::Kind;

// An empty prefix has a second effect: with_text refuses the kind, so it needs its own factory and
// its own case in display and debug.
struct KindRow {
  std::string_view name;
  std::string_view prefix;  // the display before the one text; empty for kinds without one text
};

// Rows are found by the numeric value of the kind, so their order must be that of the
// MlsError::Kind enumerators. Row 0 is Storage and row 13 is WelcomeProcessing; inserting a kind
// in one place only would shift every later name and prefix. If the array size grows without a new
// row, the last row is left with an empty name and prefix.
constexpr std::array<KindRow, 38> kKinds{{
    {"Storage", ""},
    {"CryptoGeneration", "Crypto generation failed: "},
    {"CredentialCreation", "Credential creation failed: "},
    {"KeyPackageCreation", "Key package creation failed: "},
    {"InvalidKeyPackage", "Invalid key package: "},
    {"KeyPackageOutsideValidityWindow", ""},
    {"GroupCreation", "Group creation failed: "},
    {"GroupNotFound", "Group not found: "},
    {"AddMember", "Failed to add member: "},
    {"RemoveMember", "Failed to remove member: "},
    {"Encryption", "Encryption failed: "},
    {"Decryption", "Decryption failed: "},
    {"SessionDesync", "Session out of sync: "},
    {"WelcomeProcessing", "Welcome processing failed: "},
    {"Serialization", "Serialization failed: "},
    {"Deserialization", "Deserialization failed: "},
    {"NotInitialized", ""},
    {"NoKeyPackage", "No key package available for user: "},
    {"SessionNotFound", "Session not found for user: "},
    {"CommitNotAuthorized", ""},
    {"InvalidMessage", "Invalid message format: "},
    {"UserNotInGroup", "User not found in group: "},
    {"MlsLib", "MlsLib error: "},
    {"Signing", "Signing failed: "},
    {"VerificationFailed", "Signature verification failed: "},
    {"InvalidPublicKey", "Invalid public key: "},
    {"IdentityAddressMismatch", ""},
    {"InvalidGroupId", "Invalid group id: "},
    {"InvalidUserId", "Invalid user id: "},
    {"CredentialIdentityMismatch", ""},
    {"KeyPackageAddressMismatch", ""},
    {"LeafAddressMismatch", ""},
    {"UnsupportedSender", ""},
    {"SenderIdentityMismatch", ""},
    {"SessionIdentityMismatch", ""},
    {"WelcomeIdentityMismatch", ""},
    {"ReservedSessionNamespace", ""},
    {"WelcomeGroupIdMismatch", ""},
}};

// The range test comes before the lookup, so a kind cast from a bad number faults instead of
// reading past the table. The reference points into the constant table and does not expire.
const KindRow& row(Kind kind) {
  const auto index = static_cast<std::size_t>(kind);
  fault_unless(index < kKinds.size(), "MLS error kind out of range");
  return kKinds[index];
}

// Looked up by number as well, so the order must follow MlsStorageError::Kind.
constexpr std::array<std::string_view, 6> kStorageNames = {"StoreFailed",  "LoadFailed",    "DeleteFailed",
                                                           "KeyNotFound",  "CorruptedData", "Unavailable"};

using platform::text::debug_quoted;
using platform::text::debug_quoted_list;

// Common start of the factories: the kind is set and the other members stay as default
// construction leaves them.
MlsError with_fields(Kind kind) {
  MlsError error;
  error.kind = kind;
  return error;
}

}  // namespace

// Inside this member function Kind means MlsStorageError::Kind, not the alias for MlsError::Kind
// declared above, because class scope is searched first.
std::string MlsStorageError::display() const {
  switch (kind) {
    case Kind::StoreFailed:
      return "Failed to store data: " + text;
    case Kind::LoadFailed:
      return "Failed to load data: " + text;
    case Kind::DeleteFailed:
      return "Failed to delete data: " + text;
    case Kind::KeyNotFound:
      return "Key not found: " + text;
    case Kind::CorruptedData:
      return "Corrupted data: " + text;
    case Kind::Unavailable:
      return "Storage unavailable: " + text;
  }
  // Reached only when kind holds a value outside the six enumerators; the bare text is still
  // returned, whereas debug faults on such a value.
  return text;
}

std::string MlsStorageError::debug() const {
  const auto index = static_cast<std::size_t>(kind);
  fault_unless(index < kStorageNames.size(), "MLS storage error kind out of range");
  return fmt::format("{}({})", kStorageNames[index], debug_quoted(text));
}

std::string_view kind_name(MlsError::Kind kind) { return row(kind).name; }

// Stores the text without its prefix, which display adds later. GroupNotFound with "g1" therefore
// displays as "Group not found: g1", and a caller that puts the prefix in the text would see it
// twice. Passing a kind such as Storage, whose prefix is empty, is a programming error and faults.
MlsError MlsError::with_text(Kind kind, std::string text) {
  fault_unless(!row(kind).prefix.empty(), "MLS error kind does not carry one text");
  MlsError error = with_fields(kind);
  error.text = std::move(text);
  return error;
}

// Nests the whole storage error, so both renderers can delegate to it: a KeyNotFound with text "k"
// displays as "Storage error: Key not found: k".
MlsError MlsError::storage_error(MlsStorageError storage) {
  MlsError error = with_fields(Kind::Storage);
  error.storage = std::move(storage);
  return error;
}

// The flag picks between the two sentence endings: true means the window has closed, false that it
// has not started.
MlsError MlsError::outside_validity_window(bool expired) {
  MlsError error = with_fields(Kind::KeyPackageOutsideValidityWindow);
  error.expired = expired;
  return error;
}

// Stays an ordinary Decryption error in display and debug, which print only the text. Code that
// must react to the drift has to test the flags: ratchet_out_of_reach is set in either direction,
// and ratchet_behind tells which.
MlsError MlsError::ratchet_drift(std::string text, bool behind) {
  MlsError error = with_text(Kind::Decryption, std::move(text));
  error.ratchet_out_of_reach = true;
  error.ratchet_behind = behind;
  return error;
}

// Differs from a plain Decryption error only in the sender_rewound flag, which neither renderer
// prints.
MlsError MlsError::sender_rewind(std::string text) {
  MlsError error = with_text(Kind::Decryption, std::move(text));
  error.sender_rewound = true;
  return error;
}

// As with the other two Decryption variants, the cause is carried by a flag, here
// sealed_elsewhere, so callers need not parse the text.
MlsError MlsError::foreign_sealing(std::string text) {
  MlsError error = with_text(Kind::Decryption, std::move(text));
  error.sealed_elsewhere = true;
  return error;
}

// Display names the committer alone; the added and removed lists appear only in debug.
MlsError MlsError::commit_not_authorized(std::string committer, std::vector<std::string> added,
                                         std::vector<std::string> removed) {
  MlsError error = with_fields(Kind::CommitNotAuthorized);
  error.committer = std::move(committer);
  error.added = std::move(added);
  error.removed = std::move(removed);
  return error;
}

// Here expected is the manager's own address and derived is what the stored identity key yields.
// Both are strings, so swapped arguments would compile and give a misleading sentence; the same
// goes for the other two-string factories below.
MlsError MlsError::identity_address_mismatch(std::string expected, std::string derived) {
  MlsError error = with_fields(Kind::IdentityAddressMismatch);
  error.expected = std::move(expected);
  error.derived = std::move(derived);
  return error;
}

// The found value is the identity in the key package's credential.
MlsError MlsError::credential_identity_mismatch(std::string expected, std::string found) {
  MlsError error = with_fields(Kind::CredentialIdentityMismatch);
  error.expected = std::move(expected);
  error.found = std::move(found);
  return error;
}

// The claimed address comes from the other party, while derived is computed from the key package's
// signature key.
MlsError MlsError::key_package_address_mismatch(std::string claimed, std::string derived) {
  MlsError error = with_fields(Kind::KeyPackageAddressMismatch);
  error.claimed = std::move(claimed);
  error.derived = std::move(derived);
  return error;
}

// The context says where the leaf was met, such as WelcomeRatchetTree from the Welcome check. It
// supplies the opening words of the sentence and the last field of the dump.
MlsError MlsError::leaf_address_mismatch(std::string claimed, std::string derived, LeafCheckContext context) {
  MlsError error = with_fields(Kind::LeafAddressMismatch);
  error.claimed = std::move(claimed);
  error.derived = std::move(derived);
  error.context = context;
  return error;
}

// Sets text directly because with_text would fault on this kind, whose table prefix is empty;
// display holds the prefix in its own case.
MlsError MlsError::unsupported_sender(std::string detail) {
  MlsError error = with_fields(Kind::UnsupportedSender);
  error.text = std::move(detail);
  return error;
}

// The authenticated value is the sender as established by MLS, as opposed to the one the message
// claims.
MlsError MlsError::sender_identity_mismatch(std::string claimed, std::string authenticated) {
  MlsError error = with_fields(Kind::SenderIdentityMismatch);
  error.claimed = std::move(claimed);
  error.authenticated = std::move(authenticated);
  return error;
}

// Expected is the sender's session slot and found is what the envelope names; display prints them
// in the reverse order.
MlsError MlsError::session_identity_mismatch(std::string expected, std::string found) {
  MlsError error = with_fields(Kind::SessionIdentityMismatch);
  error.expected = std::move(expected);
  error.found = std::move(found);
  return error;
}

// Expected is the slot the inviter maps to, and found is the one the Welcome claims.
MlsError MlsError::welcome_identity_mismatch(std::string expected, std::string found) {
  MlsError error = with_fields(Kind::WelcomeIdentityMismatch);
  error.expected = std::move(expected);
  error.found = std::move(found);
  return error;
}

// The group id travels in text, and debug labels it group_id.
MlsError MlsError::reserved_session_namespace(std::string group_id) {
  MlsError error = with_fields(Kind::ReservedSessionNamespace);
  error.text = std::move(group_id);
  return error;
}

// Expected is the id the Welcome was delivered for, and embedded the one it would install under.
// check_welcome_group_id passes embedded through a lossy UTF-8 conversion, so it is for reading,
// not for comparing.
MlsError MlsError::welcome_group_id_mismatch(std::string expected, std::string embedded) {
  MlsError error = with_fields(Kind::WelcomeGroupIdMismatch);
  error.expected = std::move(expected);
  error.embedded = std::move(embedded);
  return error;
}

// Each kind with an empty prefix needs a case here; without one it would reach the default and
// show only its text, which is blank for most of them.
std::string MlsError::display() const {
  switch (kind) {
    case Kind::Storage:
      return "Storage error: " + storage.display();
    case Kind::KeyPackageOutsideValidityWindow:
      return fmt::format("Key package is outside its validity window by this device's clock: {}",
                         expired ? "it has already closed" : "it has not started yet");
    case Kind::NotInitialized:
      return "MLS not initialized";
    case Kind::CommitNotAuthorized:
      return fmt::format("Commit not authorized: {} is not an admin of this group", committer);
    case Kind::IdentityAddressMismatch:
      return fmt::format("Stored identity key derives to '{}', but this manager is '{}'", derived, expected);
    case Kind::CredentialIdentityMismatch:
      return fmt::format("Credential identity mismatch: expected '{}', key package credential is '{}'", expected,
                         found);
    case Kind::KeyPackageAddressMismatch:
      return fmt::format("Key package signature key derives to '{}', not the claimed address '{}'", derived, claimed);
    case Kind::LeafAddressMismatch:
      return fmt::format("{} leaf signature key derives to '{}', not the address its credential claims ('{}')",
                         context_phrase(context), derived, claimed);
    case Kind::UnsupportedSender:
      return "Unsupported sender: " + text;
    case Kind::SenderIdentityMismatch:
      return fmt::format("Sender identity mismatch: claimed '{}', MLS-authenticated sender is '{}'", claimed,
                         authenticated);
    case Kind::SessionIdentityMismatch:
      return fmt::format("Session identity mismatch: envelope names '{}', sender's session slot is '{}'", found,
                         expected);
    case Kind::WelcomeIdentityMismatch:
      return fmt::format("Welcome session-slot mismatch: inviter maps to slot '{}', Welcome claims '{}'", expected,
                         found);
    case Kind::ReservedSessionNamespace:
      return fmt::format("Group Welcome may not target the reserved 'session:' namespace: '{}'", text);
    case Kind::WelcomeGroupIdMismatch:
      return fmt::format("Welcome group-id mismatch: wire slot '{}', Welcome installs under '{}'", expected, embedded);
    default:
      // Table-driven sentence for the one-text kinds. A Welcome that fails to install on joining
      // reads "Welcome processing failed: Failed to join group: " followed by the library's
      // message.
      return std::string(row(kind).prefix) + text;
  }
}

// Prints the kind's table name, then its data, with strings quoted. Doubled braces are how fmt
// writes a literal brace, so an expired key package gives KeyPackageOutsideValidityWindow {
// expired: true }. Fetching the name first means an out-of-range kind faults before the switch.
std::string MlsError::debug() const {
  const std::string_view name = row(kind).name;
  switch (kind) {
    case Kind::Storage:
      return fmt::format("{}({})", name, storage.debug());
    case Kind::NotInitialized:
      return std::string(name);
    case Kind::KeyPackageOutsideValidityWindow:
      return fmt::format("{} {{ expired: {} }}", name, expired);
    case Kind::CommitNotAuthorized:
      return fmt::format("{} {{ committer: {}, added: {}, removed: {} }}", name, debug_quoted(committer), debug_quoted_list(added),
                         debug_quoted_list(removed));
    case Kind::IdentityAddressMismatch:
      return fmt::format("{} {{ expected: {}, derived: {} }}", name, debug_quoted(expected), debug_quoted(derived));
    // These three kinds fill the same two members, so one format serves them all and the name
    // tells them apart.
    case Kind::CredentialIdentityMismatch:
    case Kind::SessionIdentityMismatch:
    case Kind::WelcomeIdentityMismatch:
      return fmt::format("{} {{ expected: {}, found: {} }}", name, debug_quoted(expected), debug_quoted(found));
    case Kind::KeyPackageAddressMismatch:
      return fmt::format("{} {{ claimed: {}, derived: {} }}", name, debug_quoted(claimed), debug_quoted(derived));
    case Kind::LeafAddressMismatch:
      return fmt::format("{} {{ claimed: {}, derived: {}, context: {} }}", name, debug_quoted(claimed), debug_quoted(derived),
                         context_name(context));
    case Kind::UnsupportedSender:
      return fmt::format("{} {{ detail: {} }}", name, debug_quoted(text));
    case Kind::SenderIdentityMismatch:
      return fmt::format("{} {{ claimed: {}, authenticated: {} }}", name, debug_quoted(claimed), debug_quoted(authenticated));
    case Kind::ReservedSessionNamespace:
      return fmt::format("{} {{ group_id: {} }}", name, debug_quoted(text));
    case Kind::WelcomeGroupIdMismatch:
      return fmt::format("{} {{ expected: {}, embedded: {} }}", name, debug_quoted(expected), debug_quoted(embedded));
    default:
      return fmt::format("{}({})", name, debug_quoted(text));
  }
}

// Passes on the bare text where a kind of the same name exists, since display will add this
// layer's prefix.
MlsError from_sealed(const sealed::SealedError& error) {
  using SealedKind = sealed::SealedError::Kind;
  switch (error.kind) {
    case SealedKind::Serialization:
      return MlsError::with_text(Kind::Serialization, error.text);
    case SealedKind::Deserialization:
      return MlsError::with_text(Kind::Deserialization, error.text);
    case SealedKind::InvalidGroupId:
      return MlsError::with_text(Kind::InvalidGroupId, error.text);
    case SealedKind::InvalidPublicKey:
      return MlsError::with_text(Kind::InvalidPublicKey, error.text);
    // There is no matching kind here, so the size error becomes Serialization and carries the full
    // sealed sentence, which keeps the detail that the kind loses.
    case SealedKind::FieldTooLarge:
      return MlsError::with_text(Kind::Serialization, error.display());
  }
  // Catches a kind value outside the enumerators listed above, so the function returns an error in
  // every case.
  return MlsError::with_text(Kind::Serialization, error.display());
}

}  // namespace velkor::mls
