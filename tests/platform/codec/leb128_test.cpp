/*
 * Checks the variable-length integer codecs: unsigned and signed LEB128 and the zigzag mapping.
 * Writers append to a Bytes buffer; readers take a ByteView cursor by reference, move it past the
 * value on success and leave it alone on failure. Tables pair values with hex texts, and small
 * helpers turn either side into bytes. The tests pin the shortest written form, the looser forms
 * accepted on reading, the width limits and the handling of cut input, and end with a seeded
 * random round trip.
 */
#include "platform/codec/leb128.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <random>

#include "platform/codec/hex.h"

namespace velkor::platform::codec {
namespace {

using Kind = CodecError::Kind;

// value() throws on malformed hex, so a mistyped vector stops the test instead of being read as
// data.
Bytes h(std::string_view text) { return hex_decode(text).value(); }

Bytes uleb(std::uint64_t v) {
  Bytes out;
  write_uleb128(out, v);
  return out;
}

Bytes sleb(std::int64_t v) {
  Bytes out;
  write_sleb128(out, v);
  return out;
}

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

TEST(Leb128, WritesShortestUnsignedForm) {
  // Each byte carries seven value bits, lowest first, with the top bit set on all but the last.
  // For 300 the low seven bits are 0x2c, written as ac with the top bit, and the remaining 2
  // follows as 02.
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7f"},
      {128, "8001"},
      {300, "ac02"},
      {16383, "ff7f"},
      {16384, "808001"},
      {624485, "e58e26"},
      {0xFFFFFFFF, "ffffffff0f"},
      {0x100000000, "8080808010"},
      {kU64Max, "ffffffffffffffffff01"},
  };
  for (auto [value, encoded] : cases) {
    EXPECT_EQ(hex_encode(uleb(value)), encoded) << value;
    EXPECT_EQ(uleb128_size(value), encoded.size() / 2) << value;
    // The cursor is just a view, so the bytes need a named owner that outlives it.
    Bytes bytes = h(encoded);
    ByteView cursor = bytes;
    EXPECT_EQ(read_uleb128_u64(cursor), value);
    EXPECT_TRUE(cursor.empty());
  }
}

TEST(Leb128, ReadAdvancesPastOneValueOnly) {
  // The trailing ff would begin another number. It stays unread, which shows that each read stops
  // at its own final byte.
  const Bytes bytes = h("ac02" "7f" "00ff");
  ByteView cursor = bytes;
  EXPECT_EQ(read_uleb128_u32(cursor), 300u);
  EXPECT_EQ(read_uleb128_u64(cursor), 127u);
  EXPECT_EQ(read_uleb128_u32(cursor), 0u);
  EXPECT_EQ(cursor.size(), 1u);
}

// One row of the limit tables. Without a value the read must fail with kind; with a value, kind is
// ignored.
struct ReadCase {
  std::string_view hex;
  std::optional<std::uint64_t> value;  // or the error kind below
  Kind kind = Kind::Overflow;
};

TEST(Leb128, U64LengthLimits) {
  // A tenth byte with its top bit set counts as Overflow even where the input stops there, because
  // no further byte could make the number valid.
  const ReadCase cases[] = {
      // Longer forms than needed are accepted.
      {"8000", 0},
      {"ff00", 127},
      {"80808080808080808000", 0},
      {"ffffffffffffffffff01", kU64Max},
      {"ffffffffffffffffff00", kU64Max >> 1},
      // The tenth byte holds bit 63 only and always ends the number.
      {"ffffffffffffffffff02", {}, Kind::Overflow},
      {"80808080808080808002", {}, Kind::Overflow},
      {"80808080808080808081", {}, Kind::Overflow},
      {"8080808080808080808000", {}, Kind::Overflow},
      // Input that ends inside the number.
      {"", {}, Kind::UnexpectedEnd},
      {"80", {}, Kind::UnexpectedEnd},
      {"ffffffffffffffffff", {}, Kind::UnexpectedEnd},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.hex);
    const Bytes bytes = h(c.hex);
    ByteView cursor = bytes;
    auto r = read_uleb128_u64(cursor);
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, c.kind) << r.error().display();
      EXPECT_EQ(cursor.size(), bytes.size()) << "a failed read leaves the cursor alone";
    }
  }
}

TEST(Leb128, U32LengthLimits) {
  // Four bytes carry 28 bits, so the fifth may add just four: 0f is its largest value, and 10
  // would set bit 32.
  const ReadCase cases[] = {
      {"8000", 0},
      {"8080808000", 0},
      {"ffffffff0f", 0xFFFFFFFF},
      {"ffffffff07", 0x7FFFFFFF},
      {"ffffffff10", {}, Kind::Overflow},
      {"8080808010", {}, Kind::Overflow},
      {"808080808000", {}, Kind::Overflow},
      {"ffffffff8f", {}, Kind::Overflow},
      {"ffff", {}, Kind::UnexpectedEnd},
      {"", {}, Kind::UnexpectedEnd},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.hex);
    const Bytes bytes = h(c.hex);
    ByteView cursor = bytes;
    auto r = read_uleb128_u32(cursor);
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, c.kind) << r.error().display();
      EXPECT_EQ(cursor.size(), bytes.size());
    }
  }
}

TEST(Leb128, ErrorTexts) {
  Bytes tenth = h("ffffffffffffffffff02");
  ByteView cursor = tenth;
  // The message counts bytes from one and shows the offending byte as it was read.
  EXPECT_EQ(read_uleb128_u64(cursor).error().display(), "varint does not fit 64 bits (byte 10 is 0x02)");
  Bytes fifth = h("ffffffff10");
  cursor = fifth;
  EXPECT_EQ(read_uleb128_u32(cursor).error().display(), "varint does not fit 32 bits (byte 5 is 0x10)");
  Bytes cut = h("8080");
  cursor = cut;
  EXPECT_EQ(read_uleb128_u64(cursor).error().display(), "input ended inside a varint after 2 bytes");
}

TEST(Leb128, Zigzag) {
  // Zigzag interleaves the signs so that numbers near zero stay small: n becomes 2n when it is not
  // negative and -2n - 1 when it is, so -2 gives 3. The two extremes fill the top of the unsigned
  // range.
  const std::pair<std::int64_t, std::uint64_t> cases[] = {
      {0, 0}, {-1, 1}, {1, 2}, {-2, 3}, {2, 4}, {kI64Max, kU64Max - 1}, {kI64Min, kU64Max},
  };
  for (auto [signed_value, coded] : cases) {
    EXPECT_EQ(zigzag_encode(signed_value), coded) << signed_value;
    EXPECT_EQ(zigzag_decode(coded), signed_value) << coded;
  }
  // Running this at compile time also shows that both functions are constexpr and free of
  // undefined signed overflow for this value.
  static_assert(zigzag_decode(zigzag_encode(-123456789)) == -123456789);
}

TEST(Leb128, SignedForm) {
  // Bit 6 of the last byte is the sign and is extended upwards. 63 fits in 3f, but a lone 40 reads
  // as -64, so 64 needs a second byte and becomes c0 00.
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {0, "00"},
      {1, "01"},
      {-1, "7f"},
      {63, "3f"},
      {64, "c000"},
      {-64, "40"},
      {-65, "bf7f"},
      {-123456, "c0bb78"},
      {kI64Max, "ffffffffffffffffff00"},
      {kI64Min, "8080808080808080807f"},
  };
  for (auto [value, encoded] : cases) {
    EXPECT_EQ(hex_encode(sleb(value)), encoded) << value;
    Bytes bytes = h(encoded);
    ByteView cursor = bytes;
    EXPECT_EQ(read_sleb128_i64(cursor), value) << encoded;
    EXPECT_TRUE(cursor.empty());
  }
}

TEST(Leb128, SignedReadRefusesOverflowAndTruncation) {
  // The tenth byte holds bit 63 and copies of the sign, so it can only be 00 or 7f. In 7e bit 63
  // is clear while the sign bits above it are set.
  const std::pair<std::string_view, Kind> cases[] = {
      {"ffffffffffffffffff01", Kind::Overflow},  // 2^63 is out of range
      {"8080808080808080807e", Kind::Overflow},
      {"80808080808080808080", Kind::Overflow},
      {"ff", Kind::UnexpectedEnd},
      {"", Kind::UnexpectedEnd},
  };
  for (auto [hex, kind] : cases) {
    const Bytes bytes = h(hex);
    ByteView cursor = bytes;
    auto r = read_sleb128_i64(cursor);
    ASSERT_FALSE(r.has_value()) << hex;
    EXPECT_EQ(r.error().kind, kind) << hex;
    EXPECT_EQ(cursor.size(), bytes.size());
  }
  // A longer form than needed still reads.
  const Bytes padded = h("ff7f");
  ByteView cursor = padded;
  EXPECT_EQ(read_sleb128_i64(cursor), -1);
}

TEST(Leb128, RandomValuesRoundTripAndTruncationsFail) {
  std::mt19937_64 rng(7);
  Bytes stream;
  std::vector<std::uint64_t> values;
  for (int i = 0; i < 2000; ++i) {
    // The random shift varies the bit width, so short encodings come up too; unshifted values
    // would nearly always take nine or ten bytes.
    const std::uint64_t v = rng() >> (rng() % 64);
    values.push_back(v);
    write_uleb128(stream, v);
    // Both forms share one stream, so a read that stops a byte off spoils what follows it.
    write_sleb128(stream, static_cast<std::int64_t>(v));
  }
  ByteView cursor = stream;
  for (std::uint64_t v : values) {
    ASSERT_EQ(read_uleb128_u64(cursor), v);
    ASSERT_EQ(read_sleb128_i64(cursor), static_cast<std::int64_t>(v));
  }
  EXPECT_TRUE(cursor.empty());

  for (int i = 0; i < 200; ++i) {
    const Bytes one = uleb(rng());
    // A cut encoding is empty or ends on a byte with its top bit set, so it must report missing
    // input and never a smaller number.
    for (std::size_t cut = 0; cut < one.size(); ++cut) {
      ByteView part(one.data(), cut);
      ASSERT_EQ(read_uleb128_u64(part).error().kind, Kind::UnexpectedEnd);
    }
  }
}

}  // namespace
}  // namespace velkor::platform::codec
