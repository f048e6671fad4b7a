// Buffer allocation, copying, growth and the invariants checked when a
// buffer comes back.
#include "ffi/boundary/byte_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "platform/base/internal_fault.h"

namespace velkor::ffi {
namespace {

// A new buffer has len equal to capacity, so its zeros count as content. A caller that wants spare
// room must lower len itself, as the growth test does.
TEST(ByteBuffer, AllocIsZeroFilledAndZeroSizeIsEmpty) {
  ByteBuffer empty = buffer_alloc(0);
  EXPECT_EQ(empty.capacity, 0U);
  EXPECT_EQ(empty.len, 0U);
  buffer_free(empty);

  ByteBuffer buffer = buffer_alloc(16);
  EXPECT_EQ(buffer.capacity, 16U);
  EXPECT_EQ(buffer.len, 16U);
  for (std::uint8_t byte : buffer_view(buffer)) EXPECT_EQ(byte, 0);
  buffer_free(buffer);
}

TEST(ByteBuffer, AllocAboveI64MaxIsACapacityOverflow) {
  // The cast comes before the addition because adding 1 to the signed maximum would overflow. The
  // result, 2^63, is the first size that no longer fits a signed 64-bit value.
  const std::uint64_t too_big = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  EXPECT_THROW(buffer_alloc(too_big), InternalFault);
}

TEST(ByteBuffer, ForeignBytesAreCopied) {
  const std::uint8_t host[] = {1, 2, 3};
  ByteBuffer buffer = buffer_from_foreign({3, host});
  ASSERT_EQ(buffer.len, 3U);
  EXPECT_EQ(buffer.capacity, 3U);
  // The host keeps its own memory, so the buffer must point elsewhere; freeing it can then never
  // touch the host's array.
  EXPECT_NE(buffer.data, host);
  EXPECT_EQ(buffer.data[2], 3);
  buffer_free(buffer);

  // A null pointer is acceptable as long as the length is zero. The result has no capacity and so
  // nothing to free.
  ByteBuffer none = buffer_from_foreign({0, nullptr});
  EXPECT_EQ(none.len, 0U);
  EXPECT_EQ(none.capacity, 0U);
}

TEST(ByteBuffer, MalformedForeignBytesAreRefusedWithTheirTexts) {
  try {
    buffer_from_foreign({5, nullptr});
    FAIL();
  } catch (const InternalFault& fault) {
    EXPECT_STREQ(fault.what(), "null ForeignBytes had non-zero length");
  }
  const std::uint8_t host[] = {1};
  try {
    buffer_from_foreign({-1, host});
    FAIL();
  } catch (const InternalFault& fault) {
    // Only the start of the text is fixed; what follows it is left open.
    EXPECT_TRUE(std::string(fault.what()).starts_with("bytes length negative or overflowed"));
  }
}

struct ReserveCase {
  std::uint64_t capacity;
  std::uint64_t len;
  std::uint64_t additional;
  std::uint64_t expected_capacity;
};

// If capacity minus len covers the request, nothing changes. Otherwise the new capacity is the
// largest of 8, twice the old capacity, and len plus the request. With capacity 100 and len 50,
// asking for 50 fits exactly, while 51 needs 101 and doubling gives 200.
TEST(ByteBuffer, ReserveGrowthRule) {
  const ReserveCase cases[] = {
      {0, 0, 1, 8},       // the smallest grown buffer
      {100, 100, 1, 200},  // doubling
      {100, 100, 500, 600},  // the required size beats doubling
      {100, 50, 50, 100},  // enough spare room: unchanged
      {100, 50, 51, 200},
  };
  for (const ReserveCase& c : cases) {
    ByteBuffer buffer = buffer_alloc(c.capacity);
    // Capacities stay at or below 100, so each byte gets a distinct value and a shifted or partial
    // copy would be seen.
    for (std::uint64_t i = 0; i < c.capacity; ++i) buffer.data[i] = static_cast<std::uint8_t>(i);
    buffer.len = c.len;
    // Reserving takes over the old buffer; only the returned one may be used or freed afterwards.
    ByteBuffer grown = buffer_reserve(buffer, c.additional);
    EXPECT_EQ(grown.capacity, c.expected_capacity) << c.capacity << "+" << c.additional;
    EXPECT_EQ(grown.len, c.len);
    for (std::uint64_t i = 0; i < c.len; ++i) ASSERT_EQ(grown.data[i], static_cast<std::uint8_t>(i));
    buffer_free(grown);
  }
}

TEST(ByteBuffer, ReserveOverflowingTheLengthIsRefused) {
  ByteBuffer buffer = buffer_alloc(4);
  // 4 plus the 64-bit maximum wraps around. The refusal must leave the buffer intact, since the
  // test still frees it.
  EXPECT_THROW(buffer_reserve(buffer, std::numeric_limits<std::uint64_t>::max()), InternalFault);
  buffer_free(buffer);
}

TEST(ByteBuffer, BrokenInvariantsAreNamed) {
  std::uint8_t byte = 0;
  const struct {
    ByteBuffer buffer;
    const char* text;
  } cases[] = {
      {{1, 2, &byte}, "ByteBuffer length exceeds capacity (2 > 1)"},
      {{4, 0, nullptr}, "null ByteBuffer with non-zero capacity"},
      {{0, 4, nullptr}, "null ByteBuffer with non-zero length"},
  };
  for (const auto& c : cases) {
    try {
      // The fields are capacity, len and data. The check has to throw before the allocator is
      // reached, because the first case points at a stack variable.
      buffer_free(c.buffer);
      FAIL() << c.text;
    } catch (const InternalFault& fault) {
      EXPECT_STREQ(fault.what(), c.text);
    }
    EXPECT_THROW(buffer_reserve(c.buffer, 1), InternalFault);
    // Construction accepts the broken buffer; the fault surfaces when its bytes are asked for.
    OwnedBuffer owned(c.buffer);  // never released: its allocation is unknown
    EXPECT_THROW(owned.view(), InternalFault);
  }
}

TEST(ByteBuffer, CapacityZeroWithAPlaceholderPointerOwnsNothing) {
  std::uint8_t placeholder = 0;
  // Capacity decides ownership, not the pointer: with zero capacity this stack address must not
  // reach the allocator.
  EXPECT_NO_THROW(buffer_free({0, 0, &placeholder}));
}

}  // namespace
}  // namespace velkor::ffi
