/*
 * Checks that ByteWriter lays integers out in the byte order each call names and that ByteReader
 * takes them back in sequence. Writer calls chain, and take hands over the finished buffer for a
 * reader to walk. A read that wants more than is left reports an error and keeps its position, so
 * smaller reads can still follow.
 */
#include "platform/codec/byte_io.h"

#include <gtest/gtest.h>

#include "platform/codec/hex.h"

namespace velkor::platform::codec {
namespace {

TEST(ByteIo, WritesBothByteOrders) {
  ByteWriter w;
  w.u8(0xAB)
      .u16_le(0x0102)
      .u16_be(0x0102)
      .u32_le(0x01020304)
      .u32_be(0x01020304)
      .u64_le(0x0102030405060708)
      .u64_be(0x0102030405060708)
      .text("hi")
      .bytes(Bytes{0xFF});
  EXPECT_EQ(hex_encode(w.view()),
            "ab" "0201" "0102" "04030201" "01020304" "0807060504030201" "0102030405060708" "6869" "ff");
  EXPECT_EQ(w.size(), 1u + 2 + 2 + 4 + 4 + 8 + 8 + 2 + 1);
}

TEST(ByteIo, ReadsWhatWasWritten) {
  // The writer starts from an existing byte and appends after it, which is why the first read
  // below is a u8.
  ByteWriter w(Bytes{0x00});
  w.u16_le(0xFFFE).u32_be(0xDEADBEEF).u64_le(0xFFFFFFFFFFFFFFFF).u64_be(1).u16_be(0x8000).u32_le(7);
  const Bytes bytes = w.take();
  ByteReader r(bytes);
  EXPECT_EQ(r.u8(), 0x00);
  EXPECT_EQ(r.u16_le(), 0xFFFE);
  EXPECT_EQ(r.u32_be(), 0xDEADBEEFu);
  EXPECT_EQ(r.u64_le(), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(r.u64_be(), 1u);
  EXPECT_EQ(r.u16_be(), 0x8000);
  EXPECT_EQ(r.u32_le(), 7u);
  EXPECT_TRUE(r.at_end());
}

TEST(ByteIo, RunningOutIsAnErrorThatConsumesNothing) {
  const Bytes bytes{1, 2, 3};
  ByteReader r(bytes);
  auto too_far = r.u32_le();
  ASSERT_FALSE(too_far.has_value());
  EXPECT_EQ(too_far.error().kind, CodecError::Kind::UnexpectedEnd);
  EXPECT_EQ(too_far.error().display(), "input ended: 4 bytes wanted, 3 left");
  EXPECT_EQ(r.remaining_size(), 3u);

  auto two = r.bytes(2);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(Bytes(two->begin(), two->end()), (Bytes{1, 2}));
  // One byte is left, so these three reads must fail without consuming it.
  EXPECT_FALSE(r.bytes(2).has_value());
  EXPECT_FALSE(r.u16_be().has_value());
  EXPECT_FALSE(r.u64_be().has_value());
  EXPECT_EQ(r.u8(), 3);
  EXPECT_FALSE(r.u8().has_value());
  // Asking for no bytes succeeds even at the end of the input.
  EXPECT_TRUE(r.bytes(0).has_value());
}

}  // namespace
}  // namespace velkor::platform::codec
