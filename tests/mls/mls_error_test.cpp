/*
 * Pins the wording, debug form and numbering of the MLS error types against literal strings. Most
 * tests are tables: each row pairs an error or enum value with its expected result, and one loop
 * compares them. Errors that carry a single text are built through with_text, while those with
 * several fields or a fixed text have factories of their own. The last test converts errors of the
 * sealed layer into MLS errors and compares whole values.
 */
#include "mls/mls_error.h"

#include <gtest/gtest.h>

#include "platform/base/internal_fault.h"
#include "sealed/sealed_error.h"

namespace velkor::mls {
namespace {

using Kind = MlsError::Kind;
using StorageKind = MlsStorageError::Kind;

// The kind selects the sentence and the detail follows after a colon, so the same detail "x" gives
// a different text in each row.
TEST(MlsStorageError, DisplayTexts) {
  const std::pair<StorageKind, const char*> rows[] = {
      {StorageKind::StoreFailed, "Failed to store data: x"},  {StorageKind::LoadFailed, "Failed to load data: x"},
      {StorageKind::DeleteFailed, "Failed to delete data: x"}, {StorageKind::KeyNotFound, "Key not found: x"},
      {StorageKind::CorruptedData, "Corrupted data: x"},      {StorageKind::Unavailable, "Storage unavailable: x"},
  };
  // The extra parentheses keep the comma inside the braces from being read by the preprocessor as
  // a separator between macro arguments.
  for (const auto& [kind, text] : rows) EXPECT_EQ((MlsStorageError{kind, "x"}.display()), text);
}

// Covers the kinds whose payload is a single text. A new kind of that sort needs a row here,
// because the loop checks only what the table lists.
TEST(MlsError, EveryTextKind) {
  const std::pair<Kind, const char*> rows[] = {
      {Kind::CryptoGeneration, "Crypto generation failed: t"},
      {Kind::CredentialCreation, "Credential creation failed: t"},
      {Kind::KeyPackageCreation, "Key package creation failed: t"},
      {Kind::InvalidKeyPackage, "Invalid key package: t"},
      {Kind::GroupCreation, "Group creation failed: t"},
      {Kind::GroupNotFound, "Group not found: t"},
      {Kind::AddMember, "Failed to add member: t"},
      {Kind::RemoveMember, "Failed to remove member: t"},
      {Kind::Encryption, "Encryption failed: t"},
      {Kind::Decryption, "Decryption failed: t"},
      {Kind::SessionDesync, "Session out of sync: t"},
      {Kind::WelcomeProcessing, "Welcome processing failed: t"},
      {Kind::Serialization, "Serialization failed: t"},
      {Kind::Deserialization, "Deserialization failed: t"},
      {Kind::NoKeyPackage, "No key package available for user: t"},
      {Kind::SessionNotFound, "Session not found for user: t"},
      {Kind::InvalidMessage, "Invalid message format: t"},
      {Kind::UserNotInGroup, "User not found in group: t"},
      {Kind::MlsLib, "MlsLib error: t"},
      {Kind::Signing, "Signing failed: t"},
      {Kind::VerificationFailed, "Signature verification failed: t"},
      {Kind::InvalidPublicKey, "Invalid public key: t"},
      {Kind::InvalidGroupId, "Invalid group id: t"},
      {Kind::InvalidUserId, "Invalid user id: t"},
  };
  for (const auto& [kind, text] : rows) {
    const MlsError error = MlsError::with_text(kind, "t");
    EXPECT_EQ(error.display(), text);
    // The expected debug form is built from kind_name, so this line ties the two together:
    // Kind::Signing with "t" must give Signing("t"). The name itself is not compared with a
    // literal here.
    EXPECT_EQ(error.debug(), std::string(kind_name(kind)) + "(\"t\")");
  }
  // Kinds without one text cannot be built as if they had one.
  EXPECT_THROW(MlsError::with_text(Kind::NotInitialized, "t"), InternalFault);
  // This kind carries a claimed address, a derived address and a context, which one text could not
  // fill. The factory throws instead of returning an error with empty fields.
  EXPECT_THROW(MlsError::with_text(Kind::LeafAddressMismatch, "t"), InternalFault);
}

TEST(MlsError, KindsWithFields) {
  // Keeps both renderings beside the error, since display is a sentence and debug lists the fields
  // by name, and the two may show different things.
  struct Row {
    MlsError error;
    const char* display;
    const char* debug;
  };
  // The short values differ within a row, so swapped arguments show up in the output. For
  // identity_address_mismatch("exp", "der") the display text names 'der' first, while the debug
  // form puts expected before derived. In the commit_not_authorized row the added and removed
  // members appear only in the debug form, where an empty list prints as [].
  const Row rows[] = {
      {MlsError::storage_error({StorageKind::KeyNotFound, "group_state/g"}), "Storage error: Key not found: group_state/g",
       "Storage(KeyNotFound(\"group_state/g\"))"},
      {MlsError::outside_validity_window(true),
       "Key package is outside its validity window by this device's clock: it has already closed",
       "KeyPackageOutsideValidityWindow { expired: true }"},
      {MlsError::outside_validity_window(false),
       "Key package is outside its validity window by this device's clock: it has not started yet",
       "KeyPackageOutsideValidityWindow { expired: false }"},
      {MlsError::not_initialized(), "MLS not initialized", "NotInitialized"},
      {MlsError::commit_not_authorized("carol", {"dave", "erin"}, {}),
       "Commit not authorized: carol is not an admin of this group",
       "CommitNotAuthorized { committer: \"carol\", added: [\"dave\", \"erin\"], removed: [] }"},
      {MlsError::identity_address_mismatch("exp", "der"), "Stored identity key derives to 'der', but this manager is 'exp'",
       "IdentityAddressMismatch { expected: \"exp\", derived: \"der\" }"},
      {MlsError::credential_identity_mismatch("exp", "fnd"),
       "Credential identity mismatch: expected 'exp', key package credential is 'fnd'",
       "CredentialIdentityMismatch { expected: \"exp\", found: \"fnd\" }"},
      {MlsError::key_package_address_mismatch("clm", "der"),
       "Key package signature key derives to 'der', not the claimed address 'clm'",
       "KeyPackageAddressMismatch { claimed: \"clm\", derived: \"der\" }"},
      {MlsError::leaf_address_mismatch("clm", "der", LeafCheckContext::CommittedAddProposal),
       "committed Add proposal's leaf signature key derives to 'der', not the address its credential claims ('clm')",
       "LeafAddressMismatch { claimed: \"clm\", derived: \"der\", context: CommittedAddProposal }"},
      {MlsError::unsupported_sender("no member"), "Unsupported sender: no member",
       "UnsupportedSender { detail: \"no member\" }"},
      {MlsError::sender_identity_mismatch("clm", "auth"),
       "Sender identity mismatch: claimed 'clm', MLS-authenticated sender is 'auth'",
       "SenderIdentityMismatch { claimed: \"clm\", authenticated: \"auth\" }"},
      {MlsError::session_identity_mismatch("exp", "fnd"),
       "Session identity mismatch: envelope names 'fnd', sender's session slot is 'exp'",
       "SessionIdentityMismatch { expected: \"exp\", found: \"fnd\" }"},
      {MlsError::welcome_identity_mismatch("exp", "fnd"),
       "Welcome session-slot mismatch: inviter maps to slot 'exp', Welcome claims 'fnd'",
       "WelcomeIdentityMismatch { expected: \"exp\", found: \"fnd\" }"},
      {MlsError::reserved_session_namespace("session:a:b"),
       "Group Welcome may not target the reserved 'session:' namespace: 'session:a:b'",
       "ReservedSessionNamespace { group_id: \"session:a:b\" }"},
      {MlsError::welcome_group_id_mismatch("exp", "emb"),
       "Welcome group-id mismatch: wire slot 'exp', Welcome installs under 'emb'",
       "WelcomeGroupIdMismatch { expected: \"exp\", embedded: \"emb\" }"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.error.display(), row.display);
    EXPECT_EQ(row.error.debug(), row.debug);
  }
  // Quotes, backslashes and newlines are escaped in the debug form, which keeps it on one line and
  // its closing quote unambiguous. The six characters a, quote, b, backslash, c, newline come out
  // as nine.
  EXPECT_EQ(MlsError::with_text(Kind::Decryption, "a\"b\\c\n").debug(), "Decryption(\"a\\\"b\\\\c\\n\")");
}

TEST(MlsError, KindNumbersAndNames) {
  // Renumbering one of these four kinds fails here. The values between them are not pinned, so a
  // swap of two other kinds would pass this test.
  EXPECT_EQ(static_cast<int>(Kind::Storage), 0);
  EXPECT_EQ(static_cast<int>(Kind::NotInitialized), 16);
  EXPECT_EQ(static_cast<int>(Kind::InvalidMessage), 20);
  EXPECT_EQ(static_cast<int>(Kind::WelcomeGroupIdMismatch), 37);
  EXPECT_EQ(kind_name(Kind::Storage), "Storage");
  EXPECT_EQ(kind_name(Kind::WelcomeGroupIdMismatch), "WelcomeGroupIdMismatch");
}

// The phrases are fragments that must read correctly in front of "leaf signature key derives to",
// which is why some end in a possessive. CommittedAddProposal, for instance, opens the
// leaf_address_mismatch sentence with "committed Add proposal's".
TEST(MlsError, LeafCheckContextPhrases) {
  const std::pair<LeafCheckContext, const char*> rows[] = {
      {LeafCheckContext::WelcomeRatchetTree, "Welcome ratchet-tree"},
      {LeafCheckContext::CommittedAddProposal, "committed Add proposal's"},
      {LeafCheckContext::CommittedUpdateProposal, "committed Update proposal's"},
      {LeafCheckContext::CommitUpdatePath, "commit update-path"},
      {LeafCheckContext::MessageSender, "message sender's"},
      {LeafCheckContext::StoredRoster, "stored roster"},
  };
  for (const auto& [context, phrase] : rows) EXPECT_EQ(context_phrase(context), phrase);
}

TEST(MlsError, FromSealedError) {
  // Four kinds map to their namesakes with the text unchanged. field_too_large becomes a
  // Serialization error whose text holds the size. 5000000000 does not fit in 32 bits, so that row
  // also fails if the size is narrowed on the way.
  const std::pair<sealed::SealedError, MlsError> rows[] = {
      {sealed::SealedError::serialization("s"), MlsError::with_text(Kind::Serialization, "s")},
      {sealed::SealedError::deserialization("d"), MlsError::with_text(Kind::Deserialization, "d")},
      {sealed::SealedError::invalid_group_id("g"), MlsError::with_text(Kind::InvalidGroupId, "g")},
      {sealed::SealedError::invalid_public_key("k"), MlsError::with_text(Kind::InvalidPublicKey, "k")},
      {sealed::SealedError::field_too_large(5000000000),
       MlsError::with_text(Kind::Serialization, "Field too large for canonical payload length prefix: 5000000000 bytes")},
  };
  // The comparison covers the whole error, not just its kind. The source error's text is printed
  // on failure to show which row broke.
  for (const auto& [from, to] : rows) EXPECT_EQ(from_sealed(from), to) << from.display();
  EXPECT_EQ(from_sealed(sealed::SealedError::invalid_public_key("k")).display(), "Invalid public key: k");
}

}  // namespace
}  // namespace velkor::mls
