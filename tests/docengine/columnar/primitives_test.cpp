/*
 * Pins the byte encodings of the columnar primitives, the texts of their errors and the framing of
 * tables, record headers and plain string columns. Values are written into a growing buffer and
 * read back through a view that each successful read shortens, so reads have to follow the order
 * of the writes. Malformed inputs are checked for the error they yield and, for the primitives,
 * for leaving that view where it was. The exact bytes are part of the expectations, so a change of
 * format fails here even if writer and reader still agree.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "docengine/columnar/columnar_error.h"
#include "docengine/columnar/primitives.h"
#include "docengine/columnar/table.h"
#include "docengine/columnar/rle.h"
#include "platform/log/log.h"

namespace velkor::docengine {
namespace {

TEST(ColumnarPrimitives, IntegersAndFloats) {
  Bytes out;
  write_i64(out, -1);
  write_i128(out, -(static_cast<i128>(1) << 100));
  write_f64(out, 1.5);
  write_byte_string(out, as_bytes("hi"));
  write_bool(out, true);
  ByteView in = out;
  EXPECT_EQ(read_i64(in).value(), -1);
  EXPECT_EQ(i128_to_string(read_i128(in).value()), "-1267650600228229401496703205376");
  EXPECT_EQ(read_f64(in).value(), 1.5);
  EXPECT_EQ(read_text(in).value(), "hi");
  EXPECT_TRUE(read_bool(in).value());
  EXPECT_TRUE(in.empty());
  // f64 is little-endian.
  Bytes one;
  write_f64(one, 1.0);
  EXPECT_EQ(one, (Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
}

TEST(ColumnarPrimitives, I128Limits) {
  // The last two values are the largest and smallest i128. The smallest is built as minus the
  // largest, less one, because its magnitude has no positive i128. Zigzag then fills all 128 bits:
  // 18 bytes carry 126 of them and a nineteenth the last two, hence the bound of 19.
  for (i128 v : {static_cast<i128>(0), -static_cast<i128>(1), static_cast<i128>(~static_cast<u128>(0) >> 1),
                 -static_cast<i128>(~static_cast<u128>(0) >> 1) - 1}) {
    Bytes out;
    write_i128(out, v);
    EXPECT_LE(out.size(), 19u);
    ByteView in = out;
    EXPECT_TRUE(read_i128(in).value() == v);
  }
  // Around the widths read in 64-bit arithmetic (up to nine bytes) and beyond.
  for (i128 v : {static_cast<i128>(1) << 55, -(static_cast<i128>(1) << 55) - 1, static_cast<i128>(1) << 62,
                 -(static_cast<i128>(1) << 62) - 1, static_cast<i128>(INT64_MAX), static_cast<i128>(INT64_MIN),
                 static_cast<i128>(1) << 63, static_cast<i128>(1) << 69}) {
    Bytes out;
    write_i128(out, v);
    // The extra byte shows that the reader stops at the end of its own varint: exactly one byte
    // has to remain. 1 << 55 becomes 2^56 after zigzag and takes nine bytes, while 1 << 62 becomes
    // 2^63 and takes ten.
    out.push_back(0x2A);
    ByteView in = out;
    EXPECT_TRUE(read_i128(in).value() == v) << i128_to_string(v);
    EXPECT_EQ(in.size(), 1u) << i128_to_string(v);
  }
  // Eighteen bytes supply bits 0 to 125, so the nineteenth may only add bits 126 and 127. 0x04
  // would set bit 128, which is an overflow and not a missing byte.
  Bytes nineteen(18, 0xFF);
  nineteen.push_back(0x04);
  ByteView in = nineteen;
  EXPECT_EQ(read_i128(in).error(), ColumnarError::serialize(SerializeErrorKind::BadVarint));
  // Every byte has its continuation bit set, so the varint never ends. The failure has to leave
  // the view at its full length.
  for (std::size_t len : {1u, 9u, 12u}) {
    const Bytes cut(len, 0x80);
    ByteView cursor = cut;
    EXPECT_EQ(read_i128(cursor).error(), ColumnarError::serialize(SerializeErrorKind::UnexpectedEnd)) << len;
    EXPECT_EQ(cursor.size(), len);
  }
}

TEST(ColumnarPrimitives, ReadFailures) {
  // The first case would set bit 32 (28 bits, then 0x10) and the second bit 64 (63 bits, then
  // 0x02), each one bit past its type. In the text cases the length prefix itself is readable, so
  // a failure has to give that byte back too.
  const struct {
    Bytes bytes;
    SerializeErrorKind kind;
    int which;  // 0 u32, 1 u64, 2 bool, 3 text, 4 f64
  } cases[] = {
      {{0x80, 0x80, 0x80, 0x80, 0x10}, SerializeErrorKind::BadVarint, 0},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, SerializeErrorKind::BadVarint, 1},
      {{0x80}, SerializeErrorKind::UnexpectedEnd, 1},
      {{0x02}, SerializeErrorKind::BadBool, 2},
      {{0x01, 0xFF}, SerializeErrorKind::BadUtf8, 3},
      {{0x05, 'a'}, SerializeErrorKind::UnexpectedEnd, 3},
      {{1, 2, 3}, SerializeErrorKind::UnexpectedEnd, 4},
  };
  for (const auto& c : cases) {
    ByteView in = c.bytes;
    std::optional<ColumnarError> e;
    switch (c.which) {
      case 0: e = read_u32(in).error(); break;
      case 1: e = read_u64(in).error(); break;
      case 2: e = read_bool(in).error(); break;
      case 3: e = read_text(in).error(); break;
      default: e = read_f64(in).error(); break;
    }
    EXPECT_EQ(e->serialize_kind(), c.kind);
    EXPECT_EQ(in.size(), c.bytes.size()) << "a failed read leaves the cursor";
  }
}

TEST(ColumnarPrimitives, CursorOperations) {
  const Bytes buffer = {0x81, 0x01, 0xAA, 0xBB, 0xCC};
  ByteView cursor = buffer;
  // 0x81 0x01 is 1 + (1 << 7) = 129. Three bytes are left, so asking for four fails without taking
  // any, and the next read still finds 0xAA. Taking the remainder then empties the cursor.
  EXPECT_EQ(columnar_read_varint(cursor).value(), 129u);
  EXPECT_EQ(columnar_read_bytes(cursor, 4).error(), ColumnarError::serialize(SerializeErrorKind::UnexpectedEnd));
  EXPECT_EQ(columnar_read_bytes(cursor, 1).value()[0], 0xAA);
  EXPECT_EQ(columnar_remaining_bytes(cursor).size(), 2u);
  EXPECT_TRUE(cursor.empty());
}

TEST(ColumnarError, DisplayTextsAndConversion) {
  // The conversion splits the kinds: columnar decode, both rle kinds and overflow become decode
  // errors, while the others, columnar encode among them, become unknown errors that wrap the same
  // text.
  const struct {
    ColumnarError error;
    const char* text;
    const char* converted;
  } cases[] = {
      {ColumnarError::serialize(SerializeErrorKind::UnexpectedEnd),
       "compact serializer: Hit the end of buffer, expected more data",
       "Unknown Error (compact serializer: Hit the end of buffer, expected more data)"},
      {ColumnarError::columnar_encode("x"), "`x` during columnar encoding", "Unknown Error (`x` during columnar encoding)"},
      {ColumnarError::columnar_decode("x"), "`x` during columnar decoding",
       "Decode error: (Failed to decode Columnar: `x` during columnar decoding)"},
      {ColumnarError::rle_encode("delta overflow 64 bits"), "`delta overflow 64 bits` during rle encoding",
       "Decode error: (Failed to decode Columnar: `delta overflow 64 bits` during rle encoding)"},
      {ColumnarError::rle_decode("Invalid count"), "`Invalid count` during rle decoding",
       "Decode error: (Failed to decode Columnar: `Invalid count` during rle decoding)"},
      {ColumnarError::invalid_strategy(7), "invalid strategy code `7`", "Unknown Error (invalid strategy code `7`)"},
      {ColumnarError::io("closed"), "io error: closed", "Unknown Error (io error: closed)"},
      {ColumnarError::overflow(), "overflow error", "Decode error: (Failed to decode Columnar: overflow error)"},
      {ColumnarError::unknown(), "unknown data store error", "Unknown Error (unknown data store error)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.text);
    EXPECT_EQ(from_columnar_error(c.error).display(), c.converted);
  }
}

TEST(ColumnarTable, FramingAndColumnCounts) {
  const Bytes table = encode_table({Bytes{0x06, 0x07}, Bytes{}});
  // After the leading 0x01 comes the column count 2, then each column as its length and its bytes.
  // An empty column is still present, as a length of 0.
  EXPECT_EQ(table, (Bytes{0x01, 0x02, 0x02, 0x06, 0x07, 0x00}));
  auto columns = open_table(table, 2);
  ASSERT_TRUE(columns.has_value());
  EXPECT_EQ((*columns)[0].size(), 2u);
  EXPECT_TRUE((*columns)[1].empty());
  // Asking for fewer columns than the table holds is accepted and returns just those. Asking for
  // more is an error.
  EXPECT_EQ(open_table(table, 1)->size(), 1u);
  EXPECT_EQ(open_table(table, 3).error(), ColumnarError::serialize(SerializeErrorKind::InvalidLength));
  EXPECT_EQ(open_table(Bytes{0x00, 0x01, 0x00}, 1).error(), ColumnarError::serialize(SerializeErrorKind::InvalidLength));
  // A column longer than the bytes left.
  EXPECT_EQ(open_table(Bytes{0x01, 0x01, 0x05, 0x06}, 1).error(),
            ColumnarError::serialize(SerializeErrorKind::UnexpectedEnd));
  // A malformed column is logged through the sink; nothing reaches the host's standard error.
  platform::log::ScopedCapture logs;
  ::testing::internal::CaptureStderr();
  // The caller gets just InvalidLength; the original cause survives in the log record alone.
  EXPECT_EQ(table_column_error(ColumnarError::rle_decode("Invalid count")),
            ColumnarError::serialize(SerializeErrorKind::InvalidLength));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(logs.sink().records().size(), 1u);
  EXPECT_EQ(logs.sink().records()[0].level, platform::log::Level::Warn);
  EXPECT_EQ(logs.sink().records()[0].message, "Column Deserialize Error: `Invalid count` during rle decoding");
}

TEST(ColumnarTable, RecordsAndPlainColumns) {
  Bytes out;
  write_record_header(out, 4);
  ByteView in = out;
  EXPECT_EQ(read_record_header(in, 4).value(), 4u);
  ByteView again = out;
  // The reader is told which count to expect, and a different count in the header is an error, not
  // a value to return.
  EXPECT_EQ(read_record_header(again, 5).error(), ColumnarError::serialize(SerializeErrorKind::InvalidLength));

  const Bytes column = encode_byte_string_column({as_bytes("ab"), as_bytes("")});
  EXPECT_EQ(column, (Bytes{0x02, 0x02, 'a', 'b', 0x00}));
  EXPECT_EQ(decode_byte_string_column(column)->size(), 2u);
  // A forged count reserves little and fails when the strings run out.
  Bytes forged;
  // The column consists of this count alone, with no string behind it.
  write_u64(forged, 1ULL << 60);
  EXPECT_EQ(decode_byte_string_column(forged).error(), ColumnarError::serialize(SerializeErrorKind::UnexpectedEnd));
}

}  // namespace
}  // namespace velkor::docengine
