/*
 * Runs the Schnorr signature, key check and ECDH functions against published vectors and hand-made
 * bad inputs. The BIP-340 rows come from a CSV file that is read again in each test using it, and
 * the ECDH cases come from a JSON file. Results are compared byte for byte, and failures by error
 * kind, so that a wrong length and a key of the right length but out of range stay distinct.
 */
#include "platform/crypto/secp256k1.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/crypto/hash.h"
#include "platform/crypto/vector_file.h"
#include "support/bytes_of.h"

namespace velkor::platform::crypto {
namespace {

using testing::hex;
using testing::member_text;
using Kind = CryptoError::Kind;

using test_support::bytes_of;

struct Bip340Row {
  std::string index, secret_key, public_key, aux_rand, message, signature, result, comment;
};

// Splits on plain commas with no support for quoted cells, so a comma inside the last column would
// cut the comment short. That affects nothing but the trace text.
std::vector<Bip340Row> bip340_rows() {
  std::istringstream in(testing::read_vector_file("bip340/test-vectors.csv"));
  std::vector<Bip340Row> rows;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    // The file is read in binary mode, so with CRLF line ends the carriage return is still here
    // and would otherwise stick to the last field.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::vector<std::string> fields;
    std::istringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, ',')) fields.push_back(cell);
    // getline yields no cell after a trailing comma, so a row with an empty comment has seven
    // fields. Padding to eight keeps the indexing below in bounds.
    fields.resize(8);
    rows.push_back({fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6], fields[7]});
  }
  return rows;
}

TEST(Bip340, AllVectors) {
  const auto rows = bip340_rows();
  // The fixed count catches an unreadable or shortened file, with which the loop would pass while
  // checking too little.
  ASSERT_EQ(rows.size(), 19u);
  for (const auto& row : rows) {
    SCOPED_TRACE("vector " + row.index + " " + row.comment);
    const Bytes public_key = hex(row.public_key);
    const Bytes message = hex(row.message);
    const Bytes signature = hex(row.signature);
    // Rows without a secret key are for verification alone. Where there is one, the public key and
    // the signature must both be reproduced exactly, which works because signing is deterministic
    // once aux_rand is given.
    if (!row.secret_key.empty()) {
      const Bytes secret_key = hex(row.secret_key);
      const auto derived = secp256k1_xonly_public_key(secret_key);
      ASSERT_TRUE(derived.has_value());
      EXPECT_EQ(bytes_of(*derived), public_key);
      const auto signed_now = schnorr_sign(secret_key, message, hex(row.aux_rand));
      ASSERT_TRUE(signed_now.has_value());
      EXPECT_EQ(bytes_of(*signed_now), signature);
    }
    // Runs for all rows, including those whose key or signature is malformed: verification must
    // answer false there.
    EXPECT_EQ(schnorr_verify(public_key, message, signature), row.result == "TRUE");
  }
}

TEST(Bip340, ValidityOfKeys) {
  const auto rows = bip340_rows();
  // Vector 5: a public key that is no x coordinate; vector 14: x >= p.
  EXPECT_FALSE(secp256k1_is_valid_xonly(hex(rows[5].public_key)));
  EXPECT_FALSE(secp256k1_is_valid_xonly(hex(rows[14].public_key)));
  EXPECT_TRUE(secp256k1_is_valid_xonly(hex(rows[1].public_key)));
  EXPECT_FALSE(secp256k1_is_valid_xonly(Bytes(31, 1)));

  // The order n of the curve group. Secret keys run from 1 to n - 1, so n itself is refused and n
  // - 1 accepted; the last byte 0x41 becomes 0x40 without a borrow.
  const Bytes order = hex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  Bytes below_order = order;
  below_order.back() -= 1;
  EXPECT_TRUE(secp256k1_is_valid_secret_key(below_order));
  EXPECT_TRUE(secp256k1_is_valid_secret_key(hex(rows[0].secret_key)));
  for (const Bytes& bad : {Bytes(32, 0), order, Bytes(32, 0xff), Bytes(31, 1), Bytes(33, 1)}) {
    EXPECT_FALSE(secp256k1_is_valid_secret_key(bad));
  }
  // A 32-byte key outside the range gives InvalidKey, while any other size is reported as
  // InvalidKeyLength.
  EXPECT_EQ(secp256k1_xonly_public_key(order).error().kind, Kind::InvalidKey);
  EXPECT_EQ(secp256k1_xonly_public_key(Bytes(32, 0)).error().kind, Kind::InvalidKey);
  EXPECT_EQ(secp256k1_xonly_public_key(Bytes(16, 1)).error().kind, Kind::InvalidKeyLength);
}

TEST(Bip340, MalformedInputs) {
  const auto rows = bip340_rows();
  const Bytes secret_key = hex(rows[1].secret_key);
  EXPECT_EQ(schnorr_sign(Bytes(32, 0), as_bytes("m"), Bytes(32)).error().kind, Kind::InvalidKey);
  EXPECT_EQ(schnorr_sign(Bytes(31, 1), as_bytes("m"), Bytes(32)).error().kind, Kind::InvalidKeyLength);
  // The auxiliary randomness must be 32 bytes as well, and a wrong size or an empty value is
  // reported with the same kind as a bad key length.
  EXPECT_EQ(schnorr_sign(secret_key, as_bytes("m"), Bytes(31)).error().kind, Kind::InvalidKeyLength);
  EXPECT_EQ(schnorr_sign(secret_key, as_bytes("m"), {}).error().kind, Kind::InvalidKeyLength);
  // An empty message is valid input for signing and for verifying.
  const auto signature = schnorr_sign(secret_key, {}, Bytes(32, 9));
  ASSERT_TRUE(signature.has_value());
  const Bytes public_key = hex(rows[1].public_key);
  EXPECT_TRUE(schnorr_verify(public_key, {}, *signature));
  // Wrong sizes make schnorr_verify return false; it has no separate error for them.
  EXPECT_FALSE(schnorr_verify(public_key, {}, ByteView(*signature).first(63)));
  EXPECT_FALSE(schnorr_verify(ByteView(public_key).first(31), {}, *signature));
  EXPECT_FALSE(schnorr_verify({}, {}, {}));
  // Different aux gives a different, equally valid signature.
  const auto other = schnorr_sign(secret_key, {}, Bytes(32, 10));
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, *signature);
  EXPECT_TRUE(schnorr_verify(public_key, {}, *other));
}

// The NIP-44 conversation key is HKDF-extract("nip44-v2", ECDH x coordinate),
// so its published vectors pin the raw shared x down.
TEST(Secp256k1Ecdh, ConversationKeyVectors) {
  const auto doc = testing::load_json_vectors("nostr/nip44.vectors.json");
  const auto& valid = doc["v2"]["valid"]["get_conversation_key"];
  // Without this check an empty list would let the loop pass with nothing tested.
  ASSERT_GT(valid.Size(), 0u);
  for (const auto& c : valid.GetArray()) {
    const auto shared = secp256k1_ecdh_x(hex(member_text(c, "sec1")), hex(member_text(c, "pub2")));
    ASSERT_TRUE(shared.has_value()) << member_text(c, "sec1");
    // The salt comes first and the shared x second; swapping the two would give a different key.
    const SecretBytes key = hkdf_extract(as_bytes("nip44-v2"), shared->view());
    EXPECT_EQ(Bytes(key.view().begin(), key.view().end()), hex(member_text(c, "conversation_key")))
        << member_text(c, "sec1");
  }
  // These pairs must fail inside the ECDH step with InvalidKey, before any key derivation takes
  // place.
  for (const auto& c : doc["v2"]["invalid"]["get_conversation_key"].GetArray()) {
    const auto shared = secp256k1_ecdh_x(hex(member_text(c, "sec1")), hex(member_text(c, "pub2")));
    ASSERT_FALSE(shared.has_value()) << member_text(c, "note");
    EXPECT_TRUE(shared.error().kind == Kind::InvalidKey) << member_text(c, "note");
  }
}

// Both sides reach the same point up to sign, since a*(b*G) = b*(a*G). An x-only public key drops
// the sign of y, but P and -P share their x, so the two results still agree.
TEST(Secp256k1Ecdh, SymmetricAndChecked) {
  const Bytes a(32, 0x11);
  const Bytes b(32, 0x22);
  const auto a_public = secp256k1_xonly_public_key(a);
  const auto b_public = secp256k1_xonly_public_key(b);
  ASSERT_TRUE(a_public.has_value() && b_public.has_value());
  const auto ab = secp256k1_ecdh_x(a, *b_public);
  const auto ba = secp256k1_ecdh_x(b, *a_public);
  ASSERT_TRUE(ab.has_value() && ba.has_value());
  EXPECT_EQ(ab->size(), 32u);
  EXPECT_TRUE(*ab == *ba);
  // A peer key of 33 bytes, the size of a compressed point, is refused for its length: x-only keys
  // of 32 bytes are expected.
  EXPECT_EQ(secp256k1_ecdh_x(a, Bytes(33, 2)).error().kind, Kind::InvalidKeyLength);
  EXPECT_EQ(secp256k1_ecdh_x(Bytes(32, 0), *b_public).error().kind, Kind::InvalidKey);
}

}  // namespace
}  // namespace velkor::platform::crypto
