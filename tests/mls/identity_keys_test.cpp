/*
 * Pins down identity keys and what is built on them: address derivation, signing, ordinary and
 * strict Ed25519 verification, the check of a leaf's claimed address against its signature key,
 * and recognition of an MLS message. An address depends only on the key bytes, so a leaf check
 * derives it again and compares the text. Verification has three outcomes to keep apart: an error
 * for a malformed key or signature length, false for a well-formed signature that does not hold,
 * and true.
 */
#include "mls/identity_keys.h"

#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"
#include "platform/crypto/ed25519.h"

namespace velkor::mls {
namespace {

using namespace testing;
using Kind = MlsError::Kind;

TEST(AddressDerivation, KnownAddressAndBothDerivationsAgree) {
  const Bytes key = hex(kPublic1);
  auto address = derive_address(key);
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(*address, kAddress1);
  EXPECT_EQ(derive_user_id_from_public_key(key), kAddress1);
  auto digest = address_digest_from_public_key(key);
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(core::encode_address(*digest), kAddress1);
  // No curve check: any 32 bytes hash.
  auto identity_point = derive_address(hex(kIdentityPoint));
  ASSERT_TRUE(identity_point.has_value());
  EXPECT_EQ(*identity_point, kIdentityPointAddress);
}

// derive_user_id_from_public_key hashes whatever it is given, so 33 bytes or none still yield an
// address-like text, 44 characters long for the empty key. The other two refuse such a key with
// the same message, to which the MlsError display adds its own prefix.
TEST(AddressDerivation, OnlyDeriveAddressChecksTheLength) {
  Bytes longer = hex(kPublic1);
  longer.push_back(0);
  EXPECT_EQ(derive_user_id_from_public_key(longer), "vel1q8w3z843xpkmeqdxfk9863a65p8t78lmfvjakv38");
  EXPECT_EQ(derive_user_id_from_public_key({}).size(), 44u);

  for (std::size_t size : {0, 31, 33, 64}) {
    const std::string text = "Ed25519 public key must be 32 bytes, got " + std::to_string(size);
    auto sealed = address_digest_from_public_key(Bytes(size, 7));
    ASSERT_FALSE(sealed.has_value());
    EXPECT_EQ(sealed.error(), sealed::SealedError::invalid_public_key(text));
    auto address = derive_address(Bytes(size, 7));
    ASSERT_FALSE(address.has_value());
    EXPECT_EQ(address.error().kind, Kind::InvalidPublicKey);
    EXPECT_EQ(address.error().display(), "Invalid public key: " + text);
  }
}

TEST(SignData, DeterministicRfc8032Signatures) {
  const IdentityKeyPair pair = identity();
  EXPECT_EQ(to_bytes(pair.public_key()), hex(kPublic1));
  auto signature = sign_data(pair, {});
  ASSERT_TRUE(signature.has_value());
  EXPECT_EQ(to_bytes(*signature), hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bac"
                                      "c61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"));
  // Ed25519 derives its nonce from the key and the message, not from a random source, so a cloned
  // pair must give the same 64 bytes.
  auto again = sign_data(pair.clone(), {});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *signature);
  auto verified = verify_ed25519_signature(pair.public_key(), {}, *signature);
  ASSERT_TRUE(verified.has_value());
  EXPECT_TRUE(*verified);

  auto bad_seed = IdentityKeyPair::from_private_key(Bytes(31, 1));
  ASSERT_FALSE(bad_seed.has_value());
  EXPECT_EQ(bad_seed.error().kind, Kind::CryptoGeneration);
}

TEST(VerifySignature, Rfc8032VectorsUnderBothChecks) {
  const auto doc = load_vectors("rfc/basics.json");
  const auto& cases = doc.find("ed25519")->find("cases")->as_array();
  ASSERT_EQ(cases.size(), 5u);
  for (const auto& c : cases) {
    const Bytes key = hex(c.find("public_key")->as_string());
    const Bytes message = hex(c.find("message")->as_string());
    Bytes signature = hex(c.find("signature")->as_string());
    for (auto verify : {verify_ed25519_signature, verify_ed25519_signature_strict}) {
      auto good = verify(key, message, signature);
      ASSERT_TRUE(good.has_value());
      EXPECT_TRUE(*good);
      Bytes flipped = signature;
      // Byte 10 lies in the first half of the signature, the encoded point R. The length stays
      // right, so the outcome is a value of false, not an error.
      flipped[10] ^= 0x01;
      auto bad = verify(key, message, flipped);
      ASSERT_TRUE(bad.has_value());
      EXPECT_FALSE(*bad);
    }
  }
}

TEST(VerifySignature, MalformedInputsInCheckOrder) {
  const Bytes key = hex(kPublic1);
  const Bytes signature(64, 0);
  const std::string bad_key = "Invalid public key: Invalid Ed25519 public key: signature error";
  const std::string bad_format = "Signature verification failed: Invalid signature format: signature error";
  struct Case {
    Bytes key;
    Bytes signature;
    std::string display;
  };
  // Where key and signature are both malformed, the expected text is the key's. A wrong key length
  // and an off-curve key share one message, and so do signature lengths of 0, 63 and 65 bytes.
  const Case cases[] = {
      {Bytes(31, 1), signature, bad_key},
      {Bytes(33, 1), signature, bad_key},
      {hex(kNotAPoint), signature, bad_key},
      // The key is checked before the signature's length.
      {hex(kNotAPoint), Bytes(63, 0), bad_key},
      {Bytes(31, 1), Bytes(63, 0), bad_key},
      {key, Bytes(63, 0), bad_format},
      {key, Bytes(65, 0), bad_format},
      {key, {}, bad_format},
      // A small-order key is a curve point: only its signature is in question.
      {hex(kIdentityPoint), Bytes(63, 0), bad_format},
  };
  for (const auto& c : cases) {
    for (auto verify : {verify_ed25519_signature, verify_ed25519_signature_strict}) {
      auto result = verify(c.key, as_bytes("m"), c.signature);
      ASSERT_FALSE(result.has_value()) << c.display;
      EXPECT_EQ(result.error().display(), c.display);
    }
  }
}

// The forgery does not depend on the message, so the same 64 bytes go with an empty, an 11-byte
// and a 1000-byte one. Strict verification answers with a value of false, so has_value alone does
// not tell a caller that a signature holds.
TEST(VerifySignature, StrictRefusesSmallOrderWhatOrdinaryAccepts) {
  for (const std::string& message : {std::string(), std::string("any message"), std::string(1000, 'x')}) {
    auto ordinary = verify_ed25519_signature(hex(kIdentityPoint), as_bytes(message), small_order_forgery());
    ASSERT_TRUE(ordinary.has_value());
    EXPECT_TRUE(*ordinary) << message.size();
    auto strict = verify_ed25519_signature_strict(hex(kIdentityPoint), as_bytes(message), small_order_forgery());
    ASSERT_TRUE(strict.has_value());
    EXPECT_FALSE(*strict) << message.size();
  }
}

TEST(VerifySignature, NonCanonicalScalarVerifiesAsFalse) {
  const IdentityKeyPair pair = identity();
  auto signature = sign_data(pair, as_bytes("canonical"));
  ASSERT_TRUE(signature.has_value());
  // s + L encodes the same scalar mod L.
  const Bytes order = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  Bytes malleated = to_bytes(*signature);
  unsigned carry = 0;
  // Adds the group order L to s, which fills bytes 32 to 63 with the lowest byte first. For
  // example, 0xF0 + 0xED = 0x1DD stores 0xDD and carries 1 into the next byte.
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = malleated[32 + i] + order[i] + carry;
    malleated[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // s is below L, and L is just over 2^252, so the sum stays under 2^254 and fits in 32 bytes. A
  // lost carry would leave a different scalar and make the test meaningless.
  ASSERT_EQ(carry, 0u);
  // [L]B is the neutral element, so the curve equation alone would still hold for s + L. Rejection
  // needs the range check on s, which both functions must make.
  for (auto verify : {verify_ed25519_signature, verify_ed25519_signature_strict}) {
    auto result = verify(pair.public_key(), as_bytes("canonical"), malleated);
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(*result);
  }
}

TEST(LeafAddress, MatchingClaimPasses) {
  EXPECT_TRUE(check_leaf_address(as_bytes(kAddress1), hex(kPublic1), LeafCheckContext::WelcomeRatchetTree).has_value());
}

TEST(LeafAddress, MismatchNamesContextDerivedAndAbbreviatedClaim) {
  auto other = check_leaf_address(as_bytes(kIdentityPointAddress), hex(kPublic1), LeafCheckContext::MessageSender);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().kind, Kind::LeafAddressMismatch);
  EXPECT_EQ(other.error().context, LeafCheckContext::MessageSender);
  EXPECT_EQ(other.error().display(), "message sender's leaf signature key derives to '" + std::string(kAddress1) +
                                         "', not the address its credential claims ('" +
                                         std::string(kIdentityPointAddress) + "')");
  // The claim must be the address text exactly: a prefix or a longer text is no match.
  EXPECT_FALSE(check_leaf_address(as_bytes(kAddress1.substr(0, 43)), hex(kPublic1), LeafCheckContext::StoredRoster));
  EXPECT_FALSE(check_leaf_address(as_bytes(std::string(kAddress1) + " "), hex(kPublic1), LeafCheckContext::StoredRoster));

  // The claim is cut in the error: 200 bytes become the first 80 and a marker, while the derived
  // address stays whole.
  const std::string long_claim(200, 'z');
  auto long_result = check_leaf_address(as_bytes(long_claim), hex(kPublic1), LeafCheckContext::StoredRoster);
  ASSERT_FALSE(long_result.has_value());
  EXPECT_EQ(long_result.error().claimed, std::string(80, 'z') + "\u2026 (truncated)");
  EXPECT_EQ(long_result.error().derived, kAddress1);
}

// With no address to compare, the check still fails and puts the derivation error, in angle
// brackets, where the derived address would stand.
TEST(LeafAddress, KeyOfWrongLengthHasNoAddress) {
  auto result = check_leaf_address(as_bytes(kAddress1), Bytes(33, 1), LeafCheckContext::CommitUpdatePath);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().derived,
            "<no address: Invalid public key: Ed25519 public key must be 32 bytes, got 33>");
  EXPECT_EQ(result.error().display(),
            "commit update-path leaf signature key derives to '<no address: Invalid public key: Ed25519 public key must "
            "be 32 bytes, got 33>', not the address its credential claims ('" +
                std::string(kAddress1) + "')");
}

TEST(AbbreviateIdentity, CutsAtEightyBytesAndRepairsUtf8) {
  EXPECT_EQ(abbreviate_identity(as_bytes("alice")), "alice");
  EXPECT_EQ(abbreviate_identity(as_bytes(std::string(80, 'a'))), std::string(80, 'a'));
  EXPECT_EQ(abbreviate_identity(as_bytes(std::string(81, 'a'))), std::string(80, 'a') + "\u2026 (truncated)");
  EXPECT_EQ(std::string_view("\u2026 (truncated)").size(), 15u);
  // A two-byte character cut at byte 80 becomes U+FFFD.
  const std::string cut = std::string(79, 'a') + "\xC3\xA9" + "tail";
  // The text is 79 + 2 + 4 = 85 bytes. The cut after byte 80 leaves a lone 0xC3, which turns into
  // the replacement character ahead of the marker.
  EXPECT_EQ(abbreviate_identity(as_bytes(cut)), std::string(79, 'a') + "\uFFFD\u2026 (truncated)");
  // Invalid bytes are replaced in short text too. The input literal is split because the b would
  // otherwise count as a hex digit of the escape.
  EXPECT_EQ(abbreviate_identity(as_bytes("a\xFF" "b")), "a\uFFFD" "b");
}

TEST(IsMlsMessage, ExactlyOneMessage) {
  const auto doc = load_vectors("mls/messages.json");
  const auto& entries = doc.as_array();
  ASSERT_FALSE(entries.empty());
  // Takes up to five entries with five kinds of message each, so at most 25 messages, each tried
  // whole, one byte short and one byte long. The last two show that one message must use up the
  // input exactly.
  for (std::size_t i = 0; i < 5 && i < entries.size(); ++i) {
    for (const char* name : {"mls_welcome", "mls_group_info", "mls_key_package", "public_message_application",
                             "private_message"}) {
      Bytes bytes = hex(entries[i].find(name)->as_string());
      EXPECT_TRUE(is_mls_message(bytes)) << i << " " << name;
      EXPECT_FALSE(is_mls_message(ByteView(bytes).first(bytes.size() - 1))) << i << " " << name;
      bytes.push_back(0);
      EXPECT_FALSE(is_mls_message(bytes)) << i << " " << name;
    }
  }
  EXPECT_FALSE(is_mls_message({}));
  EXPECT_FALSE(is_mls_message(as_bytes("hello, not MLS")));
}

}  // namespace
}  // namespace velkor::mls
