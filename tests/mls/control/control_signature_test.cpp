/*
 * Checks how control messages are signed and verified, with the signature and the public key held
 * as base64 text in the message's metadata. Signing covers one of two payload versions; verifying
 * decodes the signature, then the key, checks the signature, and last requires the key to derive
 * to the claimed sender. That order shows in which error wins when several faults meet. The
 * Fixture holds the warning state and collects what the sink receives, so calls on one Fixture
 * influence each other: a sender already warned about raises no second warning.
 */
#include "mls/control/control_signature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/message.h"
#include "mls/fixtures.h"
#include "platform/codec/base64.h"
#include "platform/log/log.h"
#include "sealed/canonical_payload.h"

namespace velkor::mls::control {
namespace {

using namespace mls::testing;
using Kind = ControlError::Kind;

// The key that identity() without a seed signs with. One row further down swaps its `/` for `_` to
// get url-safe text.
const std::string kPublic1Base64 = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

core::Message control_message(std::string sender = std::string(kAddress1)) {
  core::Message m;
  m.id = *platform::codec::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  m.sender = std::move(sender);
  m.recipient = "vel1recipient";
  m.app_id = "app";
  m.content = "__MLS_CONFIRM_PROBE__{\"n\":1}";
  m.timestamp = 1700000000000;
  return m;
}

// Sender and signature come from the same seed, so the result passes the sender check until a test
// changes it.
core::Message signed_message(ControlPayloadVersion version, const std::string& seed = std::string(kSeed1)) {
  core::Message m = control_message(*mls::derive_address(identity(seed).public_key()));
  auto result = sign_control_message_with(m, identity(seed), version);
  if (!result) throw std::runtime_error(result.error().display());
  return m;
}

struct Fixture {
  sealed::SecurityWarnings warnings;
  std::vector<sealed::SecurityWarning> raised;
  // The lambda holds this Fixture's address, so a copy or move would leave the new sink writing
  // into the old object's list.
  sealed::SecurityWarningSink sink = [this](sealed::SecurityWarning warning) { raised.push_back(std::move(warning)); };

  std::expected<ControlProof, ControlError> verify(const core::Message& message) {
    return verify_control_message(message, warnings, sink);
  }
  // Folds errors and outcomes into one text; an unsigned message is a success here, not an error.
  std::string verify_text(const core::Message& message) {
    auto result = verify(message);
    if (!result) return result.error().display();
    switch (*result) {
      case ControlProof::Unsigned:
        return "unsigned";
      case ControlProof::V1:
        return "v1";
      case ControlProof::V2:
        return "v2";
    }
    return "?";
  }
};

TEST(ControlSignature, SigningFillsTheMetadataWithStandardBase64) {
  for (auto version : {ControlPayloadVersion::V1, ControlPayloadVersion::V2}) {
    core::Message m = control_message();
    m.metadata["keep"] = "me";
    // A stale signature, there to show that signing overwrites the entry instead of keeping it.
    m.metadata[std::string(kControlSignatureKey)] = "old";
    ASSERT_TRUE(sign_control_message_with(m, identity(), version).has_value());
    EXPECT_EQ(m.metadata.at("keep"), "me");
    EXPECT_EQ(m.metadata.at(std::string(kControlPublicKeyKey)), kPublic1Base64);
    // Rebuilt after signing, when the metadata already holds the signature and key. The payload
    // still matches, so it covers neither entry.
    const auto payload =
        version == ControlPayloadVersion::V2 ? sealed::control_payload_v2(m) : sealed::control_payload_v1(m);
    // Ed25519 signatures are deterministic, so signing the same payload again must give the same
    // bytes.
    const auto expected = mls::sign_data(identity(), *payload);
    EXPECT_EQ(m.metadata.at(std::string(kControlSignatureKey)), platform::codec::base64_standard(*expected));
    EXPECT_EQ(m.metadata.size(), 3u);
  }
}

// Version 2 needs one reason, either equal first two arguments or a true third; with neither,
// version 1 is chosen.
TEST(ControlSignature, VersionChoice) {
  EXPECT_EQ(choose_control_version("me", "me", false), ControlPayloadVersion::V2);
  EXPECT_EQ(choose_control_version("peer", "me", true), ControlPayloadVersion::V2);
  EXPECT_EQ(choose_control_version("peer", "me", false), ControlPayloadVersion::V1);
}

TEST(ControlSignature, VerifiesAndTellsTheVersion) {
  Fixture f;
  // Signing adds no version entry to the metadata, so the verifier learns the version from which
  // payload the signature fits.
  EXPECT_EQ(f.verify_text(signed_message(ControlPayloadVersion::V2)), "v2");
  EXPECT_EQ(f.verify_text(signed_message(ControlPayloadVersion::V1)), "v1");
  EXPECT_EQ(f.verify_text(signed_message(ControlPayloadVersion::V2, std::string(kSeed2))), "v2");
  // Uncovered fields may change.
  core::Message relayed = signed_message(ControlPayloadVersion::V2);
  relayed.app_id = "other";
  relayed.hop_count = 3;
  relayed.ttl = 1;
  relayed.metadata["added"] = "later";
  EXPECT_EQ(f.verify_text(relayed), "v2");
  // A version 1 signature does not cover the timestamp; a version 2 one does.
  core::Message v1_moved = signed_message(ControlPayloadVersion::V1);
  v1_moved.timestamp = -5;
  EXPECT_EQ(f.verify_text(v1_moved), "v1");
  core::Message v2_moved = signed_message(ControlPayloadVersion::V2);
  v2_moved.timestamp += 1;
  EXPECT_EQ(f.verify_text(v2_moved), "Control message signature verification failed");
  // A failed signature raises no warning; warnings belong to the sender check.
  EXPECT_TRUE(f.raised.empty());
  EXPECT_EQ(f.verify_text(control_message()), "unsigned");
}

TEST(ControlSignature, CoveredFieldsCannotChange) {
  Fixture f;
  for (auto version : {ControlPayloadVersion::V1, ControlPayloadVersion::V2}) {
    for (int field = 0; field < 3; ++field) {
      core::Message m = signed_message(version);
      if (field == 0) m.content += " ";
      if (field == 1) m.recipient = "vel1someone";
      // Flips the lowest bit of the id, turning its last byte from 0xc8 to 0xc9.
      if (field == 2) m.id.bytes[15] ^= 1;
      auto result = f.verify(m);
      ASSERT_FALSE(result.has_value()) << field;
      EXPECT_EQ(result.error().kind, Kind::SignatureInvalid);
      EXPECT_EQ(result.error().display(), "Control message signature verification failed");
    }
  }
}

TEST(ControlSignature, MetadataRefusalsInOrder) {
  const std::string bad_key = "Invalid Ed25519 public key: signature error";
  // Starts from a properly signed message and replaces both entries; nullopt leaves an entry out.
  auto with = [](std::optional<std::string> sig, std::optional<std::string> pk) {
    core::Message m = signed_message(ControlPayloadVersion::V2);
    m.metadata.erase(std::string(kControlSignatureKey));
    m.metadata.erase(std::string(kControlPublicKeyKey));
    if (sig) m.metadata[std::string(kControlSignatureKey)] = *sig;
    if (pk) m.metadata[std::string(kControlPublicKeyKey)] = *pk;
    return m;
  };
  // Signed from the same fixed fields and seed as the messages built by `with`, so it is valid for
  // them.
  const std::string good_sig = signed_message(ControlPayloadVersion::V2).metadata.at(std::string(kControlSignatureKey));
  struct Case {
    const char* name;
    core::Message message;
    Kind kind;
    std::string display;  // a prefix when it ends in ": "
  };
  // Rows with two faults show the order: with both texts bad, the signature is reported. Text that
  // decodes to the wrong number of bytes is no encoding error but a verification error. The
  // oversized texts add 4 characters, 1048576 + 4 = 1048580, which keeps them whole base64 groups,
  // so the size is the sole fault. Another user's key fails as an invalid signature, not as a
  // sender mismatch, because the signature is checked before the sender.
  const Case cases[] = {
      {"key without signature", with(std::nullopt, kPublic1Base64), Kind::PublicKeyWithoutSignature,
       "Control message has public key but missing signature (malformed)"},
      {"signature without key", with(good_sig, std::nullopt), Kind::SignatureWithoutPublicKey,
       "Control message has signature but missing public key"},
      {"signature decoded first", with("@@@@", "@@@@"), Kind::SignatureEncoding, "Invalid control signature encoding: "},
      {"unpadded signature", with(good_sig.substr(0, good_sig.size() - 2), kPublic1Base64), Kind::SignatureEncoding,
       "Invalid control signature encoding: "},
      {"url-safe key", with(good_sig, "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo="), Kind::PublicKeyEncoding,
       "Invalid control public key encoding: "},
      {"oversized signature text", with(std::string(kMaxControlEncodedBytes + 4, 'A'), kPublic1Base64),
       Kind::SignatureEncoding,
       "Invalid control signature encoding: encoded text is 1048580 bytes, maximum is 1048576"},
      {"oversized key text", with(good_sig, std::string(kMaxControlEncodedBytes + 4, 'A')), Kind::PublicKeyEncoding,
       "Invalid control public key encoding: encoded text is 1048580 bytes, maximum is 1048576"},
      {"short key", with(good_sig, platform::codec::base64_standard(Bytes(31, 1))), Kind::VerificationError,
       "Signature verification error: Invalid public key: " + bad_key},
      {"key that is no point", with(good_sig, platform::codec::base64_standard(hex(kNotAPoint))),
       Kind::VerificationError, "Signature verification error: Invalid public key: " + bad_key},
      {"short signature", with(platform::codec::base64_standard(Bytes(63, 0)), kPublic1Base64),
       Kind::VerificationError,
       "Signature verification error: Signature verification failed: Invalid signature format: signature error"},
      {"another user's key", with(good_sig, platform::codec::base64_standard(identity(kSeed2).public_key())),
       Kind::SignatureInvalid, "Control message signature verification failed"},
  };
  for (const auto& c : cases) {
    // A fresh Fixture per row, so a warning kept from one row cannot hide one in the next.
    Fixture f;
    auto result = f.verify(c.message);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name;
    // What follows these prefixes is the decoder's own detail, which is not pinned.
    if (c.display.ends_with(": ")) {
      EXPECT_TRUE(result.error().display().starts_with(c.display)) << c.name << ": " << result.error().display();
    } else {
      EXPECT_EQ(result.error().display(), c.display) << c.name;
    }
    EXPECT_TRUE(f.raised.empty()) << c.name;
  }
}

TEST(ControlSignature, KeyMustDeriveToTheClaimedSender) {
  platform::log::ScopedCapture capture;
  Fixture f;
  const std::string other_address = *mls::derive_address(identity(kSeed2).public_key());
  for (int round = 0; round < 2; ++round) {
    // Claims seed 2's address but is signed by seed 1: the signature itself is valid, so just the
    // sender check can refuse.
    core::Message m = control_message(other_address);
    ASSERT_TRUE(sign_control_message_with(m, identity(), ControlPayloadVersion::V2).has_value());
    auto result = f.verify(m);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, Kind::SenderMismatch);
    EXPECT_EQ(result.error().display(),
              "Sender address mismatch: '" + other_address + "' claimed, key derives to '" + std::string(kAddress1) + "'");
  }
  // One warning for the two messages from the same claimed sender.
  ASSERT_EQ(f.raised.size(), 1u);
  EXPECT_EQ(f.raised[0], (sealed::SecurityWarning{other_address, protocol::SecurityWarningCode::SenderAddressMismatch,
                                          "Signing key does not derive to the claimed sender address (impersonation "
                                          "attempt)"}));
  const auto records = capture.sink().records();
  // The log gets a record for each message, while the warnings are limited to one for this sender.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, platform::log::Level::Warn);
  EXPECT_EQ(records[0].message, "Control message signing key does not derive to the claimed sender");
  ASSERT_EQ(records[0].fields.size(), 2u);
  EXPECT_EQ(records[0].fields[0].name, "sender");
  EXPECT_EQ(records[0].fields[0].value, other_address);
  EXPECT_EQ(records[0].fields[1].name, "derived");
  EXPECT_EQ(records[0].fields[1].value, kAddress1);
}

TEST(ControlSignature, SenderThatIsNoAddressFailsBeforeDerivation) {
  Fixture f;
  const std::string not_address = "Control message sender is not an address, so no signing key can be bound to the claim";
  // A 31-byte key has no address either, yet the sender is what gets reported: it is parsed before
  // an address is derived from the key.
  auto direct = verify_control_sender("bob", Bytes(31, 1), f.warnings, f.sink);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().kind, Kind::SenderNotAddress);
  EXPECT_EQ(direct.error().display(),
            "Control message sender 'bob' is not an address: " + core::parse_address("bob").error().display());
  // The upper-case form of an address is no address either.
  core::Message m = control_message("VEL1QYSLUVWL5922YCTZD0U9GPR06GN3K7LDFVS0XN4G");
  // The signature over this message is valid, so verification gets as far as the sender check.
  ASSERT_TRUE(sign_control_message_with(m, identity(), ControlPayloadVersion::V1).has_value());
  auto result = f.verify(m);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "Control message sender 'VEL1QYSLUVWL5922YCTZD0U9GPR06GN3K7LDFVS0XN4G' is not an address: address is not "
            "lowercase (the canonical form is lowercase-only)");
  ASSERT_EQ(f.raised.size(), 2u);
  EXPECT_EQ(f.raised[0],
            (sealed::SecurityWarning{"bob", protocol::SecurityWarningCode::SenderAddressMismatch, not_address}));
  EXPECT_EQ(f.raised[1].peer_id, "VEL1QYSLUVWL5922YCTZD0U9GPR06GN3K7LDFVS0XN4G");

  // Now the sender parses and the key is at fault. That raises no warning, as the count of 2 at
  // the end shows.
  auto no_address = verify_control_sender(kAddress1, Bytes(31, 1), f.warnings, f.sink);
  ASSERT_FALSE(no_address.has_value());
  EXPECT_EQ(no_address.error().kind, Kind::KeyHasNoAddress);
  EXPECT_EQ(no_address.error().display(),
            "Cannot derive an address from the key: Invalid public key: Ed25519 public key must be 32 bytes, got 31");
  EXPECT_TRUE(verify_control_sender(kAddress1, hex(kPublic1), f.warnings, f.sink).has_value());
  EXPECT_EQ(f.raised.size(), 2u);
}

// The neutral element "signs" every payload under the ordinary check, and
// its address is an ordinary address: only the strict check stops the claim.
TEST(ControlSignature, SmallOrderKeysCannotImpersonate) {
  Fixture f;
  // The claim matches the key's own address, so the sender check would let it through.
  core::Message m = control_message(std::string(kIdentityPointAddress));
  m.metadata[std::string(kControlSignatureKey)] = platform::codec::base64_standard(small_order_forgery());
  m.metadata[std::string(kControlPublicKeyKey)] = platform::codec::base64_standard(hex(kIdentityPoint));
  // Proves the premise for both versions: the plain check accepts this signature, so the refusals
  // below come from the stricter one.
  for (const auto& payload : {sealed::control_payload_v1(m), sealed::control_payload_v2(m)}) {
    auto ordinary = mls::verify_ed25519_signature(hex(kIdentityPoint), *payload, small_order_forgery());
    ASSERT_TRUE(ordinary.has_value() && *ordinary);
  }
  EXPECT_EQ(f.verify_text(m), "Control message signature verification failed");
  auto direct = verify_control_signature(hex(kIdentityPoint), small_order_forgery(), *sealed::control_payload_v2(m));
  // The refusal is a plain `false`, not an error: the inputs can be checked and the answer is no.
  ASSERT_TRUE(direct.has_value());
  EXPECT_FALSE(*direct);
}

}  // namespace
}  // namespace velkor::mls::control
