/*
 * Checks NIP-44 encryption of Nostr payloads against a vector file and against cases built here.
 * The path under test runs from one side's secret and the other's public key to a conversation
 * key, with a nonce on to three message keys, and from there to padded ciphertext and a MAC; the
 * tests enter it at different steps. Encryption returns base64 text while decryption takes raw
 * bytes, so the decode helper stands between the two. Plaintexts above 65535 bytes use a longer
 * length prefix, an extension for which some published vectors have to be judged differently.
 */
#include "transport/nostr/nip44.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "nostr_test_support.h"
#include "platform/codec/base64.h"
#include "platform/codec/hex.h"
#include "platform/crypto/aead.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/secp256k1.h"

namespace velkor::transport::nostr {
namespace {

using testing::keys_from_hex;
using testing::ScriptedRandom;
using testing::str;
using testing::unhex;
namespace codec = platform::codec;
namespace crypto = platform::crypto;
namespace json = platform::json;

// Parsed on first use and kept until the program ends, so the references handed out here and by
// vector_list stay valid.
const json::Value& nip44_vectors() {
  static const json::Value vectors = testing::parse_json(testing::read_vector_file("nostr/nip44.vectors.json"));
  return *vectors.find("v2");
}

// Looks up v2, then the validity group, then the list. Both names must be present in the vector
// file.
const json::Array& vector_list(std::string_view validity, std::string_view name) {
  return nip44_vectors().find(validity)->find(name)->as_array();
}

// Feeds the given nonce through the random source, which makes the payload repeatable and
// comparable with a vector. A failure is thrown, and gtest reports that as a failure of the
// running test.
std::string encrypt_with_nonce(ByteView plaintext, ByteView conversation_key, ByteView nonce) {
  ScriptedRandom random;
  random.push(nonce);
  auto payload = nip44_encrypt(plaintext, conversation_key, random);
  if (!payload) throw std::runtime_error(payload.error().display());
  return *payload;
}

Bytes decode(std::string_view base64) {
  auto bytes = codec::base64_decode(base64);
  if (!bytes) throw std::runtime_error(bytes.error().display());
  return *bytes;
}

// An authentic payload over padded bytes chosen by the test, to reach the
// checks that only run after the MAC holds.
Bytes authentic_payload(ByteView conversation_key, ByteView padded) {
  const Bytes nonce(32, 0x42);
  const MessageKeys keys = nip44_message_keys(conversation_key, nonce);
  const Bytes ciphertext = *crypto::chacha20_xor(keys.chacha_key.view(), 0, keys.chacha_nonce.view(), padded);
  // The MAC covers the nonce and the ciphertext but not the version byte, which is judged on its
  // own.
  const auto mac = nip44_mac(keys.hmac_key.view(), nonce, ciphertext);
  // Version byte, 32-byte nonce, ciphertext, 32-byte MAC: 65 bytes around the padded text.
  Bytes payload{kNip44Version};
  payload.insert(payload.end(), nonce.begin(), nonce.end());
  payload.insert(payload.end(), ciphertext.begin(), ciphertext.end());
  payload.insert(payload.end(), mac.begin(), mac.end());
  return payload;
}

// For tests that need a conversation key but not the key pairs behind it.
const Bytes kConversationKey = unhex("a1a3d60f3470a8612633924e91febf96dc5366ce130f658b1f0fc652c20b3b54");

TEST(Nip44Vectors, ConversationKeys) {
  for (const auto& v : vector_list("valid", "get_conversation_key")) {
    const NostrKeys own = keys_from_hex(str(v, "sec1"));
    auto key = nip44_conversation_key(own, unhex(str(v, "pub2")));
    ASSERT_TRUE(key.has_value()) << str(v, "pub2");
    EXPECT_EQ(codec::hex_encode(key->view()), str(v, "conversation_key"));
  }
}

TEST(Nip44Vectors, InvalidConversationKeys) {
  for (const auto& v : vector_list("invalid", "get_conversation_key")) {
    SCOPED_TRACE(str(v, "note"));
    auto own = NostrKeys::from_secret_key(unhex(str(v, "sec1")));
    // These rows have a bad secret key, which must already be refused when the keys are made. In
    // the remaining rows the secret is good and the peer's public key is at fault.
    if (str(v, "note").starts_with("sec1")) {
      EXPECT_FALSE(own.has_value());
      continue;
    }
    ASSERT_TRUE(own.has_value());
    auto key = nip44_conversation_key(*own, unhex(str(v, "pub2")));
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().text, "NIP-44: peer public key is not a valid curve point");
  }
}

TEST(Nip44Vectors, MessageKeys) {
  const json::Value& group = *nip44_vectors().find("valid")->find("get_message_keys");
  const Bytes conversation_key = unhex(str(group, "conversation_key"));
  // One conversation key serves the whole group, so the nonce alone makes the three derived keys
  // differ from row to row.
  for (const auto& v : group.find("keys")->as_array()) {
    const MessageKeys keys = nip44_message_keys(conversation_key, unhex(str(v, "nonce")));
    EXPECT_EQ(codec::hex_encode(keys.chacha_key.view()), str(v, "chacha_key"));
    EXPECT_EQ(codec::hex_encode(keys.chacha_nonce.view()), str(v, "chacha_nonce"));
    EXPECT_EQ(codec::hex_encode(keys.hmac_key.view()), str(v, "hmac_key"));
  }
}

TEST(Nip44Vectors, PaddedLengths) {
  for (const auto& v : vector_list("valid", "calc_padded_len")) {
    const auto& pair = v.as_array();
    EXPECT_EQ(nip44_padded_len(*json::read_u64(pair[0])), *json::read_u64(pair[1])) << pair[0].to_json();
  }
}

// Lengths round up to a multiple of a chunk: 32 bytes for lengths up to 256, above that an eighth
// of the next power of two. For 257 the next power is 512 and the chunk 64, which gives 320. For
// 65537 it is 131072 and 16384, which gives 81920. A length already on a chunk border, such as
// 256, is not padded further.
TEST(Nip44, PaddedLengthExamples) {
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
      {1, 32},     {33, 64},       {256, 256},     {257, 320},   {385, 448},
      {1000, 1024}, {65535, 65536}, {65537, 81920}, {1048576, 1048576}};
  for (auto [n, padded] : cases) EXPECT_EQ(nip44_padded_len(n), padded) << n;
}

// Runs each vector both ways: the sender's side must produce the exact payload, and the recipient
// must open it with its own secret and the sender's public key.
TEST(Nip44Vectors, EncryptDecrypt) {
  for (const auto& v : vector_list("valid", "encrypt_decrypt")) {
    SCOPED_TRACE(str(v, "payload"));
    const NostrKeys sender = keys_from_hex(str(v, "sec1"));
    const NostrKeys recipient = keys_from_hex(str(v, "sec2"));
    auto conversation_key = nip44_conversation_key(sender, unhex(recipient.public_key_hex()));
    ASSERT_TRUE(conversation_key.has_value());
    EXPECT_EQ(codec::hex_encode(conversation_key->view()), str(v, "conversation_key"));

    const std::string& plaintext = str(v, "plaintext");
    EXPECT_EQ(encrypt_with_nonce(as_bytes(plaintext), conversation_key->view(), unhex(str(v, "nonce"))),
              str(v, "payload"));
    auto opened = nip44_decrypt(recipient, sender.public_key_hex(), decode(str(v, "payload")));
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    EXPECT_EQ(as_text(*opened), plaintext);
  }
}

// The vectors hold only a repeated pattern and SHA-256 hashes. The plaintext's hash is checked
// first, so an error in building the text is told apart from one in the encryption.
TEST(Nip44Vectors, LongMessages) {
  for (const auto& v : vector_list("valid", "encrypt_decrypt_long_msg")) {
    std::string plaintext;
    for (std::uint64_t i = 0; i < *json::read_u64(*v.find("repeat")); ++i) plaintext += str(v, "pattern");
    EXPECT_EQ(codec::hex_encode(crypto::sha256(as_bytes(plaintext))), str(v, "plaintext_sha256"));
    const Bytes conversation_key = unhex(str(v, "conversation_key"));
    const std::string payload = encrypt_with_nonce(as_bytes(plaintext), conversation_key, unhex(str(v, "nonce")));
    // The hash is taken over the base64 text, not over the decoded bytes.
    EXPECT_EQ(codec::hex_encode(crypto::sha256(as_bytes(payload))), str(v, "payload_sha256"));
    auto opened = nip44_decrypt_with_conversation_key(conversation_key, decode(payload));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(as_text(*opened), plaintext);
  }
}

TEST(Nip44Vectors, InvalidDecrypt) {
  for (const auto& v : vector_list("invalid", "decrypt")) {
    const std::string& note = str(v, "note");
    SCOPED_TRACE(note);
    auto payload = codec::base64_decode(str(v, "payload"));
    if (note == "unknown encryption version" || note == "invalid base64") {
      // "#" and non-alphabet characters stop at the caller's base64 decoding.
      EXPECT_FALSE(payload.has_value());
      continue;
    }
    ASSERT_TRUE(payload.has_value());
    auto opened = nip44_decrypt_with_conversation_key(unhex(str(v, "conversation_key")), *payload);
    ASSERT_FALSE(opened.has_value());
    // The plaintext singles out this row from others with the same note. The length it announces
    // is 1852793452, far over the limit of 1048576, so the size error is reported and not the
    // padding error.
    if (note == "invalid padding" && str(v, "plaintext") == "noble") {
      // Its padded text starts 00 00 "nobl": with the long-prefix extension
      // the zero u16 announces a u32 length, here 0x6e6f626c.
      EXPECT_EQ(opened.error(), NostrCryptoError::too_large(0x6e6f626c, kNip44MaxPlaintext));
      continue;
    }
    std::string expected;
    if (note == "unknown encryption version 0") expected = "NIP-44: unsupported version 0";
    if (note == "invalid MAC") expected = "NIP-44: MAC mismatch";
    if (note == "invalid padding") expected = "NIP-44: invalid padding";
    // These notes carry varying lengths, so only their start is compared. The expected text takes
    // its number from the decoded payload.
    if (note.starts_with("invalid payload length")) expected = "NIP-44: payload too short: " + std::to_string(payload->size());
    // A note that matches none of the kinds above stops the test here, so a new sort of vector
    // cannot slip by unjudged.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(opened.error(), NostrCryptoError::crypto(expected));
  }
}

// The standard's invalid plaintext lengths: 0 and over 1 MiB stay invalid;
// 65536 and 100000 are valid under the long-prefix extension.
TEST(Nip44Vectors, MessageLengthsUnderTheExtension) {
  for (const auto& v : vector_list("invalid", "encrypt_msg_lengths")) {
    const std::uint64_t length = *json::read_u64(v);
    SCOPED_TRACE(length);
    const Bytes plaintext(length, 'z');
    auto payload = nip44_encrypt(plaintext, kConversationKey);
    if (length == 0) {
      EXPECT_EQ(payload.error(), NostrCryptoError::crypto("NIP-44: plaintext must be at least 1 byte"));
    } else if (length > kNip44MaxPlaintext) {
      EXPECT_EQ(payload.error(), NostrCryptoError::too_large(length, kNip44MaxPlaintext));
    } else {
      ASSERT_TRUE(payload.has_value());
      EXPECT_EQ(*nip44_decrypt_with_conversation_key(kConversationKey, decode(*payload)), plaintext);
    }
  }
}

// The payload size counts decoded bytes. The prefix is what the padded text must start with: a
// big-endian 2-byte length up to 65535, and from 65536 on two zero bytes followed by a big-endian
// 4-byte length.
struct SizeCase {
  std::size_t plaintext;
  std::size_t payload;
  Bytes prefix;
};

TEST(Nip44, PayloadSizesAndPrefixes) {
  // Each size is 65 bytes of version, nonce and MAC, plus the prefix, plus the padded length. For
  // 33 that is 65 + 2 + 64 = 131, and for 65536 it is 65 + 6 + 65536 = 65607.
  const std::vector<SizeCase> cases = {
      {1, 99, {0x00, 0x01}},
      {32, 99, {0x00, 0x20}},
      {33, 131, {0x00, 0x21}},
      {65535, 65603, {0xff, 0xff}},
      {65536, 65607, {0x00, 0x00, 0x00, 0x01, 0x00, 0x00}},
      {1048576, 65 + 6 + 1048576, {0x00, 0x00, 0x00, 0x10, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plaintext);
    const Bytes plaintext(c.plaintext, 0x5a);
    auto text = nip44_encrypt(plaintext, kConversationKey);
    ASSERT_TRUE(text.has_value());
    const Bytes payload = decode(*text);
    EXPECT_EQ(payload.size(), c.payload);
    // Padded base64 turns each started group of 3 bytes into 4 characters: 99 bytes give 132.
    EXPECT_EQ(text->size(), (c.payload + 2) / 3 * 4);

    const ByteView nonce = ByteView(payload).subspan(1, 32);
    const MessageKeys keys = nip44_message_keys(kConversationKey, nonce);
    // ChaCha20 XORs with a keystream, so the same call that encrypts also decrypts. This lays bare
    // the prefix, which decryption strips from its result. The ciphertext starts after the version
    // and nonce, at 33, and ends 32 bytes before the end, hence the 65.
    const Bytes padded = *crypto::chacha20_xor(keys.chacha_key.view(), 0, keys.chacha_nonce.view(),
                                                ByteView(payload).subspan(33, payload.size() - 65));
    EXPECT_EQ(Bytes(padded.begin(), padded.begin() + static_cast<std::ptrdiff_t>(c.prefix.size())), c.prefix);
    EXPECT_EQ(*nip44_decrypt_with_conversation_key(kConversationKey, payload), plaintext);
  }
  EXPECT_EQ(encrypt_with_nonce(as_bytes(std::string_view("a")), kConversationKey, Bytes(32, 1)).size(), 132u);
}

// The limit itself is allowed, as the sizes above show, and one byte more is refused. The error is
// of the size kind, so its text lacks the "Crypto error" start of the others.
TEST(Nip44, PlaintextOneByteOverTheLimitIsTooLarge) {
  const Bytes plaintext(kNip44MaxPlaintext + 1, 0);
  auto payload = nip44_encrypt(plaintext, kConversationKey);
  ASSERT_FALSE(payload.has_value());
  EXPECT_EQ(payload.error(), NostrCryptoError::too_large(1048577, 1048576));
  EXPECT_EQ(payload.error().display(), "Message too large: 1048577 bytes exceeds limit of 1048576 bytes");
}

TEST(Nip44, RandomSourceFailureIsAnError) {
  // Nothing is pushed, so the first draw fails. That must surface as an error and never as a
  // payload with a made-up nonce.
  ScriptedRandom dry;
  auto payload = nip44_encrypt(as_bytes(std::string_view("x")), kConversationKey, dry);
  ASSERT_FALSE(payload.has_value());
  EXPECT_EQ(payload.error(), NostrCryptoError::crypto("NIP-44: OS RNG failure: System random source failed"));
}

// Message keys depend only on the conversation key and the nonce, so a repeated nonce would
// encrypt two texts with the same keystream.
TEST(Nip44, FreshNonceEveryEncryption) {
  const Bytes plaintext = {'h', 'i'};
  auto first = nip44_encrypt(plaintext, kConversationKey);
  auto second = nip44_encrypt(plaintext, kConversationKey);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(*nip44_decrypt_with_conversation_key(kConversationKey, decode(*first)), plaintext);
  EXPECT_EQ(*nip44_decrypt_with_conversation_key(kConversationKey, decode(*second)), plaintext);
}

// Sender and recipient each derive the key from their own secret and the other's public key, so
// decryption works only if both arrive at the same value.
TEST(Nip44, ConversationKeyIsSymmetric) {
  const NostrKeys a = keys_from_hex("5c0c523f52a5b6fad39ed2403092df8cebc36318b39383bca6c00808626fab3a");
  const NostrKeys b = keys_from_hex("4b22aa260e4acb7021e32f38a6cdf4b673c6a277755bfce287e370c924dc936d");
  auto ab = nip44_conversation_key(a, unhex(b.public_key_hex()));
  auto ba = nip44_conversation_key(b, unhex(a.public_key_hex()));
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
}

TEST(Nip44, PeerKeyErrors) {
  const NostrKeys own = keys_from_hex("0000000000000000000000000000000000000000000000000000000000000001");
  const std::string peer = own.public_key_hex();
  // One byte short, one byte long, and empty.
  for (const Bytes& bad : {unhex(peer.substr(2)), unhex(peer + "00"), Bytes{}}) {
    EXPECT_EQ(nip44_conversation_key(own, bad).error(),
              NostrCryptoError::crypto("NIP-44: peer public key must be 32 bytes"));
  }
  // A payload of 99 bytes that begins with version 2 passes the length and version checks, so the
  // errors from here on stem from the key text.
  auto opened = nip44_decrypt(own, "not hex", Bytes(99, 2));
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().text.starts_with("Invalid sender pubkey: ")) << opened.error().text;
  // Makes sure that some cause follows the fixed start, without tying the test to the hex
  // decoder's wording.
  EXPECT_GT(opened.error().text.size(), std::string_view("Invalid sender pubkey: ").size());
  EXPECT_EQ(nip44_decrypt(own, peer.substr(2), Bytes(99, 2)).error(),
            NostrCryptoError::crypto("NIP-44: peer public key must be 32 bytes"));
  // Has the right length, but the value lies above the field prime of secp256k1 and so is no x
  // coordinate.
  EXPECT_EQ(nip44_decrypt(own, std::string(64, 'f'), Bytes(99, 2)).error(),
            NostrCryptoError::crypto("NIP-44: peer public key is not a valid curve point"));
}

// The smallest payload is 1 + 32 + 2 + 32 + 32 = 99 bytes, so 98 is just too short. The second
// payload has that size and no valid MAC, yet the version is what gets reported, so the version is
// checked before the MAC.
TEST(Nip44, LengthAndVersionChecksComeFirst) {
  EXPECT_EQ(nip44_decrypt_with_conversation_key(kConversationKey, Bytes(98, 2)).error().display(),
            "Crypto error: NIP-44: payload too short: 98");
  Bytes version_one(99, 0);
  version_one[0] = 1;
  EXPECT_EQ(nip44_decrypt_with_conversation_key(kConversationKey, version_one).error(),
            NostrCryptoError::crypto("NIP-44: unsupported version 1"));
}

TEST(Nip44, AnyFlippedBitFailsTheMac) {
  const Bytes payload = decode(*nip44_encrypt(as_bytes(std::string_view("flip me")), kConversationKey));
  // Starts after the version byte, whose change gives a different error. The 7-byte text makes a
  // payload of 99 bytes, so each of the 784 bits in the nonce, ciphertext and MAC is flipped once.
  for (std::size_t i = 1; i < payload.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes tampered = payload;
      tampered[i] ^= static_cast<std::uint8_t>(1u << bit);
      auto opened = nip44_decrypt_with_conversation_key(kConversationKey, tampered);
      ASSERT_FALSE(opened.has_value()) << i;
      ASSERT_EQ(opened.error(), NostrCryptoError::crypto("NIP-44: MAC mismatch")) << i << ":" << bit;
    }
  }
}

// The padded bytes are encrypted and authenticated just as they stand, prefix included, so a case
// can declare a length that its body does not match.
struct PaddingCase {
  const char* name;
  Bytes padded;
  std::optional<NostrCryptoError> error;  // none: decrypts to "a"
};

TEST(Nip44, AuthenticatedPayloadsWithBadLengths) {
  // Appends the given number of zero bytes to a prefix.
  auto padded = [](Bytes prefix, std::size_t body) {
    prefix.resize(prefix.size() + body, 0);
    return prefix;
  };
  Bytes nonzero_padding = padded({0x00, 0x01, 'a'}, 31);
  // Leaves the two length bytes and the letter in place and fills the remaining 31 bytes.
  std::fill(nonzero_padding.begin() + 3, nonzero_padding.end(), 0xee);
  // The body must be exactly as long as the declared length pads to. A length of 5 pads to 32 but
  // 64 bytes follow, 40 pads to 64 but 32 follow, and 65536 needs 65536 bytes but gets 49152. The
  // long length 65535 has a body of the right size and is refused still, because it belongs in the
  // short prefix. 1048577 fails for its size before its body matters.
  const std::vector<PaddingCase> cases = {
      {"declared length padded to 32 but 64 follow", padded({0x00, 0x05}, 64),
       NostrCryptoError::crypto("NIP-44: invalid padding")},
      {"declared length 40 but only 32 follow", padded({0x00, 0x28}, 32),
       NostrCryptoError::crypto("NIP-44: invalid padding")},
      {"zero prefix, long length 0", padded({0, 0, 0, 0, 0, 0}, 32), NostrCryptoError::crypto("NIP-44: invalid padding")},
      {"zero prefix, long length 65535", padded({0, 0, 0, 0, 0xff, 0xff}, 65536),
       NostrCryptoError::crypto("NIP-44: invalid padding")},
      {"zero prefix, long length 1048577", padded({0, 0, 0, 0x10, 0, 0x01}, 32),
       NostrCryptoError::too_large(1048577, 1048576)},
      {"long prefix, body one chunk short", padded({0, 0, 0, 1, 0, 0}, 65536 - 16384),
       NostrCryptoError::crypto("NIP-44: invalid padding")},
      {"padding bytes need not be zero", nonzero_padding, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = nip44_decrypt_with_conversation_key(kConversationKey, authentic_payload(kConversationKey, c.padded));
    if (c.error) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error(), *c.error);
    } else {
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(as_text(*opened), "a");
    }
  }
}

TEST(Nip44, DecryptThroughKeysMatchesConversationKeyPath) {
  const NostrKeys alice = keys_from_hex("0000000000000000000000000000000000000000000000000000000000000001");
  const NostrKeys bob = keys_from_hex("0000000000000000000000000000000000000000000000000000000000000002");
  auto key = nip44_conversation_key(alice, unhex(bob.public_key_hex()));
  const std::string payload = *nip44_encrypt(as_bytes(std::string_view("to bob")), key->view());
  // Bob's secret and Alice's public key must lead to the key that was derived above from Alice's
  // secret and Bob's public key.
  auto opened = nip44_decrypt(bob, alice.public_key_hex(), decode(payload));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(as_text(*opened), "to bob");
  // Upper-case sender key text is read as well.
  std::string upper = alice.public_key_hex();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(nip44_decrypt(bob, upper, decode(payload)).has_value());
  // A third party's key gives a different conversation key.
  const NostrKeys eve = keys_from_hex("0000000000000000000000000000000000000000000000000000000000000003");
  // The MAC key comes from the conversation key, so a wrong key shows itself as a MAC mismatch and
  // not as garbled text.
  EXPECT_EQ(nip44_decrypt(eve, alice.public_key_hex(), decode(payload)).error(),
            NostrCryptoError::crypto("NIP-44: MAC mismatch"));
}

}  // namespace
}  // namespace velkor::transport::nostr
