/*
 * Checks SHA-256, HMAC, HKDF, MD5, the xxHash functions and CRC-32 against fixed values, and
 * SipHash-1-3 against OpenSSL. The OpenSSL helper is itself tied to known SipHash-2-4 results
 * first, so that agreement with it carries weight. SHA-256 and CRC-32 can also be fed in pieces,
 * and must then give the one-shot result at every split.
 */
#include "platform/crypto/hash.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <string>

#include "platform/base/internal_fault.h"
#include "platform/crypto/vector_file.h"
#include "support/bytes_of.h"

namespace velkor::platform::crypto {
namespace {

using testing::hex;
using testing::member_text;

using test_support::bytes_of;

// 56 bytes, one more than fits in a 64-byte block beside the 0x80 padding byte and the 8-byte
// length, so the padding spills into a second block.
const std::string kTwoBlockMessage = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string input;
    const char* digest;
  };
  // The million-byte input fills exactly 15,625 blocks of 64 bytes, so its padding takes up a
  // block of its own.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {kTwoBlockMessage, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // The size labels a failure because the longest input would flood the log.
    EXPECT_EQ(bytes_of(sha256(as_bytes(c.input))), hex(c.digest)) << c.input.size();
  }
}

TEST(Sha256, IncrementalMatchesOneShotAtEverySplit) {
  const ByteView message = as_bytes(kTwoBlockMessage);
  const Sha256Digest expected = sha256(message);
  // The upper bound is inclusive: splits 0 and 56 put an empty update before or after the whole
  // message.
  for (std::size_t split = 0; split <= message.size(); ++split) {
    Sha256 hasher;
    hasher.update(message.first(split)).update(message.subspan(split));
    EXPECT_EQ(hasher.finish(), expected) << split;
  }
  Sha256 bytewise;
  for (std::uint8_t byte : message) bytewise.update(ByteView(&byte, 1));
  EXPECT_EQ(bytewise.finish(), expected);
}

TEST(Sha256, UseAfterFinishOrMoveIsAFault) {
  Sha256 hasher;
  hasher.update(as_bytes("abc"));
  // The move carries the state along: the source refuses further use, while the target still
  // yields the digest of "abc". After finish the target is spent too, and a second finish throws
  // instead of returning another digest.
  Sha256 moved = std::move(hasher);
  EXPECT_THROW(hasher.update(as_bytes("x")), InternalFault);
  EXPECT_EQ(bytes_of(moved.finish()), hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_THROW(moved.update(as_bytes("x")), InternalFault);
  EXPECT_THROW(moved.finish(), InternalFault);
}

// RFC 4231 test cases 1, 2 and 6 (key longer than the block).
TEST(HmacSha256, Rfc4231) {
  struct Case {
    Bytes key;
    std::string data;
    const char* mac;
  };
  // The 131-byte key exceeds the 64-byte block, so HMAC first replaces it with its SHA-256 digest.
  const Case cases[] = {
      {Bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) EXPECT_EQ(bytes_of(hmac_sha256(c.key, as_bytes(c.data))), hex(c.mac)) << c.data;
}

TEST(HmacSha256, EmptyKeyAndData) {
  EXPECT_EQ(bytes_of(hmac_sha256({}, {})),
            hex("b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"));
}

TEST(Hkdf, Rfc5869Vectors) {
  const auto doc = testing::load_json_vectors("rfc/basics.json");
  const auto& cases = doc["hkdf_sha256"]["cases"];
  ASSERT_EQ(cases.Size(), 3u);
  for (const auto& c : cases.GetArray()) {
    const Bytes ikm = hex(member_text(c, "ikm"));
    const Bytes salt = hex(member_text(c, "salt"));
    // The salt goes first, in the place of the HMAC key, and the input keying material second;
    // both are byte views, so the compiler would not notice a swap.
    const SecretBytes prk = hkdf_extract(salt, ikm);
    EXPECT_EQ(Bytes(prk.view().begin(), prk.view().end()), hex(member_text(c, "prk"))) << member_text(c, "name");
    const auto okm = hkdf_expand(prk.view(), hex(member_text(c, "info")), c["L"].GetUint());
    ASSERT_TRUE(okm.has_value());
    EXPECT_EQ(Bytes(okm->view().begin(), okm->view().end()), hex(member_text(c, "okm"))) << member_text(c, "name");
  }
}

TEST(Hkdf, ExpandLengthLimits) {
  const SecretBytes prk = hkdf_extract(as_bytes("salt"), as_bytes("ikm"));
  // HKDF numbers its 32-byte blocks with a single byte that starts at 1, so 255 * 32 = 8160 bytes
  // is the most it can produce.
  const auto longest = hkdf_expand(prk.view(), {}, 255 * 32);
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(longest->size(), 255u * 32);
  // Prefixes agree: a shorter output is the start of a longer one.
  const auto shorter = hkdf_expand(prk.view(), {}, 33);
  ASSERT_TRUE(shorter.has_value());
  // 33 bytes take one byte from the second block, so the comparison crosses a block boundary.
  EXPECT_TRUE(std::equal(shorter->view().begin(), shorter->view().end(), longest->view().begin()));
  // A length of zero is a success with empty output, not an error.
  const auto empty = hkdf_expand(prk.view(), {}, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  const auto too_long = hkdf_expand(prk.view(), {}, 255 * 32 + 1);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind, CryptoError::Kind::InvalidLength);
}

// RFC 1321 appendix A.5.
TEST(Md5, Rfc1321Suite) {
  struct Case {
    const char* input;
    const char* digest;
  };
  // The last input has 80 bytes and so needs a second block.
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(bytes_of(md5(as_bytes(c.input))), hex(c.digest)) << c.input;
}

// OpenSSL's SipHash MAC with explicit round counts, as an independent reference.
std::uint64_t openssl_siphash(const std::array<std::uint8_t, 16>& key, ByteView data, unsigned c_rounds,
                              unsigned d_rounds) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // SipHash can give 8 or 16 bytes; this asks for the 64-bit form.
  unsigned size = 8;
  // The parameters hold pointers to size and to the round counts, so those variables must stay
  // alive until EVP_MAC_init has read them.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds), OSSL_PARAM_construct_end()};
  std::array<std::uint8_t, 8> out{};
  std::size_t out_len = 0;
  // The chain stops at the first failure, and both handles are released before it is reported.
  const bool ok = EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
                  EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
                  EVP_MAC_final(ctx, out.data(), &out_len, out.size()) == 1 && out_len == 8;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  // ASSERT macros return without a value, so they cannot be used in a function that returns one.
  EXPECT_TRUE(ok);
  std::uint64_t value = 0;
  // The tag is little-endian: out[0] is the lowest byte. Shifts give the same number on any host.
  for (std::size_t i = 0; i < 8; ++i) value |= std::uint64_t{out[i]} << (8 * i);
  return value;
}

std::array<std::uint8_t, 16> sequential_key() {
  std::array<std::uint8_t, 16> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

TEST(SipHash13, ReferenceIsTheParameterisedOpenSslMac) {
  // SipHash-2-4 vectors of the algorithm's authors: the reference honours the round parameters.
  const auto key = sequential_key();
  Bytes message;
  EXPECT_EQ(openssl_siphash(key, message, 2, 4), 0x726fdb47dd0e0e31ULL);
  // 15 bytes make one full 8-byte word and the longest possible tail, 7 bytes.
  for (std::uint8_t i = 0; i < 15; ++i) message.push_back(i);
  EXPECT_EQ(openssl_siphash(key, message, 2, 4), 0xa129ca6149be45e5ULL);
}

TEST(SipHash13, MatchesOpenSslForEveryTailLength) {
  const auto key = sequential_key();
  Bytes message;
  for (std::size_t length = 0; length <= 64; ++length) {
    EXPECT_EQ(siphash13(key, message), openssl_siphash(key, message, 1, 3)) << length;
    // Appended after the comparison, so the message has exactly length bytes when hashed. The cast
    // keeps the low byte: 64 * 7 + 1 = 449 becomes 193.
    message.push_back(static_cast<std::uint8_t>(length * 7 + 1));
  }
  const std::array<std::uint8_t, 16> zero_key{};
  // The 0xff byte would expose sign extension of bytes above 0x7f.
  EXPECT_EQ(siphash13(zero_key, as_bytes("peer\xff")), openssl_siphash(zero_key, as_bytes("peer\xff"), 1, 3));
  EXPECT_NE(siphash13(zero_key, message), siphash13(key, message));
}

TEST(XxHash32, KnownValuesAndSeed) {
  EXPECT_EQ(xxhash32({}, 0), 0x02CC5D05u);
  EXPECT_EQ(xxhash32(as_bytes("abc"), 0), 0x32D153FFu);
  EXPECT_NE(xxhash32(as_bytes("abc"), 0x56524F53), xxhash32(as_bytes("abc"), 0));
}

TEST(Xxh3, KnownValues) {
  EXPECT_EQ(xxh3_64({}), 0x2D06800538D394C2u);
  EXPECT_EQ(xxh3_64(as_bytes("abc")), 0x78AF5F94892F3950u);
}

TEST(Crc32, CheckValueAndContinuation) {
  const ByteView data = as_bytes("123456789");
  EXPECT_EQ(crc32(data), 0xCBF43926u);
  EXPECT_EQ(crc32({}), 0u);
  for (std::size_t split = 0; split <= data.size(); ++split) {
    // The second argument is the checksum of the bytes before. At split 0 it is the CRC of
    // nothing, 0, which equals a fresh start.
    EXPECT_EQ(crc32(data.subspan(split), crc32(data.first(split))), 0xCBF43926u) << split;
  }
}

}  // namespace
}  // namespace velkor::platform::crypto
