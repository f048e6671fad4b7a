/*
 * Checks two AEAD ciphers, ChaCha20-Poly1305 and AES-128-GCM, and the plain ChaCha20 stream.
 * Published vectors fix the output bytes, and a table of function pointers runs both ciphers
 * through the same tests for tampering, block boundaries and refused sizes. Sealed data is the
 * ciphertext followed by the tag, and opening needs the same key, nonce and associated data. Bad
 * key or nonce sizes and failed authentication come back as CryptoError values, whereas misuse of
 * the output buffer in chacha20poly1305_seal_into throws InternalFault.
 */
#include "platform/crypto/aead.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/internal_fault.h"
#include "platform/crypto/vector_file.h"

namespace velkor::platform::crypto {
namespace {

using testing::hex;
using testing::member_text;
using Kind = CryptoError::Kind;

// The vector file lists ciphertext and tag apart, while the ciphers work on one buffer with the
// tag last.
Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST(ChaCha20Poly1305, Rfc8439Vectors) {
  const auto doc = testing::load_json_vectors("rfc/basics.json");
  // cases refers into doc, so the document has to stay alive for the whole loop.
  const auto& cases = doc["chacha20_poly1305"]["cases"];
  ASSERT_EQ(cases.Size(), 2u);
  for (const auto& c : cases.GetArray()) {
    const Bytes key = hex(member_text(c, "key"));
    const Bytes nonce = hex(member_text(c, "nonce"));
    const Bytes aad = hex(member_text(c, "aad"));
    const Bytes plaintext = hex(member_text(c, "plaintext"));
    const Bytes sealed = concat(hex(member_text(c, "ciphertext")), hex(member_text(c, "tag")));
    const auto sealed_now = chacha20poly1305_seal(key, nonce, aad, plaintext);
    ASSERT_TRUE(sealed_now.has_value());
    EXPECT_EQ(*sealed_now, sealed) << member_text(c, "source");
    const auto opened = chacha20poly1305_open(key, nonce, aad, sealed);
    ASSERT_TRUE(opened.has_value()) << member_text(c, "source");
    EXPECT_EQ(*opened, plaintext);
  }
}

TEST(ChaCha20, Rfc8439Section242AndAeadKeystream) {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  const std::string sunscreen =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.";
  const auto out = chacha20_xor(key, 1, hex("000000000000004a00000000"), as_bytes(sunscreen));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, hex("6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62"
                      "b3571639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91a"
                      "b77937365af90bbf74a35be6b40b8eedf2785e42874d"));
  // XOR with the same keystream undoes itself, so the one function both encrypts and decrypts;
  // key, counter and nonce must be the same both times.
  const auto back = chacha20_xor(key, 1, hex("000000000000004a00000000"), *out);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(as_text(*back), sunscreen);

  // The AEAD encrypts with the plain cipher from block counter 1.
  const auto doc = testing::load_json_vectors("rfc/basics.json");
  const auto& c = doc["chacha20_poly1305"]["cases"][0];
  // Block 0 is spent on the one-time Poly1305 key, which is why the data starts at block 1.
  const auto stream = chacha20_xor(hex(member_text(c, "key")), 1, hex(member_text(c, "nonce")),
                                   hex(member_text(c, "plaintext")));
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(*stream, hex(member_text(c, "ciphertext")));
}

TEST(ChaCha20, BlockCounterMayNotWrap) {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  const Bytes nonce = hex("000000000000004a00000000");
  // The last block the 32-bit counter reaches (keystream, so zero input).
  const auto last_block = chacha20_xor(key, 0xffffffffu, nonce, Bytes(64));
  ASSERT_TRUE(last_block.has_value());
  EXPECT_EQ(*last_block, hex("6d29da5bd16a472910e8c0bdb47edfc8499c3222cc168d3721747fc2b21266d9f15c8339f10f354d16cc9b8e"
                             "118eb182bf858ce5718fa4e76389ea4eb50a9475"));
  // A block is 64 bytes, so the 65th byte would need a counter past 0xffffffff. Wrapping to 0
  // would repeat keystream, so the call has to fail.
  const auto wraps = chacha20_xor(key, 0xffffffffu, nonce, Bytes(65));
  ASSERT_FALSE(wraps.has_value());
  EXPECT_EQ(wraps.error().kind, Kind::InvalidLength);
  // Starting one block earlier leaves room for two blocks: 128 bytes fit and 129 do not.
  EXPECT_TRUE(chacha20_xor(key, 0xfffffffeu, nonce, Bytes(128)).has_value());
  EXPECT_FALSE(chacha20_xor(key, 0xfffffffeu, nonce, Bytes(129)).has_value());
  // Empty input needs no block, so even the last counter value is accepted.
  EXPECT_TRUE(chacha20_xor(key, 0xffffffffu, nonce, {}).has_value());
}

// Test cases 1, 2 and 4 published with GCM by McGrew and Viega.
TEST(Aes128Gcm, KnownVectors) {
  struct Case {
    const char* key;
    const char* nonce;
    const char* aad;
    const char* plaintext;
    const char* sealed;
  };
  // An empty plaintext still seals to a 16-byte tag, as the first case shows. The last case has 60
  // bytes of plaintext and 20 of associated data, so neither ends on a 16-byte block.
  const Case cases[] = {
      {"00000000000000000000000000000000", "000000000000000000000000", "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
      {"00000000000000000000000000000000", "000000000000000000000000", "", "00000000000000000000000000000000",
       "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
      {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
       "57ba637b39",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac"
       "973d58e0915bc94fbc3221a5db94fae95ae7121a47"},
  };
  for (const auto& c : cases) {
    const auto sealed = aes128gcm_seal(hex(c.key), hex(c.nonce), hex(c.aad), hex(c.plaintext));
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(*sealed, hex(c.sealed));
    const auto opened = aes128gcm_open(hex(c.key), hex(c.nonce), hex(c.aad), hex(c.sealed));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, hex(c.plaintext));
  }
}

// Lets the shared tests run over both ciphers. The arguments are key, nonce, associated data, then
// plaintext or sealed data; since all four are ByteView, the compiler will not notice a swap.
struct AeadUnderTest {
  const char* name;
  std::size_t key_size;
  std::expected<Bytes, CryptoError> (*seal)(ByteView, ByteView, ByteView, ByteView);
  std::expected<Bytes, CryptoError> (*open)(ByteView, ByteView, ByteView, ByteView);
};

const AeadUnderTest kAeads[] = {
    {"AES-128-GCM", 16, aes128gcm_seal, aes128gcm_open},
    {"ChaCha20-Poly1305", 32, chacha20poly1305_seal, chacha20poly1305_open},
};

TEST(Aead, AnyTamperingFailsAuthentication) {
  for (const auto& aead : kAeads) {
    const Bytes key(aead.key_size, 0x42);
    const Bytes nonce(12, 0x24);
    const Bytes aad = {1, 2, 3};
    const Bytes plaintext(40, 0x55);
    const auto sealed = aead.seal(key, nonce, aad, plaintext);
    ASSERT_TRUE(sealed.has_value());
    ASSERT_EQ(sealed->size(), plaintext.size() + kAeadTagSize);
    // The 56 positions cover the 40 bytes of ciphertext and the 16 of the tag, so a flipped bit in
    // either part must be noticed.
    for (std::size_t i = 0; i < sealed->size(); ++i) {
      Bytes tampered = *sealed;
      tampered[i] ^= 0x01;
      const auto opened = aead.open(key, nonce, aad, tampered);
      ASSERT_FALSE(opened.has_value()) << aead.name << " byte " << i;
      EXPECT_EQ(opened.error().kind, Kind::AuthenticationFailed);
    }
    // From here the sealed bytes stay intact, and a change to the key, the nonce or the associated
    // data alone must make opening fail.
    Bytes other_key = key;
    other_key[0] ^= 1;
    Bytes other_nonce = nonce;
    other_nonce[11] ^= 1;
    EXPECT_FALSE(aead.open(other_key, nonce, aad, *sealed).has_value()) << aead.name;
    EXPECT_FALSE(aead.open(key, other_nonce, aad, *sealed).has_value()) << aead.name;
    EXPECT_FALSE(aead.open(key, nonce, {}, *sealed).has_value()) << aead.name;
    // Lengths 0 and 15 cannot hold a tag, and 16 leaves room for nothing else. They report the
    // same kind as a wrong tag, so a caller has one failure to handle.
    for (std::size_t length : {std::size_t{0}, std::size_t{15}, std::size_t{16}, sealed->size() - 1}) {
      const auto truncated = aead.open(key, nonce, aad, ByteView(*sealed).first(length));
      ASSERT_FALSE(truncated.has_value()) << aead.name << " length " << length;
      EXPECT_EQ(truncated.error().kind, Kind::AuthenticationFailed);
    }
  }
}

TEST(Aead, RoundTripsAcrossBlockBoundaries) {
  for (const auto& aead : kAeads) {
    const Bytes key(aead.key_size, 1);
    const Bytes nonce(12, 2);
    // The lengths sit on and around the 16-byte AES block and the 64-byte ChaCha20 block; 1000
    // spans many blocks and ends in a partial one.
    for (std::size_t length : {0, 1, 15, 16, 17, 63, 64, 65, 1000}) {
      Bytes plaintext(length);
      // Because 31 is odd, the pattern runs through all 256 byte values before it repeats, so
      // neighbouring blocks differ and a mix-up would show.
      for (std::size_t i = 0; i < length; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 31);
      // The associated data varies too, from none at lengths 0 and 1000 to 17 bytes at length 17.
      const Bytes aad(length % 20, 0xaa);
      const auto sealed = aead.seal(key, nonce, aad, plaintext);
      ASSERT_TRUE(sealed.has_value());
      EXPECT_EQ(sealed->size(), length + kAeadTagSize);
      const auto opened = aead.open(key, nonce, aad, *sealed);
      ASSERT_TRUE(opened.has_value()) << aead.name << " " << length;
      EXPECT_EQ(*opened, plaintext);
    }
  }
}

TEST(Aead, WrongKeyAndNonceLengthsAreRefused) {
  for (const auto& aead : kAeads) {
    const Bytes good_key(aead.key_size, 1);
    // 32 bytes are enough to hold a tag, so the refusals below come from the key or nonce size and
    // not from a short input.
    const Bytes sealed(32, 0);
    // One byte below and one above the right size catch a check that tests only a minimum or a
    // maximum; 24 suits neither cipher.
    for (std::size_t key_size : {std::size_t{0}, aead.key_size - 1, aead.key_size + 1, std::size_t{24}}) {
      const Bytes key(key_size, 1);
      const auto sealed_now = aead.seal(key, Bytes(12), {}, Bytes(3));
      ASSERT_FALSE(sealed_now.has_value()) << aead.name << " key " << key_size;
      EXPECT_EQ(sealed_now.error().kind, Kind::InvalidKeyLength);
      const auto opened = aead.open(key, Bytes(12), {}, sealed);
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().kind, Kind::InvalidKeyLength);
    }
    // Nonce errors share the InvalidKeyLength kind with key errors. 8 and 24 bytes are the nonce
    // sizes of other ChaCha20 variants and must not be taken here.
    for (std::size_t nonce_size : {0, 8, 11, 13, 24}) {
      const auto sealed_now = aead.seal(good_key, Bytes(nonce_size), {}, Bytes(3));
      ASSERT_FALSE(sealed_now.has_value()) << aead.name << " nonce " << nonce_size;
      EXPECT_EQ(sealed_now.error().kind, Kind::InvalidKeyLength);
      EXPECT_EQ(aead.open(good_key, Bytes(nonce_size), {}, sealed).error().kind, Kind::InvalidKeyLength);
    }
  }
  EXPECT_EQ(chacha20_xor(Bytes(16), 0, Bytes(12), Bytes(1)).error().kind, Kind::InvalidKeyLength);
  EXPECT_EQ(chacha20_xor(Bytes(32), 0, Bytes(8), Bytes(1)).error().kind, Kind::InvalidKeyLength);
  EXPECT_EQ(aes128gcm_seal(Bytes(15), Bytes(12), {}, {}).error().display(),
            "Invalid key length: AES-128-GCM key must be 16 bytes, got 15");
}

TEST(ChaCha20Poly1305, SealingIntoABufferOrInPlaceGivesTheSameBytes) {
  const Bytes key(32, 1);
  const Bytes nonce(12, 2);
  const Bytes aad(5, 0xaa);
  for (std::size_t length : {0, 1, 64, 1000}) {
    Bytes plaintext(length);
    for (std::size_t i = 0; i < length; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes expected = *chacha20poly1305_seal(key, nonce, aad, plaintext);

    // The 0xee fill makes an output byte that was never written show up in the comparison.
    Bytes separate(length + kAeadTagSize, 0xee);
    ASSERT_TRUE(chacha20poly1305_seal_into(key, nonce, aad, plaintext, separate));
    EXPECT_EQ(separate, expected) << length;

    Bytes in_place = plaintext;
    // The buffer grows before the view of it is taken, because resize may move the storage.
    // Plaintext and output then start at the same address, with room for the tag behind.
    in_place.resize(length + kAeadTagSize);
    ASSERT_TRUE(chacha20poly1305_seal_into(key, nonce, aad, ByteView(in_place).first(length), in_place));
    EXPECT_EQ(in_place, expected) << length;
  }
}

TEST(ChaCha20Poly1305, SealIntoRefusesAWrongSizeOrAPartialOverlap) {
  const Bytes key(32, 1);
  const Bytes nonce(12, 2);
  Bytes buffer(64);
  // Ten bytes and the tag need exactly 26, so 25 is a mistake in the calling code and throws. The
  // second call has the right size, 20 + 16 = 36, so its throw can only come from the overlap.
  EXPECT_THROW((void)chacha20poly1305_seal_into(key, nonce, {}, Bytes(10), std::span(buffer).first(25)),
               InternalFault);
  // Output starting one byte into the plaintext would read bytes already overwritten.
  EXPECT_THROW((void)chacha20poly1305_seal_into(key, nonce, {}, ByteView(buffer).first(20),
                                                std::span(buffer).subspan(1, 36)),
               InternalFault);
  // The buffer size fits this time, 10 + 16 = 26, which leaves the key as the sole error, and that
  // one is returned as a value.
  const auto wrong_key = chacha20poly1305_seal_into(Bytes(16), nonce, {}, Bytes(10), std::span(buffer).first(26));
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error().kind, Kind::InvalidKeyLength);
}

}  // namespace
}  // namespace velkor::platform::crypto
