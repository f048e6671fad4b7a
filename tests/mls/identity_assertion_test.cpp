/*
 * Checks the byte string that proves control of an Ed25519 identity key: public key in bytes 0 to
 * 31, signature in 32 to 95, payload after that. Assertions are built from the fixture key pairs
 * or by hand, and the results are mostly read through assertion_verify_text, so that one string
 * comparison covers both the signer's address and the exact error. The cases also fix the order of
 * refusal: length, then key, then signature.
 */
#include "mls/identity_assertion.h"

#include <gtest/gtest.h>

#include <string>

#include "fixtures.h"

namespace velkor::mls {
namespace {

using namespace testing;
using Kind = MlsError::Kind;

const std::string kNoVerify = "Signature verification failed: Identity assertion signature does not verify under its public key";

// Folds both outcomes into one string: the address encoded from the returned digest on success,
// the full error text otherwise. A wrong outcome is then readable in the failed comparison.
std::string assertion_verify_text(const Bytes& assertion) {
  auto result = verify_identity_assertion(assertion);
  return result ? core::encode_address(*result) : result.error().display();
}

TEST(IdentityAssertion, EmptyPayloadIs96BytesAndVerifiesToTheSignersAddress) {
  auto assertion = make_identity_assertion(identity(), {});
  ASSERT_TRUE(assertion.has_value());
  ASSERT_EQ(assertion->size(), 96u);
  EXPECT_EQ(Bytes(assertion->begin(), assertion->begin() + 32), hex(kPublic1));
  // The signature covers the payload alone: here the RFC 8032 TEST 1 signature of the empty message.
  EXPECT_EQ(Bytes(assertion->begin() + 32, assertion->end()),
            hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5"
                "f0595bbe24655141438e7a100b"));
  EXPECT_EQ(assertion_verify_text(*assertion), kAddress1);
}

TEST(IdentityAssertion, PayloadFollowsAndIsCoveredByteForByte) {
  const Bytes payload = {'h', 'o', 's', 't', 0x00, 0xFF};
  auto assertion = make_identity_assertion(identity(), payload);
  ASSERT_TRUE(assertion.has_value());
  ASSERT_EQ(assertion->size(), 96u + payload.size());
  EXPECT_EQ(Bytes(assertion->begin() + 96, assertion->end()), payload);
  auto parts = split_identity_assertion(*assertion);
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->public_key.size(), 32u);
  EXPECT_EQ(parts->signature.size(), 64u);
  EXPECT_EQ(Bytes(parts->payload.begin(), parts->payload.end()), payload);
  EXPECT_EQ(assertion_verify_text(*assertion), kAddress1);

  // Starts at 32 because a changed key byte may leave no curve point, which gives a different
  // error than kNoVerify. With the six-byte payload this flips one bit in each of 70 bytes: 64 of
  // signature and 6 of payload.
  for (std::size_t i = 32; i < assertion->size(); ++i) {
    Bytes tampered = *assertion;
    tampered[i] ^= 0x04;
    EXPECT_EQ(assertion_verify_text(tampered), kNoVerify) << i;
  }
  // The key of another user with the same signature and payload.
  Bytes other_key = *assertion;
  const auto other = identity(kSeed2);
  std::copy(other.public_key().begin(), other.public_key().end(), other_key.begin());
  EXPECT_EQ(assertion_verify_text(other_key), kNoVerify);
}

TEST(IdentityAssertion, Refusals) {
  EXPECT_EQ(assertion_verify_text(Bytes(95, 0)),
            "Deserialization failed: Identity assertion is 95 bytes, minimum is 96");
  EXPECT_EQ(assertion_verify_text({}), "Deserialization failed: Identity assertion is 0 bytes, minimum is 96");
  auto short_error = verify_identity_assertion(Bytes(95, 0));
  ASSERT_FALSE(short_error.has_value());
  EXPECT_EQ(short_error.error().kind, Kind::Deserialization);

  // A key that is no curve point is refused before the signature is looked at.
  Bytes not_a_point = hex(kNotAPoint);
  // Zeros fill the 64 signature bytes and the payload stays empty, so the length check passes at
  // exactly 96 and the key is what fails.
  not_a_point.resize(96, 0);
  EXPECT_EQ(assertion_verify_text(not_a_point), "Invalid public key: Invalid Ed25519 public key: signature error");

  // The neutral element signs anything under the ordinary check; the assertion refuses it.
  Bytes forged = hex(kIdentityPoint);
  const Bytes signature = small_order_forgery();
  forged.insert(forged.end(), signature.begin(), signature.end());
  forged.insert(forged.end(), {'p', 'a', 'y'});
  // Shows first that the same key, message and signature pass the ordinary check; otherwise the
  // refusal below could come from a badly built forgery.
  auto ordinary = verify_ed25519_signature(hex(kIdentityPoint), as_bytes("pay"), signature);
  ASSERT_TRUE(ordinary.has_value() && *ordinary);
  EXPECT_EQ(assertion_verify_text(forged), kNoVerify);
}

TEST(IdentityAssertion, EncodingChecks) {
  const Bytes key = hex(kPublic1);
  auto short_key = encode_identity_assertion(Bytes(31, 0), Bytes(64, 0), {});
  ASSERT_FALSE(short_key.has_value());
  EXPECT_EQ(short_key.error(), sealed::SealedError::invalid_public_key("Ed25519 public key must be 32 bytes, got 31"));
  // The key is checked before the signature.
  auto both = encode_identity_assertion(Bytes(33, 0), Bytes(1, 0), {});
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().kind, sealed::SealedError::Kind::InvalidPublicKey);
  auto short_signature = encode_identity_assertion(key, Bytes(63, 0), {});
  ASSERT_FALSE(short_signature.has_value());
  EXPECT_EQ(short_signature.error(),
            sealed::SealedError::serialization("Identity assertion signature must be 64 bytes, got 63"));
  EXPECT_EQ(from_sealed(short_signature.error()).display(),
            "Serialization failed: Identity assertion signature must be 64 bytes, got 63");
  // Encoding checks lengths and does not verify: 64 bytes of 9 are accepted as a signature. The
  // size is 32 + 64 + 1 = 97.
  auto encoded = encode_identity_assertion(key, Bytes(64, 9), as_bytes("p"));
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(encoded->size(), 97u);
}

}  // namespace
}  // namespace velkor::mls
