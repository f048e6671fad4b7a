/*
 * Exercises Ed25519 signing, ordinary and strict verification, the small-order predicate and
 * X25519 agreement, against vectors from rfc/basics.json and constants held here. A successful
 * result is dereferenced, while a failed one is judged by error().kind, so the tests pin which
 * kind each bad input yields. The two tables of point encodings feed several tests, and an entry
 * added to either has to satisfy all of them. The closing tests join the two halves: Ed25519 keys
 * converted to X25519 must agree on one secret, and encodings that cannot take part must be
 * refused.
 */
#include "platform/crypto/ed25519.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto/vector_file.h"
#include "support/bytes_of.h"

namespace velkor::platform::crypto {
namespace {

using testing::hex;
using testing::member_text;
using Kind = CryptoError::Kind;

using test_support::bytes_of;

// RFC 8032 section 7.1, TEST 1.
const char* const kSeed1 = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// Has to stay the public key of kSeed1, since tests sign with the seed and verify under this
// constant.
const char* const kPublic1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Every point of small order, canonical encodings.
const char* const kSmallOrderPoints[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",  // identity
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
    "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
    "0000000000000000000000000000000000000000000000000000000000000080",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
};

// Encodings that RFC 8032 decoding refuses: y >= p (the non-canonical forms
// of the small-order points y = 0 and y = 1), x = 0 with the sign bit set, and
// a y with no matching x.
const char* const kNotPoints[] = {
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0100000000000000000000000000000000000000000000000000000000000080",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    "0200000000000000000000000000000000000000000000000000000000000000",
};

TEST(Ed25519, Rfc8032Vectors) {
  const auto doc = testing::load_json_vectors("rfc/basics.json");
  const auto& cases = doc["ed25519"]["cases"];
  // Pinned so that a shortened vector file fails instead of passing with fewer cases.
  ASSERT_EQ(cases.Size(), 5u);
  for (const auto& c : cases.GetArray()) {
    const Bytes seed = hex(member_text(c, "secret_key"));
    const Bytes message = hex(member_text(c, "message"));
    // Compares the decoded size with the length the file states, which catches a damaged message
    // before it shows up as a puzzling signature mismatch.
    ASSERT_EQ(message.size(), c["message_length"].GetUint());
    const Bytes public_key = hex(member_text(c, "public_key"));
    const Bytes signature = hex(member_text(c, "signature"));
    const auto derived = ed25519_public_key(seed);
    ASSERT_TRUE(derived.has_value());
    EXPECT_EQ(bytes_of(*derived), public_key) << member_text(c, "name");
    // Ed25519 signing is deterministic, so the result must equal the vector byte for byte and not
    // merely verify.
    const auto signed_now = ed25519_sign(seed, message);
    ASSERT_TRUE(signed_now.has_value());
    EXPECT_EQ(bytes_of(*signed_now), signature) << member_text(c, "name");
    EXPECT_TRUE(ed25519_verify(public_key, message, signature).has_value()) << member_text(c, "name");
    EXPECT_TRUE(ed25519_verify_strict(public_key, message, signature).has_value()) << member_text(c, "name");
    EXPECT_FALSE(ed25519_is_small_order(public_key));
    // The first 32 bytes of a signature encode the point R, the last 32 the scalar s.
    EXPECT_FALSE(ed25519_is_small_order(ByteView(signature).first(32)));
  }
}

// Signers keep their derived public keys per thread; with more keys in
// turn than are kept, every signature must still be the key's own.
TEST(Ed25519, SigningWithKeysInTurn) {
  const auto doc = testing::load_json_vectors("rfc/basics.json");
  // The later rounds come back to a key after the others have been used. A public key remembered
  // for the wrong seed would change the hash that goes into s, and the signature would no longer
  // match.
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : doc["ed25519"]["cases"].GetArray()) {
      const auto signature = ed25519_sign(hex(member_text(c, "secret_key")), hex(member_text(c, "message")));
      ASSERT_TRUE(signature.has_value());
      EXPECT_EQ(bytes_of(*signature), hex(member_text(c, "signature"))) << member_text(c, "name") << round;
    }
  }
}

TEST(Ed25519, TamperingIsABadSignature) {
  const Bytes seed = hex(kSeed1);
  const Bytes public_key = hex(kPublic1);
  const Bytes message = bytes_of(std::array<std::uint8_t, 3>{'a', 'b', 'c'});
  const auto signature = ed25519_sign(seed, message);
  ASSERT_TRUE(signature.has_value());
  // A step of 7 visits bytes 0, 7, 14, 21 and 28 in R and 35, 42, 49, 56 and 63 in s. Whatever the
  // flipped bit does to the decoding of either half, the error has to be BadSignature.
  for (std::size_t i = 0; i < 64; i += 7) {
    Bytes tampered = bytes_of(*signature);
    tampered[i] ^= 0x10;
    // Both functions must keep the same type, because the braced list deduces a single function
    // pointer type for them; if their parameters diverge, this loop no longer compiles.
    for (auto verify : {ed25519_verify, ed25519_verify_strict}) {
      const auto result = verify(public_key, message, tampered);
      ASSERT_FALSE(result.has_value()) << i;
      EXPECT_EQ(result.error().kind, Kind::BadSignature) << i;
    }
  }
  const auto other_message = ed25519_verify(public_key, as_bytes("abd"), *signature);
  ASSERT_FALSE(other_message.has_value());
  EXPECT_EQ(other_message.error().kind, Kind::BadSignature);
}

TEST(Ed25519, KeysThatAreNoPointAreInvalidKeys) {
  // The signature has the right length, so the error must name the key and not the signature
  // format.
  const Bytes signature(64, 0);
  for (const char* encoding : kNotPoints) {
    for (auto verify : {ed25519_verify, ed25519_verify_strict}) {
      const auto result = verify(hex(encoding), as_bytes("m"), signature);
      ASSERT_FALSE(result.has_value()) << encoding;
      EXPECT_EQ(result.error().kind, Kind::InvalidKey) << encoding;
    }
    // An encoding that does not decode also counts as small order, so a caller that turns
    // small-order keys away turns these away too.
    EXPECT_TRUE(ed25519_is_small_order(hex(encoding))) << encoding;
  }
}

// Decoding against an independent big-integer computation: which y in 0..63
// (sign bit clear) are the y coordinate of a curve point.
TEST(Ed25519, PointDecodingTellsKeysFromNonPoints) {
  // The character at index y answers for that y. Indexes 0 and 1 hold '1' and index 2 holds '0',
  // in line with the last entry of kNotPoints, which encodes y = 2.
  const std::string points = "1101111001100011101101011111111011010101101110001001101111101111";
  // R of the RFC 8032 TEST 1 signature (a point of large order) with s = 0 verifies under none of these keys.
  Bytes signature = hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
                        "d25bf5f0595bbe24655141438e7a100b");
  // With s = 0 the equation asks for R = -[k]A. Zero is in range as a scalar, so the signature is
  // not refused for its s.
  std::fill(signature.begin() + 32, signature.end(), 0);
  for (std::size_t y = 0; y < points.size(); ++y) {
    Bytes key(32, 0);
    key[0] = static_cast<std::uint8_t>(y);
    const auto result = ed25519_verify(key, as_bytes("m"), signature);
    ASSERT_FALSE(result.has_value()) << y;
    // The error kind reveals whether the key decoded: y = 3 must give BadSignature, y = 2
    // InvalidKey. Both are refusals, so checking has_value alone would prove nothing about
    // decoding.
    EXPECT_EQ(result.error().kind, points[y] == '1' ? Kind::BadSignature : Kind::InvalidKey) << y;
  }
  // These cases reach what the loop above cannot: y values that use all 32 bytes, and encodings
  // with the sign bit set, such as the first, whose last byte is a1.
  struct Case {
    const char* encoding;
    bool is_point;
  };
  const Case random_encodings[] = {
      {"52f22665a60c12d289185d950ee8813609166f6b113d178d6c0fd3901ff239a1", false},
      {"a095f20f9395650cf9380b8edb224a6b248a1e924e8fd0ae2e1a9492a3305f18", false},
      {"8cb610900f9e347fae886dc6507795ec745c4c3fcb2eb2c73e14934c867ee057", true},
      {"ba72499bfa121e836b2ac15726ee7d6b0af6ab13c38e92cae0d15057b159987f", false},
      {"94cc7411d717f14579b2aa100fbbb34fa593feaed27248b762e3ab5805f0765a", true},
      {"2b9c1d7e0f37c44921bd3f6564eadf7f142a72668c47e223d16edd8c47b46afc", true},
  };
  for (const auto& c : random_encodings) {
    const auto result = ed25519_verify(hex(c.encoding), as_bytes("m"), signature);
    ASSERT_FALSE(result.has_value()) << c.encoding;
    EXPECT_EQ(result.error().kind, c.is_point ? Kind::BadSignature : Kind::InvalidKey) << c.encoding;
    // The encodings that do decode are ordinary points, so the predicate is true just for those
    // that do not.
    EXPECT_EQ(ed25519_is_small_order(hex(c.encoding)), !c.is_point) << c.encoding;
  }
}

TEST(Ed25519, MalformedLengths) {
  const Bytes public_key = hex(kPublic1);
  // 64 bytes is the size of a seed with its public key appended, a common private key layout;
  // signing takes the bare 32-byte seed and refuses it.
  for (std::size_t size : {0, 31, 33, 64}) {
    EXPECT_EQ(ed25519_verify(Bytes(size, 1), {}, Bytes(64)).error().kind, Kind::InvalidKeyLength) << size;
    EXPECT_EQ(ed25519_verify_strict(Bytes(size, 1), {}, Bytes(64)).error().kind, Kind::InvalidKeyLength) << size;
    EXPECT_EQ(ed25519_public_key(Bytes(size, 1)).error().kind, Kind::InvalidKeyLength) << size;
    EXPECT_EQ(ed25519_sign(Bytes(size, 1), {}).error().kind, Kind::InvalidKeyLength) << size;
    // The predicate returns a plain bool and has no way to report an error, so a wrong length
    // answers true, as an undecodable point does.
    EXPECT_TRUE(ed25519_is_small_order(Bytes(size, 1))) << size;
  }
  // Here the key is good and the signature length is wrong, which has its own kind, separate from
  // BadSignature. 32 bytes would be R without s.
  for (std::size_t size : {0, 32, 63, 65, 128}) {
    EXPECT_EQ(ed25519_verify(public_key, {}, Bytes(size)).error().kind, Kind::InvalidSignatureFormat) << size;
    EXPECT_EQ(ed25519_verify_strict(public_key, {}, Bytes(size)).error().kind, Kind::InvalidSignatureFormat) << size;
  }
  // Pins the message text too, including the prefix for the kind and the actual length.
  EXPECT_EQ(ed25519_verify(Bytes(31), {}, Bytes(64)).error().display(),
            "Invalid key length: Ed25519 public key must be 32 bytes, got 31");
}

TEST(Ed25519, SmallOrderPoints) {
  for (const char* encoding : kSmallOrderPoints) EXPECT_TRUE(ed25519_is_small_order(hex(encoding))) << encoding;
  // An ordinary key plus a point of order 8 has a torsion part but is not of small order.
  EXPECT_FALSE(ed25519_is_small_order(hex("9158312a9a8d6e3b34c891d6d61444f8b8211c5117ebad15bdb0bd68b07e0245")));
  // Clamping makes the secret scalar 8m with 2^251 <= m < 2^252. That is below the prime order L
  // of the base point, so L does not divide 8m and the public key has order L, whatever the seed.
  for (std::uint8_t i = 0; i < 16; ++i) {
    const Bytes seed(32, i);
    const auto public_key = ed25519_public_key(seed);
    ASSERT_TRUE(public_key.has_value());
    EXPECT_FALSE(ed25519_is_small_order(*public_key)) << int{i};
  }
}

// Signatures that the cofactorless equation [s]B = R + [k]A accepts although
// A or R has small order: the ordinary check lets them through, the strict
// check refuses them.
TEST(Ed25519, StrictRefusesWhatOrdinaryAccepts) {
  struct Case {
    const char* name;
    const char* public_key;
    std::string message;
    const char* signature;
  };
  const std::string zero_sig(128, '0');
  // 64 hex digits for R, the identity, then 64 for s = 0. The cases keep c_str() pointers into
  // this string, so it has to outlive them. They also pick table entries by index, 0 for the
  // identity and 4 for a point of order 8, so the table's order matters.
  const std::string identity_r_zero_s = std::string(kSmallOrderPoints[0]) + std::string(64, '0');
  const Case cases[] = {
      // A = R = identity, s = 0: holds for every message.
      {"identity key", kSmallOrderPoints[0], "any message", identity_r_zero_s.c_str()},
      // A of order 8, R = identity, s = 0; the message makes k a multiple of 8.
      {"order-8 key", kSmallOrderPoints[4], "small order key 3", identity_r_zero_s.c_str()},
      // A real key, R = identity and s = k·a (the signer knows a).
      {"identity R", kPublic1, "identity R",
       "0100000000000000000000000000000000000000000000000000000000000000"
       "cb31e99a3154231387852f4fd83481101ef00930f414baa54fbdbfcd96306e09"},
  };
  // With R the identity and s = 0 the equation shrinks to [k]A = identity, which holds for any k
  // when A is the identity and for an order-8 A when 8 divides k. In the third case [s]B = [k·a]B
  // = [k]A. Since k is a hash over R, A and the message, editing the second message breaks its
  // case about seven times in eight.
  for (const auto& c : cases) {
    EXPECT_TRUE(ed25519_verify(hex(c.public_key), as_bytes(c.message), hex(c.signature)).has_value()) << c.name;
    const auto strict = ed25519_verify_strict(hex(c.public_key), as_bytes(c.message), hex(c.signature));
    ASSERT_FALSE(strict.has_value()) << c.name;
    EXPECT_EQ(strict.error().kind, Kind::BadSignature) << c.name;
  }
}

TEST(Ed25519, StrictRefusesNonCanonicalS) {
  const Bytes public_key = hex(kPublic1);
  const auto signature = ed25519_sign(hex(kSeed1), as_bytes("canonical"));
  ASSERT_TRUE(signature.has_value());
  // s + L encodes the same scalar mod L.
  const Bytes order = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // Adds L to the s half, which is little-endian like the order constant, so the loop runs from
  // the lowest byte up. A byte sum is at most 255 + 255 + 1 = 511, which keeps the carry at 0 or
  // 1.
  Bytes malleated = bytes_of(*signature);
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = malleated[32 + i] + order[i] + carry;
    malleated[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // A signer's s is below L, so s + L is below 2L, roughly 2^253, and fits in 32 bytes. A carry
  // left over would mean the value had wrapped and no longer stood for the same scalar.
  ASSERT_EQ(carry, 0u);
  // RFC 8032 decoding refuses s >= L, so both checks do.
  for (auto verify : {ed25519_verify, ed25519_verify_strict}) {
    const auto result = verify(public_key, as_bytes("canonical"), malleated);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, Kind::BadSignature);
  }
  // s = L itself, and the largest 256-bit value.
  for (const char* s : {"edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010",
                        "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"}) {
    // Only s is replaced; R stays genuine. L is the first value out of range, so a bound written
    // as s > L would miss it.
    Bytes forged = bytes_of(*signature);
    const Bytes s_bytes = hex(s);
    std::copy(s_bytes.begin(), s_bytes.end(), forged.begin() + 32);
    EXPECT_EQ(ed25519_verify_strict(public_key, as_bytes("canonical"), forged).error().kind, Kind::BadSignature);
  }
}

TEST(X25519, Rfc7748Vectors) {
  const auto doc = testing::load_json_vectors("rfc/basics.json");
  const auto& x = doc["x25519"];
  for (const auto& c : x["section_5_2_vectors"].GetArray()) {
    const auto shared = x25519(hex(member_text(c, "scalar")), hex(member_text(c, "u")));
    ASSERT_TRUE(shared.has_value());
    EXPECT_EQ(Bytes(shared->view().begin(), shared->view().end()), hex(member_text(c, "output")));
  }
  const auto& dh = x["section_6_1_diffie_hellman"];
  const auto alice_public = x25519_public_key(hex(member_text(dh, "alice_private")));
  const auto bob_public = x25519_public_key(hex(member_text(dh, "bob_private")));
  ASSERT_TRUE(alice_public.has_value() && bob_public.has_value());
  EXPECT_EQ(bytes_of(*alice_public), hex(member_text(dh, "alice_public")));
  EXPECT_EQ(bytes_of(*bob_public), hex(member_text(dh, "bob_public")));
  // Each side joins its own private key with the public key derived for the other, as in a real
  // exchange. Only one result is compared with the vector; the equality at the end ties the other
  // to it.
  const auto alice_shared = x25519(hex(member_text(dh, "alice_private")), *bob_public);
  const auto bob_shared = x25519(hex(member_text(dh, "bob_private")), *alice_public);
  ASSERT_TRUE(alice_shared.has_value() && bob_shared.has_value());
  EXPECT_EQ(Bytes(alice_shared->view().begin(), alice_shared->view().end()), hex(member_text(dh, "shared_secret")));
  EXPECT_TRUE(*alice_shared == *bob_shared);
}

// The iterated test up to 1000 rounds; the million-round value is left out to keep the suite fast.
TEST(X25519, Rfc7748Iterations) {
  const auto doc = testing::load_json_vectors("rfc/basics.json");
  // k and u both start as the base point 9, in little-endian form.
  Bytes k(32, 0);
  k[0] = 9;
  Bytes u = k;
  unsigned done = 0;
  for (const auto& c : doc["x25519"]["section_5_2_iterations"].GetArray()) {
    const unsigned target = c["iterations"].GetUint();
    if (target > 1000) continue;
    // done carries on from one entry to the next, so targets have to ascend: for 1 and then 1000
    // the second entry adds 999 rounds. A smaller target after a larger one would skip the loop
    // and compare the wrong k.
    for (; done < target; ++done) {
      auto next = x25519(k, u);
      ASSERT_TRUE(next.has_value());
      // The old k becomes the next u, so it must be copied before k is overwritten.
      u = k;
      k.assign(next->view().begin(), next->view().end());
    }
    EXPECT_EQ(k, hex(member_text(c, "k"))) << target;
  }
  // Fails if no 1000-round entry was run, which the loop alone would pass over in silence.
  EXPECT_EQ(done, 1000u);
}

// The public key comes from the Edwards base table and the birational map;
// it must equal the ladder's [k]9 for any key, including the extreme ones
// that clamping turns into the smallest and largest scalars.
TEST(X25519, PublicKeyIsTheLadderFromNine) {
  Bytes base(32, 0);
  base[0] = 9;
  // Clamping clears the low three bits and bit 255 and sets bit 254, so these two keys become
  // 2^254 and 2^255 - 8.
  std::vector<Bytes> keys = {Bytes(32, 0x00), Bytes(32, 0xff)};
  // A fixed start value gives the same 64 keys on every run, so a failure can be reproduced. The
  // multiplication wraps modulo 2^64 by design, and the top byte is used because the low bits of
  // such a generator repeat after short periods.
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  for (int i = 0; i < 64; ++i) {
    Bytes key(32);
    for (std::uint8_t& b : key) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      b = static_cast<std::uint8_t>(state >> 56);
    }
    keys.push_back(std::move(key));
  }
  for (const Bytes& key : keys) {
    const auto public_key = x25519_public_key(key);
    const auto ladder = x25519(key, base);
    ASSERT_TRUE(public_key.has_value() && ladder.has_value());
    EXPECT_EQ(bytes_of(*public_key), Bytes(ladder->view().begin(), ladder->view().end()));
  }
}

TEST(X25519, LowOrderPeerAndBadLengths) {
  // One private key is enough. Every clamped scalar is a multiple of 8, so it sends a point whose
  // order divides 8 to the identity: u = 0 has order 2 and u = 1 order 4.
  const Bytes private_key(32, 0x77);
  // u = 0 and u = 1 have small order; p + 1 is the non-reduced form of 1.
  for (const char* u : {"0000000000000000000000000000000000000000000000000000000000000000",
                        "0100000000000000000000000000000000000000000000000000000000000000",
                        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
    const auto shared = x25519(private_key, hex(u));
    ASSERT_FALSE(shared.has_value()) << u;
    EXPECT_EQ(shared.error().kind, Kind::LowOrderPoint) << u;
  }
  for (std::size_t size : {0, 31, 33}) {
    // Each argument is given a bad length while the other is well-formed, so neither check can
    // hide behind the other.
    EXPECT_EQ(x25519(Bytes(size, 1), Bytes(32, 9)).error().kind, Kind::InvalidKeyLength);
    EXPECT_EQ(x25519(private_key, Bytes(size, 9)).error().kind, Kind::InvalidKeyLength);
    EXPECT_EQ(x25519_public_key(Bytes(size, 1)).error().kind, Kind::InvalidKeyLength);
  }
}

// Two identities agree on one secret: each side's X25519 private key is the
// scalar its Ed25519 public key was made with.
TEST(X25519, Ed25519KeysAgreeOnOneSecret) {
  const std::vector<Bytes> seeds = {hex(kSeed1), Bytes(32, 0x00), Bytes(32, 0xff), Bytes(32, 0x42)};
  for (const Bytes& seed : seeds) {
    const auto private_key = x25519_private_key_of_ed25519_seed(seed);
    const auto edwards = ed25519_public_key(seed);
    ASSERT_TRUE(private_key.has_value() && edwards.has_value());
    const auto converted = x25519_public_key_of_ed25519(*edwards);
    ASSERT_TRUE(converted.has_value());
    // Two routes from one seed must meet: seed to Ed25519 key to converted key, and seed to X25519
    // private key to its public key.
    EXPECT_EQ(bytes_of(*converted), bytes_of(*x25519_public_key(private_key->view())));
  }
  // The dereferences below rely on the loop above, which has already asserted that these
  // derivations and conversions succeed for the same seeds.
  const auto mine = x25519_private_key_of_ed25519_seed(seeds[0]);
  const auto theirs = x25519_private_key_of_ed25519_seed(seeds[3]);
  const auto one = x25519(mine->view(), *x25519_public_key_of_ed25519(*ed25519_public_key(seeds[3])));
  const auto other = x25519(theirs->view(), *x25519_public_key_of_ed25519(*ed25519_public_key(seeds[0])));
  ASSERT_TRUE(one.has_value() && other.has_value());
  EXPECT_EQ(Bytes(one->view().begin(), one->view().end()), Bytes(other->view().begin(), other->view().end()));
}

TEST(X25519, Ed25519KeysThatCannotAgree) {
  for (const char* point : kSmallOrderPoints) {
    // Unlike the entries of kNotPoints, these do decode. They are refused because a clamped scalar
    // would wipe them out and leave a secret that does not depend on the private key.
    EXPECT_EQ(x25519_public_key_of_ed25519(hex(point)).error().kind, Kind::InvalidKey) << point;
  }
  for (const char* point : kNotPoints) {
    EXPECT_EQ(x25519_public_key_of_ed25519(hex(point)).error().kind, Kind::InvalidKey) << point;
  }
  for (std::size_t size : {0, 31, 33}) {
    EXPECT_EQ(x25519_public_key_of_ed25519(Bytes(size, 9)).error().kind, Kind::InvalidKeyLength);
    EXPECT_EQ(x25519_private_key_of_ed25519_seed(Bytes(size, 9)).error().kind, Kind::InvalidKeyLength);
  }
}

}  // namespace
}  // namespace velkor::platform::crypto
