/*
 * Pins key derivation to fixed values and checks the limits on its inputs. Three derivations turn
 * an install secret, an address or a username into a key pair, and two tag functions turn an
 * address or a username into a hex tag; the tests compare them with golden values and with each
 * other. Secret checks and random draws follow, with a scripted random source where the bytes or a
 * failure must be known.
 */
#include "transport/nostr/nostr_keys.h"

#include <gtest/gtest.h>

#include <numeric>

#include "nostr_test_support.h"
#include "platform/codec/hex.h"
#include "transport/nostr/nostr_event_builders.h"

namespace velkor::transport::nostr {
namespace {

using testing::ScriptedRandom;
using testing::unhex;
namespace codec = platform::codec;

// A real peer address (version 1, digest 00 01 .. 13).
constexpr std::string_view kKeysAddress = "vel1qyqqzqsrqszsvpcgpy9qkrqdpc83qygjzvev7660";

// Gives 00 01 02 and so on: a shorter result is a prefix of a longer one, and values wrap to 0
// after 255.
Bytes counting_bytes(std::size_t n) {
  Bytes bytes(n);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
  return bytes;
}

// Expected values computed independently (HKDF from HMAC, textbook curve
// arithmetic) so label, counter byte and salt handling are pinned.
TEST(NostrKeyDerivation, GoldenPairs) {
  struct Case {
    const char* name;
    std::expected<NostrKeys, NostrCryptoError> keys;
    const char* secret;
    const char* public_key;
  };
  const Bytes install_secret = counting_bytes(16);
  // The second and third rows feed the same address through two derivations and expect different
  // secrets, so a mixed-up label shows even though the input is right.
  Case cases[] = {
      {"signing", derive_signing_keys(install_secret),
       "5f1b7d819f9f84ce5f2f2c9992a45b22921b6a01f0d5d7a4ee51499c9f44269a",
       "f42d4b656cf244789327d2fca348cd89fab3cc932d3422d8dc41a9a94c3c05e3"},
      {"record seal", derive_record_seal_keys(kKeysAddress),
       "a6fcb6cbcc4e70f00f23f7983d4d96e060a24c45fdd072ad4d4a88de2fb377cb",
       "8a06fbc348ebf9788119a5a6a2aed25306813b93c9c37b7b91e737b55860dabd"},
      {"signing label over the address bytes", derive_signing_keys(as_bytes(kKeysAddress)),
       "eadc6431aeb8d0ff2a5e4dac68184da6fe722706ff732b0f97a46af57b02ef1f",
       "1bc1e198684aacb18dce6a06af2f9aa08a9cd0d667b9447f137b84b2813d699f"},
      {"discovery seal", derive_discovery_seal_keys("alice"),
       "fa78da6cfca329b3eb1a1c8ebec847d31f12fc3cf8f10a9d64de86c37631ab34",
       "886a3452a0abc238480087eccc09e5c2e58f66b9cf3829068be8090a10092a3d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.keys.has_value());
    EXPECT_EQ(codec::hex_encode(c.keys->secret_key()), c.secret);
    EXPECT_EQ(c.keys->public_key_hex(), c.public_key);
  }
}

TEST(NostrKeyDerivation, GoldenTags) {
  EXPECT_EQ(*routing_tag_for_address(kKeysAddress), "94f2d52cd08d84fe1aef808814881de1e9f4d4bbfb4930923396a3f1727c9860");
  EXPECT_EQ(*discovery_tag_for_username("alice"), "8b45f3ef0446cf36e9b19bcdd91d14b8bd31a5441b18f8e57473fdbfa4830069");
  // Hashing the address and running HKDF over it give unrelated keys.
  EXPECT_NE(*routing_tag_for_address(kKeysAddress), derive_record_seal_keys(kKeysAddress)->public_key_hex());
  EXPECT_NE(*discovery_tag_for_username("alice"), derive_discovery_seal_keys("alice")->public_key_hex());
  // The username is used byte for byte.
  EXPECT_NE(*discovery_tag_for_username("alice"), *discovery_tag_for_username("Alice"));
}

TEST(NostrKeyDerivation, SameInputSamePair) {
  const Bytes secret = counting_bytes(32);
  EXPECT_EQ(derive_signing_keys(secret)->public_key_hex(), derive_signing_keys(secret)->public_key_hex());
  EXPECT_EQ(derive_record_seal_keys(kKeysAddress)->public_key_hex(), derive_record_seal_keys(kKeysAddress)->public_key_hex());
  // The 31-byte secret is the 32-byte one without its last byte, so dropping a single byte must
  // change the pair.
  EXPECT_NE(derive_signing_keys(secret)->public_key_hex(), derive_signing_keys(counting_bytes(31))->public_key_hex());
}

TEST(NostrKeyDerivation, InstallSecretMinimum) {
  auto short_secret = derive_signing_keys(counting_bytes(15));
  ASSERT_FALSE(short_secret.has_value());
  // display() puts the error kind in front of the message; text, checked next, is the bare
  // message.
  EXPECT_EQ(short_secret.error().display(), "Crypto error: Install secret too short: 15 bytes (minimum 16)");
  EXPECT_EQ(derive_signing_keys({}).error().text, "Install secret too short: 0 bytes (minimum 16)");
  EXPECT_TRUE(derive_signing_keys(counting_bytes(16)).has_value());
}

TEST(NostrKeys, FromSecretKeyChecksTheScalar) {
  const Bytes order = unhex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  // A secret must lie between 1 and the order of the curve group minus 1. Zero and the order
  // itself are the nearest values outside that range; the last two inputs have the wrong length,
  // one byte short and one byte over.
  for (const Bytes& bad : {Bytes(32, 0), order, Bytes(31, 1), Bytes(33, 1)}) {
    auto keys = NostrKeys::from_secret_key(bad);
    ASSERT_FALSE(keys.has_value());
    EXPECT_EQ(keys.error().kind, NostrCryptoError::Kind::Crypto);
  }
  auto one = NostrKeys::from_secret_key(unhex("0000000000000000000000000000000000000000000000000000000000000001"));
  ASSERT_TRUE(one.has_value());
  // Scalar 1 gives the generator point itself, so this is its well-known x coordinate.
  EXPECT_EQ(one->public_key_hex(), "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
}

TEST(NostrKeys, RandomSecretsAndEphemeralPairs) {
  auto a = random_secret_bytes();
  auto b = random_secret_bytes();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(codec::hex_encode(a->view()), codec::hex_encode(b->view()));

  // An ephemeral pair is the signing derivation of 32 random bytes.
  ScriptedRandom random;
  const Bytes drawn = counting_bytes(32);
  random.push(drawn);
  auto ephemeral = generate_ephemeral_keys(random);
  ASSERT_TRUE(ephemeral.has_value());
  EXPECT_EQ(ephemeral->public_key_hex(), derive_signing_keys(drawn)->public_key_hex());
  // No scripted byte is left, so the pair used up the whole 32-byte draw.
  EXPECT_EQ(random.left(), 0u);

  // With nothing pushed the draw fails, and both functions must return that as an error value with
  // the same text and not let an exception out.
  ScriptedRandom dry;
  const auto failure = NostrCryptoError::crypto("OS RNG failure: System random source failed");
  EXPECT_EQ(random_secret_bytes(dry).error(), failure);
  EXPECT_EQ(generate_ephemeral_keys(dry).error(), failure);
}

}  // namespace
}  // namespace velkor::transport::nostr
