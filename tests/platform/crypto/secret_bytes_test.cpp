/*
 * Checks the owning buffer for secrets, the wiping and comparison helpers beside it, and the error
 * type of the crypto layer. The buffer tests follow one secret through clone, move construction
 * and move assignment, looking at contents and at who holds the memory. The comparison is then
 * tried at many lengths with single bits flipped.
 */
#include "platform/crypto/secret_bytes.h"

#include <gtest/gtest.h>

#include "platform/crypto/crypto_error.h"

namespace velkor::platform::crypto {
namespace {

TEST(SecretBytes, ConstructionCopyAndMove) {
  const SecretBytes zeros(4);
  EXPECT_EQ(zeros.size(), 4u);
  for (std::uint8_t byte : zeros.view()) EXPECT_EQ(byte, 0);

  const Bytes material = {1, 2, 3, 4, 5};
  SecretBytes secret{ByteView(material)};
  const SecretBytes copy = secret.clone();
  EXPECT_TRUE(copy == secret);
  // A clone has the same bytes in a buffer of its own, so it can serve as the reference after the
  // original is moved from.
  EXPECT_NE(copy.data(), secret.data());

  SecretBytes moved = std::move(secret);
  // A moved-from secret must be empty with a null pointer, so no second owner of the bytes
  // remains.
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(secret.data(), nullptr);
  EXPECT_TRUE(moved == copy);

  // The target starts with two bytes, so the assignment has to replace an existing buffer of
  // another size.
  SecretBytes target(2);
  target = std::move(moved);
  EXPECT_TRUE(moved.empty());
  EXPECT_TRUE(target == copy);
  target.mutable_view()[0] = 9;
  EXPECT_FALSE(target == copy);

  const SecretBytes empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(empty == SecretBytes(ByteView()));
  EXPECT_FALSE(empty == zeros);
}

TEST(SecretBytes, WipeAndConstantTimeEqual) {
  Bytes buffer = {7, 7, 7};
  wipe(buffer);
  EXPECT_EQ(buffer, Bytes(3, 0));
  wipe({});

  const Bytes a = {1, 2, 3};
  EXPECT_TRUE(constant_time_equal(a, Bytes{1, 2, 3}));
  EXPECT_FALSE(constant_time_equal(a, Bytes{1, 2, 4}));
  EXPECT_FALSE(constant_time_equal(a, Bytes{1, 2}));
  // The extra byte is zero on purpose: a comparison that padded the shorter input would wrongly
  // call these equal.
  EXPECT_FALSE(constant_time_equal(a, Bytes{1, 2, 3, 0}));
  EXPECT_TRUE(constant_time_equal({}, {}));
}

// Inputs are compared a word at a time with a byte-wise tail: one flipped
// bit anywhere, at every length around the word size, makes them unequal.
TEST(SecretBytes, ConstantTimeEqualSeesEveryByte) {
  // With eight-byte words, sizes 1 to 25 go from a tail alone to three full words plus one byte.
  for (std::size_t size = 1; size <= 25; ++size) {
    Bytes a(size);
    for (std::size_t i = 0; i < size; ++i) a[i] = static_cast<std::uint8_t>(i * 37 + 11);
    EXPECT_TRUE(constant_time_equal(a, Bytes(a)));
    for (std::size_t at = 0; at < size; ++at) {
      // The lowest and the highest bit show that no part of a byte is masked away.
      for (std::uint8_t bit : {0x01, 0x80}) {
        Bytes b = a;
        b[at] ^= bit;
        EXPECT_FALSE(constant_time_equal(a, b)) << "size " << size << " byte " << at;
      }
    }
  }
}

TEST(CryptoError, DisplayAndEquality) {
  const CryptoError with_detail{CryptoError::Kind::AuthenticationFailed, "tag mismatch"};
  EXPECT_EQ(with_detail.display(), "Authentication failed: tag mismatch");
  // With an empty detail, the colon and the text after it are left out.
  EXPECT_EQ((CryptoError{CryptoError::Kind::BadSignature, ""}).display(), "Signature verification failed");
  // Errors compare by kind only.
  EXPECT_TRUE(with_detail == (CryptoError{CryptoError::Kind::AuthenticationFailed, "other"}));
  EXPECT_FALSE(with_detail == (CryptoError{CryptoError::Kind::Backend, "tag mismatch"}));
}

}  // namespace
}  // namespace velkor::platform::crypto
