// The boundary encoding: golden bytes of every type family in both
// directions, and the exact reasons of every failed lift.
#include "ffi/boundary/value_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/internal_fault.h"
#include "platform/codec/hex.h"

namespace velkor::ffi {

// Checks the value encoding against fixed hex in both directions, with Shade and Swatch as a
// sample enum and record described to the codec through traits. Values that must survive go
// through expect_round_trip; inputs that must fail go through a table of lifters whose reasons are
// compared as text. Numbers are big-endian, nested lengths and counts take four signed bytes, and
// a record is its fields laid end to end. lift_whole insists that the input is used up, while
// Codec::read leaves the rest in the reader. The last cases cover what a plain round trip cannot
// show: oversized counts, NaN, negative zero and the length limit.
enum class Shade : std::uint8_t { Light = 0, Medium = 1, Dark = 2 };

template <>
struct EnumTraits<Shade> {
  // Appears in the error text, as in "Invalid Shade enum value: 0".
  static constexpr std::string_view name = "Shade";
  // Wire values are one above the C++ values, so a count of 3 accepts 1 to 3: Dark, 2 here, is
  // written as 3, while 0 and 4 are refused.
  static constexpr std::int32_t count = 3;
};

struct Swatch {
  bool glossy = false;
  std::string label;
  std::optional<std::uint32_t> width;
  Shade shade = Shade::Light;
  friend bool operator==(const Swatch&, const Swatch&) = default;
};

template <>
struct RecordTraits<Swatch> {
  static constexpr std::string_view name = "Swatch";
  // The order of this tuple is the order on the wire; moving a member changes the golden bytes of
  // each Swatch.
  static constexpr auto fields = std::tuple{&Swatch::glossy, &Swatch::label, &Swatch::width, &Swatch::shade};
};

namespace {

// Dereferenced without a check, so the text passed in must be valid hex.
Bytes hex(std::string_view text) { return *platform::codec::hex_decode(text); }
std::string hex_of(const Bytes& bytes) { return platform::codec::hex_encode(bytes); }

// Lifts from the expected hex and not from the lowered bytes, so a mistake made the same way in
// both directions cannot cancel itself out.
template <typename T>
void expect_round_trip(const T& value, std::string_view expected_hex) {
  Bytes lowered = lower_whole(value);
  EXPECT_EQ(hex_of(lowered), expected_hex);
  auto lifted = lift_whole<T>(hex(expected_hex));
  // Must stop here on failure, because the next line dereferences the lifted value.
  ASSERT_TRUE(lifted.has_value()) << expected_hex << ": " << lifted.error().reason;
  EXPECT_EQ(*lifted, value) << expected_hex;
}

TEST(ValueCodec, GoldenBytesOfEveryFamily) {
  expect_round_trip(std::optional<bool>(true), "0101");
  expect_round_trip(std::optional<std::uint8_t>(200), "01c8");
  expect_round_trip(std::optional<std::int8_t>(-1), "01ff");
  // 01 is the tag of a present optional; -85 in 16-bit two's complement is ffab.
  expect_round_trip(std::optional<std::int16_t>(-85), "01ffab");
  expect_round_trip(std::optional<std::uint32_t>(2), "0100000002");
  expect_round_trip(std::optional<std::int64_t>(-2), "01fffffffffffffffe");
  expect_round_trip(std::optional<std::uint64_t>(20), "010000000000000014");
  expect_round_trip(std::optional<float>(15.0F), "0141700000");
  expect_round_trip(std::optional<double>(0.5), "013fe0000000000000");
  expect_round_trip(std::optional<std::string>("abc"), "0100000003616263");
  expect_round_trip(Bytes{0xde, 0xad}, "00000002dead");
  expect_round_trip(std::optional<std::string>(), "00");
  // Count 2, then length 1 with 61, then length 0 with no body.
  expect_round_trip(std::vector<std::string>{"a", ""}, "00000002000000016100000000");
  expect_round_trip(std::vector<std::uint64_t>{}, "00000000");
  expect_round_trip(std::map<std::string, std::string>{{"k", "v"}}, "00000001000000016b0000000176");
  expect_round_trip(Shade::Light, "00000001");
  expect_round_trip(Shade::Dark, "00000003");
  // Splits into 01 for glossy, 00000000 for the empty label, 00 for the absent width and 00000002
  // for Medium. An absent optional is its tag alone.
  expect_round_trip(Swatch{true, "", std::nullopt, Shade::Medium}, "010000000000" "00000002");
  expect_round_trip(Swatch{false, "ab", 7U, Shade::Dark}, "00000000026162" "0100000007" "00000003");
}

TEST(ValueCodec, TopLevelStringIsItsRawBytes) {
  EXPECT_EQ(lower_whole(std::string("abc")), (Bytes{0x61, 0x62, 0x63}));
  EXPECT_TRUE(lower_whole(std::string()).empty());
  // No length at the top level; NUL is a character like any other.
  auto lifted = lift_whole<std::string>(Bytes{0x61, 0x00});
  ASSERT_TRUE(lifted);
  EXPECT_EQ(lifted->size(), 2U);
  // Checked as UTF-8 like every string.
  auto refused = lift_whole<std::string>(Bytes{0xff, 0x00});
  ASSERT_FALSE(refused);
  // Compares the whole error, so the flag and the empty `declared` are pinned along with the text.
  EXPECT_EQ(refused.error(), (LiftError{.reason = "invalid utf-8 sequence of 1 bytes from index 0",
                                        .declared = {},
                                        .invalid_utf8 = true}));
}

struct FailureCase {
  const char* what;
  std::function<std::optional<std::string>(ByteView)> lift;
  std::string_view input_hex;
  const char* reason;
};

// Hides T behind one signature so that lifts of different types fit in one table. The meaning is
// turned round: a lift that succeeds gives nullopt, and a refused one gives its reason.
template <typename T>
std::function<std::optional<std::string>(ByteView)> lifter() {
  return [](ByteView bytes) -> std::optional<std::string> {
    auto lifted = lift_whole<T>(bytes);
    if (lifted) return std::nullopt;
    return lifted.error().reason;
  };
}

TEST(ValueCodec, FailedLiftsCarryTheirExactReasons) {
  // The numbers in a reason show where reading stopped. The short string has count 1 and length 5
  // with one byte left, hence (1 < 5). Bytes announced as 10 but holding 4 fail with (0 < 1) and
  // not (4 < 10), because they are taken one at a time until none is left. Junk is reported only
  // after a read that succeeded, so the record with shade 9 names the enum and not its two spare
  // bytes.
  const FailureCase cases[] = {
      {"bool byte 2", lifter<Swatch>(), "02", "unexpected byte for Boolean"},
      {"option tag 2", lifter<std::optional<std::string>>(), "02", "unexpected tag byte for Option"},
      {"option tag 1 and nothing", lifter<std::optional<std::string>>(), "01",
       "not enough bytes remaining in buffer (0 < 4)"},
      {"enum with one byte too many", lifter<Shade>(), "0000000100", "junk data left in buffer after lifting (count: 1)"},
      {"enum of 3 bytes", lifter<Shade>(), "000001", "not enough bytes remaining in buffer (3 < 4)"},
      {"enum 0", lifter<Shade>(), "00000000", "Invalid Shade enum value: 0"},
      {"enum 4", lifter<Shade>(), "00000004", "Invalid Shade enum value: 4"},
      {"enum -1", lifter<Shade>(), "ffffffff", "Invalid Shade enum value: -1"},
      {"bytes count 10 holding 4", lifter<Bytes>(), "0000000a01020304", "not enough bytes remaining in buffer (0 < 1)"},
      {"string body short", lifter<std::vector<std::string>>(), "000000010000000561",
       "not enough bytes remaining in buffer (1 < 5)"},
      {"invalid UTF-8 in a record", lifter<Swatch>(), "00" "00000002" "61ff" "00" "00000001",
       "invalid utf-8 sequence of 1 bytes from index 1"},
      {"UTF-8 cut short in a record", lifter<Swatch>(), "00" "00000002" "61e2" "00" "00000001",
       "incomplete utf-8 byte sequence from index 1"},
      {"negative string length", lifter<std::vector<std::string>>(), "00000001ffffffff",
       "out of range integral type conversion attempted"},
      {"negative sequence count", lifter<std::vector<std::string>>(), "80000000",
       "out of range integral type conversion attempted"},
      {"record with a trailing byte", lifter<Swatch>(), "00" "00000000" "00" "00000001" "ff",
       "junk data left in buffer after lifting (count: 1)"},
      {"read error beats leftover bytes", lifter<Swatch>(), "00" "00000000" "00" "00000009" "ffff",
       "Invalid Shade enum value: 9"},
      {"first failing sequence item ends the lift", lifter<std::vector<Shade>>(), "00000002" "00000007" "00000000",
       "Invalid Shade enum value: 7"},
      {"map value short", lifter<std::map<std::string, std::string>>(), "00000001000000016b", 
       "not enough bytes remaining in buffer (0 < 4)"},
  };
  for (const FailureCase& c : cases) {
    // The decoded bytes are a temporary that lives until the end of this statement; the reason is
    // an owned string and may be used after it.
    std::optional<std::string> reason = c.lift(hex(c.input_hex));
    // A lift that wrongly succeeds ends the whole test here, while a wrong reason below lets the
    // remaining cases run.
    ASSERT_TRUE(reason.has_value()) << c.what;
    EXPECT_EQ(*reason, c.reason) << c.what;
  }
}

TEST(ValueCodec, EmptySequenceConsumesItsFourBytes) {
  const Bytes input = hex("00000000ff");
  BufferReader in(input);
  auto items = Codec<std::vector<std::string>>::read(in);
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty());
  // Five bytes less the four of the count. lift_whole would refuse this ff as junk.
  EXPECT_EQ(in.remaining(), 1U);
}

TEST(ValueCodec, HostileCountsFailOnTheShortReadWithoutReservingForThem) {
  // 2^31 - 1 items announced, one present: the reservation is bounded by
  // the bytes left, so this fails cleanly (ASan would catch a huge one).
  auto items = lift_whole<std::vector<std::uint64_t>>(hex("7fffffff0000000000000001"));
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().reason, "not enough bytes remaining in buffer (0 < 8)");
  auto bytes = lift_whole<Bytes>(hex("7fffffff00"));
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().reason, "not enough bytes remaining in buffer (0 < 1)");
}

TEST(ValueCodec, FloatsKeepTheirBitPatterns) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Bytes lowered = lower_whole(std::optional<float>(nan));
  auto lifted = lift_whole<std::optional<float>>(lowered);
  ASSERT_TRUE(lifted && *lifted);
  // NaN is unequal to itself, so expect_round_trip could not check this value.
  EXPECT_TRUE(std::isnan(**lifted));
  // -0.0F compares equal to 0.0F; only the bytes show that the sign bit was kept.
  EXPECT_EQ(hex_of(lower_whole(std::optional<float>(-0.0F))), "0180000000");
}

TEST(ValueCodec, LengthsAboveTheI32LimitCannotBeLowered) {
  BufferWriter out;
  // Only the length is passed, so the limit is tested without building content of that size.
  // 2147483647 is accepted and 2147483648 must throw.
  EXPECT_THROW(write_length(out, static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) + 1),
               InternalFault);
  EXPECT_NO_THROW(write_length(out, static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())));
}

}  // namespace
}  // namespace velkor::ffi
