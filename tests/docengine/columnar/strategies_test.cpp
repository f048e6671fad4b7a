/*
 * Checks the four column encodings, plain run-length, delta run-length, boolean run-length and
 * delta-of-delta, against exact bytes, round trips and malformed input. Decoding happens in two
 * ways: a decoder yields one value at a time and tells an error from a clean end, or a counted
 * call takes a known number of values and moves a cursor. The two can report the same damage
 * differently, and the expectations fix which message belongs to which. Limits on run lengths and
 * value counts are tested with tiny inputs that declare huge runs.
 */
#include <gtest/gtest.h>

#include <random>

#include "docengine/columnar/bool_rle.h"
#include "docengine/columnar/delta_of_delta.h"
#include "docengine/columnar/delta_rle.h"
#include "docengine/columnar/rle.h"

namespace velkor::docengine {
namespace {

// Each step has three outcomes: an error, an empty optional at the end of the column, or a value,
// hence the double dereference. An error is recorded as a test failure and the values read so far
// are returned.
template <typename T>
std::vector<T> decode_rle_all(ByteView column) {
  RleDecoder<T> d(column);
  std::vector<T> out;
  for (;;) {
    auto v = d.next();
    EXPECT_TRUE(v.has_value()) << v.error().display();
    if (!v || !*v) return out;
    out.push_back(**v);
  }
}

// Discards values until the column fails or ends. "ended" keeps a clean end apart from an error
// text, so a column that should fail but doesn't is noticed.
std::string rle_u64_error(const Bytes& column) {
  RleDecoder<std::uint64_t> d(column);
  for (;;) {
    auto v = d.next();
    if (!v) return v.error().display();
    if (!*v) return "ended";
  }
}

TEST(Rle, Bytes) {
  struct Case {
    std::vector<std::uint64_t> values;
    Bytes bytes;
  };
  // A group starts with a zigzag length. A positive one is a run followed by a single value: 0x06
  // is 3, so {0x06, 0x07} is three 7s. A negative one counts literals: 0x05 is -3, so three
  // separate values follow. In {1, 2, 2} the lone 1 is a literal group of one (0x01 is -1) before
  // the run of two.
  const Case cases[] = {
      {{}, {}},
      {{7, 7, 7}, {0x06, 0x07}},
      {{1, 2, 3}, {0x05, 0x01, 0x02, 0x03}},
      {{5}, {0x01, 0x05}},
      {{1, 2, 2}, {0x01, 0x01, 0x04, 0x02}},
      {{1, 1, 2, 3, 3}, {0x04, 0x01, 0x01, 0x02, 0x04, 0x03}},
      {{300, 300}, {0x04, 0xAC, 0x02}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_rle(c.values), c.bytes);
    EXPECT_EQ(decode_rle_all<std::uint64_t>(c.bytes), c.values);
  }
  EXPECT_EQ(encode_rle(std::vector<std::uint8_t>{9, 9}), (Bytes{0x04, 0x09}));
}

TEST(Rle, RunsAndLiteralsOfOneByteAndLongerValues) {
  // One-byte values take the decoder's short road, longer ones the full
  // reader; runs and literals of both, back to back.
  const std::vector<std::vector<i128>> cases = {
      {1, 300, 2, 2, 2, -1, static_cast<i128>(1) << 40, 63, -64, 64, -65},
      {-(static_cast<i128>(1) << 62), static_cast<i128>(1) << 62, INT64_MIN, INT64_MIN, INT64_MAX, 0},
      {static_cast<i128>(1) << 63, -(static_cast<i128>(1) << 63) - 1, static_cast<i128>(1) << 100, 5, 5},
  };
  // 63 and -64 are the last values whose zigzag form fits one byte (126 and 127); 64 and -65
  // become 128 and 129 and need two.
  for (const auto& values : cases) {
    const Bytes bytes = encode_rle(values);
    RleDecoder<i128> d(bytes);
    for (i128 v : values) {
      auto got = d.next();
      ASSERT_TRUE(got.has_value() && got->has_value());
      EXPECT_TRUE(**got == v) << i128_to_string(v);
    }
    EXPECT_FALSE(d.next().value().has_value());
  }
  // Unsigned values have no zigzag step, so the one-byte limit here lies between 127 and 128, and
  // 16384 is the first to need three bytes.
  const std::vector<std::uint32_t> wide = {127, 128, 128, 0, UINT32_MAX, 1, 1, 1, 16384};
  EXPECT_EQ(decode_rle_all<std::uint32_t>(encode_rle(wide)), wide);
}

TEST(Rle, RunLengthLimits) {
  // A length of zero is neither a run nor a literal group, so it is refused.
  EXPECT_EQ(rle_u64_error({0x00, 0x01}), "`Invalid count` during rle decoding");
  Bytes at_limit;
  // The limit of 10^9 is inclusive and applies to the magnitude, so literal groups are bound by it
  // as well. The negative case holds nothing but its length, so the check must come before any
  // value is read.
  write_i64(at_limit, 1'000'000'000);
  at_limit.push_back(0x07);
  RleDecoder<std::uint64_t> d(at_limit);
  EXPECT_EQ(d.next().value(), 7u);
  Bytes past_limit;
  write_i64(past_limit, 1'000'000'001);
  past_limit.push_back(0x07);
  EXPECT_EQ(rle_u64_error(past_limit), "`decode Rle count is too large : 1000000001` during rle decoding");
  Bytes negative;
  write_i64(negative, -1'000'000'001);
  EXPECT_EQ(rle_u64_error(negative), "`decode Rle count is too large : -1000000001` during rle decoding");
  // A run length that is no varint fails the one-at-a-time reader.
  EXPECT_EQ(rle_u64_error(Bytes(11, 0xFF)), "compact serializer: " + serialize_error_text(SerializeErrorKind::BadVarint));
  // A run of one whose value is missing.
  EXPECT_EQ(rle_u64_error({0x02}), "compact serializer: Hit the end of buffer, expected more data");
}

TEST(Rle, CountedDecodeStopsInsideRuns) {
  // Run of three 7s, then a literal 9, then an unrelated byte.
  const Bytes buffer = {0x06, 0x07, 0x01, 0x09, 0xEE};
  ByteView cursor = buffer;
  // The pending third 7 is not in the cursor: a read that went on from here would start at the
  // literal group.
  EXPECT_EQ(decode_rle_n<std::uint64_t>(cursor, 2).value(), (std::vector<std::uint64_t>{7, 7}));
  EXPECT_EQ(cursor.size(), 3u);  // the run's value was read, its last copy is pending
  ByteView whole = buffer;
  EXPECT_EQ(decode_rle_n<std::uint64_t>(whole, 4).value(), (std::vector<std::uint64_t>{7, 7, 7, 9}));
  EXPECT_EQ(whole.size(), 1u);
  ByteView shortage = buffer;
  // The fifth value would need a length starting at 0xEE, which has its continuation bit set and
  // nothing after it. The counted call reports this as a shortage.
  EXPECT_EQ(decode_rle_n<std::uint64_t>(shortage, 6).error().display(),
            "`The elements of decoder is less than n(6)` during rle decoding");
  ByteView bad = ByteView(buffer).first(4);
  // The literal 9 is followed by a length that is no varint. Here too the counted call reports too
  // few elements, where the one-at-a-time decoder would return the varint error.
  const Bytes bad_length = {0x01, 0x09, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  ByteView bad_cursor = bad_length;
  EXPECT_EQ(decode_rle_n<std::uint64_t>(bad_cursor, 2).error().display(),
            "`The elements of decoder is less than n(2)` during rle decoding");
  // A count of zero succeeds with an empty result.
  EXPECT_EQ(decode_rle_n<std::uint64_t>(bad, 0).value(), std::vector<std::uint64_t>{});
  // A forged run of 10^9 values costs nothing until values are taken.
  Bytes huge;
  write_i64(huge, 1'000'000'000);
  huge.push_back(0x03);
  ByteView huge_cursor = huge;
  EXPECT_EQ(decode_rle_n<std::uint32_t>(huge_cursor, 3).value(), (std::vector<std::uint32_t>{3, 3, 3}));
}

TEST(DeltaRle, Bytes) {
  const std::vector<std::uint32_t> counters = {10, 11, 12, 13};
  // The first delta is taken from 0, so the deltas are 10, 1, 1, 1: a literal group holding 10
  // (0x14), then a run of three 1s (0x06, 0x02).
  const Bytes bytes = {0x01, 0x14, 0x06, 0x02};
  EXPECT_EQ(encode_delta_rle(counters), bytes);
  EXPECT_EQ(decode_delta_rle<std::uint32_t>(bytes, 4).value(), counters);
  EXPECT_TRUE(encode_delta_rle(std::vector<std::int64_t>{}).empty());
  // The step from INT64_MIN to INT64_MAX is 2^64 - 1, too large for 64 signed bits, so deltas have
  // to be held in a wider type to survive the round trip.
  const std::vector<std::int64_t> wide = {INT64_MIN, INT64_MAX, 0, -1, INT64_MIN};
  EXPECT_EQ(decode_delta_rle<std::int64_t>(encode_delta_rle(wide), wide.size()).value(), wide);
  const std::vector<std::uint64_t> big = {UINT64_MAX, 0, UINT64_MAX};
  EXPECT_EQ(decode_delta_rle<std::uint64_t>(encode_delta_rle(big), big.size()).value(), big);
}

TEST(DeltaRle, SumsOutsideTheTypeFail) {
  // 5, then -6: the running sum -1 is no u64.
  const Bytes column = encode_delta_rle(std::vector<std::int64_t>{5, -1});
  EXPECT_EQ(decode_delta_rle<std::uint64_t>(column, 2).error().display(),
            "`-1 cannot be safely converted from i128` during rle decoding");
  EXPECT_EQ(decode_delta_rle<std::int32_t>(encode_delta_rle(std::vector<std::int64_t>{1LL << 40}), 1).error().display(),
            "`1099511627776 cannot be safely converted from i128` during rle decoding");
  // A bad run length ends a whole column instead of failing it.
  Bytes ended = {0x01, 0x14};
  // The expected count of 8 is an upper bound: the column yields just the 10 read before the
  // damage, and the shorter result is no error.
  ended.insert(ended.end(), 11, 0xFF);
  EXPECT_EQ(decode_delta_rle<std::uint32_t>(ended, 8).value(), std::vector<std::uint32_t>{10});
}

TEST(DeltaRle, RunsBeyondTheExpectedCountAreRefused) {
  // Six bytes declaring a run of 134,217,697 copies of one value.
  const Bytes forged = {0xc2, 0xff, 0xff, 0xff, 0x00, 0x00};
  EXPECT_EQ(decode_delta_rle<std::uint32_t>(forged, 1000).error().display(),
            "`The column holds more than 1000 values` during rle decoding");
  const std::vector<std::uint32_t> four = {7, 7, 7, 9};
  EXPECT_EQ(decode_delta_rle<std::uint32_t>(encode_delta_rle(four), 4).value(), four);
  // The limit also holds across groups: the deltas 7, then 0 twice, then 2 are three groups, and
  // the last of them brings the fourth value.
  EXPECT_EQ(decode_delta_rle<std::uint32_t>(encode_delta_rle(four), 3).error().display(),
            "`The column holds more than 3 values` during rle decoding");
  EXPECT_EQ(decode_delta_rle<std::uint32_t>(Bytes{}, 0).value(), std::vector<std::uint32_t>{});
}

TEST(BoolRle, Bytes) {
  struct Case {
    std::vector<bool> values;
    Bytes bytes;
  };
  // The column is a list of plain unsigned counts for alternating values, starting with false. A
  // column that begins with true therefore opens with a count of 0: {true, true, false} is no
  // false, two true, one false.
  const Case cases[] = {
      {{}, {}},
      {{true, true, false}, {0x00, 0x02, 0x01}},
      {{false, false}, {0x02}},
      {{false, true, true, true}, {0x01, 0x03}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_bool_rle(c.values), c.bytes);
    ByteView cursor = c.bytes;
    EXPECT_EQ(decode_bool_rle_n(cursor, c.values.size()).value(), c.values);
    EXPECT_TRUE(cursor.empty());
  }
  // Empty runs flip the value each time.
  static const Bytes zeros = {0x00, 0x00, 0x02};
  ByteView zeros_then_run = zeros;
  EXPECT_EQ(decode_bool_rle_n(zeros_then_run, 2).value(), (std::vector<bool>{false, false}));
  static const Bytes short_column = {0x02};
  ByteView s = short_column;
  EXPECT_EQ(decode_bool_rle_n(s, 3).error().display(), "`The elements of decoder is less than n(3)` during rle decoding");
  Bytes too_long;
  write_u64(too_long, 1'000'000'001);
  ByteView t = too_long;
  // Unlike a malformed varint, an oversized count keeps its own message in the counted call.
  EXPECT_EQ(decode_bool_rle_n(t, 1).error().display(),
            "`decode Rle count is too large : 1000000001` during rle decoding");
  static const Bytes bad = Bytes(11, 0xFF);
  BoolRleDecoder d(bad);
  // The same eleven bytes give a serialize error from the decoder and a shortage from the counted
  // call below.
  EXPECT_EQ(d.next().error().kind(), ColumnarError::Kind::SerializeError);
  ByteView counted = bad;
  EXPECT_EQ(decode_bool_rle_n(counted, 1).error().display(),
            "`The elements of decoder is less than n(1)` during rle decoding");
}

std::vector<std::int64_t> dod_decode(const Bytes& bytes, std::uint64_t n) {
  auto d = DeltaOfDeltaDecoder::make(bytes);
  EXPECT_TRUE(d.has_value());
  auto v = d->decode_n<std::int64_t>(n);
  EXPECT_TRUE(v.has_value()) << v.error().display();
  // A failed decode yields an empty vector, so the caller's comparison still runs.
  return v.value_or(std::vector<std::int64_t>{});
}

TEST(DeltaOfDelta, Bytes) {
  EXPECT_EQ(encode_delta_of_delta({}), (Bytes{0x00, 0x00}));
  EXPECT_EQ(encode_delta_of_delta({-3}), (Bytes{0x01, 0x05, 0x00}));
  // A tag of 1 says that a first value follows, here 10 as 0x14. The next byte, 2, is the number
  // of bits used in the last byte. The second differences are 1 and 0: the first is the prefix 10
  // and seven bits holding 1 + 63 = 64, the second a single 0 bit. These ten bits fill 0xA0 and
  // two bits of 0x00.
  const Bytes ten_eleven_twelve = {0x01, 0x14, 0x02, 0xA0, 0x00};
  EXPECT_EQ(encode_delta_of_delta({10, 11, 12}), ten_eleven_twelve);
  EXPECT_EQ(dod_decode(ten_eleven_twelve, 3), (std::vector<std::int64_t>{10, 11, 12}));
  EXPECT_EQ(dod_decode({0x01, 0x05, 0x00}, 1), std::vector<std::int64_t>{-3});
  EXPECT_EQ(dod_decode({0x00, 0x00}, 0), std::vector<std::int64_t>{});
}

TEST(DeltaOfDelta, EveryCodeWidthRoundTrips) {
  std::vector<std::int64_t> values = {0};
  std::int64_t prev = 0, delta = 0;
  for (std::int64_t dd : {0LL, 64LL, -63LL, 65LL, 256LL, -255LL, 2048LL, -2047LL, 2049LL, 1048576LL, -1048575LL,
                          1048577LL, -(1LL << 40), 1LL << 50}) {
    // The encoder stores second differences, so summing twice makes it see exactly the listed
    // numbers: 0, 64, -63 give the deltas 0, 64, 1 and the values 0, 64, 65. 64 and -63 are the
    // ends of the 7-bit range, and 65 needs the next wider code.
    delta += dd;
    prev += delta;
    values.push_back(prev);
  }
  values.push_back(INT64_MAX);
  values.push_back(INT64_MIN);  // differences that overflow wrap and still decode
  values.push_back(INT64_MAX);
  const Bytes bytes = encode_delta_of_delta(values);
  EXPECT_EQ(dod_decode(bytes, values.size()), values);

  // The fixed seed keeps the run repeatable. Lengths from 0 to 39 include the empty and the
  // single-value form, and the random shift spreads the magnitudes over many code widths.
  std::mt19937_64 rng(42);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::int64_t> random(rng() % 40);
    for (auto& v : random) v = static_cast<std::int64_t>(rng() >> (rng() % 64));
    EXPECT_EQ(dod_decode(encode_delta_of_delta(random), random.size()), random);
  }
}

TEST(DeltaOfDelta, RemainingStartsAfterTheLastBitByte) {
  Bytes buffer = encode_delta_of_delta({10, 11, 12});
  buffer.push_back(0xEE);
  auto d = DeltaOfDeltaDecoder::make(buffer);
  ASSERT_TRUE(d.has_value());
  // The format stores no byte length for its bits, so the decoder has to take all three values
  // before the rest can be located.
  ASSERT_TRUE(d->decode_n<std::uint32_t>(3).has_value());
  EXPECT_EQ(d->remaining().size(), 1u);
  EXPECT_EQ(d->remaining()[0], 0xEE);

  // A single value has no bit bytes at all, so the rest starts right after the zero bit count.
  Bytes only_head = encode_delta_of_delta({4});
  only_head.push_back(0xEE);
  auto h = DeltaOfDeltaDecoder::make(only_head);
  ASSERT_TRUE(h->decode_n<std::int64_t>(1).has_value());
  EXPECT_EQ(h->remaining().size(), 1u);
}

TEST(DeltaOfDelta, DecodeFailures) {
  EXPECT_EQ(DeltaOfDeltaDecoder::make(Bytes{}).error(), ColumnarError::serialize(SerializeErrorKind::UnexpectedEnd));
  EXPECT_EQ(DeltaOfDeltaDecoder::make(Bytes{0x02, 0x00}).error(),
            ColumnarError::serialize(SerializeErrorKind::BadOptionTag));
  EXPECT_EQ(DeltaOfDeltaDecoder::make(Bytes{0x01, 0x14}).error().display(),
            "`Invalid DeltaOfDelta input` during rle decoding");
  static const Bytes three = {0x01, 0x14, 0x02, 0xA0, 0x00};
  auto shortage = DeltaOfDeltaDecoder::make(three);
  // The ten stored bits hold two differences, which with the first value makes three, so the
  // fourth fails. This message has a space before the bracket, unlike the one for plain run-length
  // columns.
  EXPECT_EQ(shortage->decode_n<std::int64_t>(4).error().display(),
            "`The elements of decoder is less than n (4)` during rle decoding");
  // Only the first bit of a 7-bit code is present.
  static const Bytes cut = {0x01, 0x14, 0x02, 0x80};
  auto inside = DeltaOfDeltaDecoder::make(cut);
  const auto err = inside->decode_n<std::int64_t>(2).error();
  EXPECT_EQ(err.kind(), ColumnarError::Kind::RleDecodeError);
  // The first value is stored signed, so its range is checked only when a target type is asked
  // for.
  static const Bytes minus_one = encode_delta_of_delta({-1});
  auto negative = DeltaOfDeltaDecoder::make(minus_one);
  EXPECT_EQ(negative->decode_n<std::uint32_t>(1).error().display(),
            "`-1 cannot be safely converted from i128` during rle decoding");
  // A last-bits byte above 8 never makes the reader pass the end.
  static const Bytes wide_bits = {0x01, 0x14, 0xFF, 0xFF};
  auto wide = DeltaOfDeltaDecoder::make(wide_bits);
  EXPECT_FALSE(wide->decode_n<std::int64_t>(10).has_value());
}

}  // namespace
}  // namespace velkor::docengine
