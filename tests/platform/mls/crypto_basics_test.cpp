/*
 * Compares the labelled MLS operations with known test vectors for cipher suite 1: hashing, key
 * derivation, signing and public-key encryption. The vector file is loaded once, and each test
 * takes its part of it through section. Deterministic operations are compared byte for byte;
 * encryption draws random input, so it is checked by opening the vector and by a round trip.
 * Changed labels, contexts and lengths must be refused.
 */
#include <gtest/gtest.h>

#include "platform/base/internal_fault.h"
#include "platform/mls/labelled_crypto.h"
#include "support/bytes_of.h"
#include "vector_file.h"

namespace velkor::platform::mls {
namespace {

using testing::hex_member;
using testing::text_member;

using test_support::bytes_of;

// Returns the single suite entry of the file, or a null value if the file is not an array of
// exactly one. Both statics live until the program ends, so the reference stays valid.
const json::Value& cipher_suite_one() {
  static const json::Value vectors = testing::load_vectors("mls/crypto-basics.cs1.json");
  static const json::Value none;
  if (!vectors.is_array() || vectors.as_array().size() != 1) return none;
  return vectors.as_array()[0];
}

// A missing section is recorded as a failure, but a null value is still returned, so callers get a
// valid reference and the test can go on to its own checks.
const json::Value& section(const char* name) {
  static const json::Value none;
  const json::Value* found = cipher_suite_one().find(name);
  EXPECT_NE(found, nullptr) << name;
  return found != nullptr ? *found : none;
}

TEST(MlsCryptoBasics, KeyDerivationVectors) {
  // Stops the test unless the loaded entry is for suite 1, since the vectors below depend on the
  // suite.
  ASSERT_EQ(testing::u64_member(cipher_suite_one(), "cipher_suite"), 1u);

  const json::Value& ref = section("ref_hash");
  EXPECT_EQ(ref_hash(text_member(ref, "label"), hex_member(ref, "value")), hex_member(ref, "out"));

  const json::Value& expand = section("expand_with_label");
  EXPECT_EQ(bytes_of(expand_with_label(hex_member(expand, "secret"), text_member(expand, "label"),
                                       hex_member(expand, "context"),
                                       static_cast<std::size_t>(testing::u64_member(expand, "length")))),
            hex_member(expand, "out"));

  const json::Value& derive = section("derive_secret");
  EXPECT_EQ(bytes_of(derive_secret(hex_member(derive, "secret"), text_member(derive, "label"))),
            hex_member(derive, "out"));

  const json::Value& tree = section("derive_tree_secret");
  EXPECT_EQ(bytes_of(derive_tree_secret(hex_member(tree, "secret"), text_member(tree, "label"),
                                        static_cast<std::uint32_t>(testing::u64_member(tree, "generation")),
                                        static_cast<std::size_t>(testing::u64_member(tree, "length")))),
            hex_member(tree, "out"));

  // One byte over the limit counts as a caller's mistake and throws, unlike the refusals below,
  // which come back as error values.
  EXPECT_THROW(expand_with_label(hex_member(expand, "secret"), "x", {}, kMaxExpandSize + 1), InternalFault);
}

TEST(MlsCryptoBasics, SignWithLabelVector) {
  const json::Value& v = section("sign_with_label");
  Bytes priv = hex_member(v, "priv");
  Bytes pub = hex_member(v, "pub");
  Bytes content = hex_member(v, "content");
  std::string label = text_member(v, "label");
  // The known signature is verified before the code signs anything itself, so verification is not
  // tested against its own signer alone.
  EXPECT_TRUE(verify_with_label(pub, label, content, hex_member(v, "signature")).has_value());
  auto signature = sign_with_label(priv, label, content);
  ASSERT_TRUE(signature.has_value());
  EXPECT_EQ(*signature, hex_member(v, "signature"));  // Ed25519 is deterministic

  // The label is part of what is signed: the same key, content and signature fail under another
  // label.
  auto other_label = verify_with_label(pub, label + "X", content, *signature);
  ASSERT_FALSE(other_label.has_value());
  EXPECT_EQ(other_label.error().kind, MlsLibError::Kind::InvalidSignature);
  // Ed25519 signatures have 64 bytes and keys 32, so 63 and 31 are one short. Wrong lengths must
  // end in an error value.
  EXPECT_FALSE(verify_with_label(pub, label, content, Bytes(63, 0)).has_value());
  EXPECT_FALSE(verify_with_label(Bytes(31, 0), label, content, *signature).has_value());
  EXPECT_EQ(sign_with_label(Bytes(31, 0), label, content).error().kind, MlsLibError::Kind::InvalidInput);
}

TEST(MlsCryptoBasics, EncryptWithLabelVector) {
  const json::Value& v = section("encrypt_with_label");
  Bytes priv = hex_member(v, "priv");
  std::string label = text_member(v, "label");
  Bytes context = hex_member(v, "context");
  Bytes plaintext = hex_member(v, "plaintext");
  // Opening the known ciphertext ties decryption to the vector; sealing below cannot be compared
  // with it, as it uses fresh randomness each time.
  auto opened = decrypt_with_label(priv, label, context, hex_member(v, "kem_output"), hex_member(v, "ciphertext"));
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  EXPECT_EQ(bytes_of(*opened), plaintext);

  auto sealed = encrypt_with_label(hex_member(v, "pub"), label, context, plaintext, crypto::system_random());
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(bytes_of(decrypt_with_label(priv, label, context, sealed->kem_output, sealed->ciphertext).value()),
            plaintext);
  // The label and the context are both bound.
  EXPECT_FALSE(decrypt_with_label(priv, label + "X", context, sealed->kem_output, sealed->ciphertext).has_value());
  EXPECT_FALSE(decrypt_with_label(priv, label, Bytes{}, sealed->kem_output, sealed->ciphertext).has_value());
}

}  // namespace
}  // namespace velkor::platform::mls
