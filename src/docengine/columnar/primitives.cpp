/*
 * Reads and writes the single values that the column codecs are built from. Integers are varints
 * of seven bits per byte, lowest group first, and signed ones are zigzagged so that small negative
 * numbers stay short. The 32-bit and 64-bit varints go through the platform codec, while the
 * 128-bit form is handled here. Readers that combine several steps work on a copy of the cursor
 * and store it back at the end, so a failure halfway leaves the caller's position alone.
 */
#include "docengine/columnar/primitives.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "platform/codec/leb128.h"
#include "platform/text/utf8.h"

namespace velkor::docengine {
namespace {

namespace codec = platform::codec;

constexpr i128 kI128Max = static_cast<i128>(~u128{0} >> 1);
// Built from the maximum because 2^127, the minimum without its sign, does not fit in i128.
constexpr i128 kI128Min = -kI128Max - 1;

ColumnarError from_codec(const codec::CodecError& e) {
  // Codec errors other than a premature end all become BadVarint, so an overlong varint and one
  // beyond its type look alike to callers.
  return ColumnarError::serialize(e.kind == codec::CodecError::Kind::UnexpectedEnd ? SerializeErrorKind::UnexpectedEnd
                                                                                    : SerializeErrorKind::BadVarint);
}

ColumnarError unexpected_end() { return ColumnarError::serialize(SerializeErrorKind::UnexpectedEnd); }

}  // namespace

ColumnarResult<std::uint8_t> read_u8(ByteView& in) {
  if (in.empty()) return std::unexpected(unexpected_end());
  const std::uint8_t v = in[0];
  in = in.subspan(1);
  return v;
}

ColumnarResult<bool> read_bool(ByteView& in) {
  if (in.empty()) return std::unexpected(unexpected_end());
  if (in[0] > 1) return std::unexpected(ColumnarError::serialize(SerializeErrorKind::BadBool));
  const bool v = in[0] == 1;
  in = in.subspan(1);
  return v;
}

ColumnarResult<std::uint32_t> read_u32(ByteView& in) {
  auto v = codec::read_uleb128_u32(in);
  if (!v) return std::unexpected(from_codec(v.error()));
  return *v;
}

ColumnarResult<std::uint64_t> read_u64(ByteView& in) {
  auto v = codec::read_uleb128_u64(in);
  if (!v) return std::unexpected(from_codec(v.error()));
  return *v;
}

ColumnarResult<std::int32_t> read_i32(ByteView& in) {
  auto v = read_u32(in);
  if (!v) return std::unexpected(v.error());
  // Undoes zigzag: the low bit is the sign, so 0, 1, 2, 3 become 0, -1, 1, -2. For 3, 1 xor all
  // ones gives -2.
  return static_cast<std::int32_t>((*v >> 1) ^ (0u - (*v & 1u)));
}

ColumnarResult<std::int64_t> read_i64(ByteView& in) {
  auto v = read_u64(in);
  if (!v) return std::unexpected(v.error());
  return unzigzag64(*v);
}

ColumnarResult<i128> read_i128(ByteView& in) {
  // Nearly every value takes at most nine bytes (63 bits): those are read in
  // 64-bit arithmetic.
  std::uint64_t low = 0;
  // Nine groups of seven bits end at bit 62, so no shift here loses bits. If no final byte turns
  // up, the wide loop starts again from the first byte and also reports input that ends early.
  const std::size_t short_form = std::min<std::size_t>(in.size(), 9);
  for (std::size_t i = 0; i < short_form; ++i) {
    const std::uint8_t byte = in[i];
    low |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      in = in.subspan(i + 1);
      return static_cast<i128>(unzigzag64(low));
    }
  }
  u128 value = 0;
  for (std::size_t i = 0;; ++i) {
    if (i == in.size()) return std::unexpected(unexpected_end());
    const std::uint8_t byte = in[i];
    // Eighteen bytes supply 126 bits, leaving two for the 19th. Anything above 0x03 has either
    // excess bits or the continuation flag, so the loop cannot go past this byte.
    if (i == 18 && byte > 0x03) return std::unexpected(ColumnarError::serialize(SerializeErrorKind::BadVarint));
    value |= static_cast<u128>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      in = in.subspan(i + 1);
      // The negated low bit is a mask of all zeros or all ones, which flips the bits of negative
      // values.
      return static_cast<i128>(value >> 1) ^ -static_cast<i128>(value & 1);
    }
  }
}

ColumnarResult<double> read_f64(ByteView& in) {
  if (in.size() < 8) return std::unexpected(unexpected_end());
  std::uint64_t bits = 0;
  // Going from the last byte down leaves byte 0 lowest, whatever the byte order of the machine.
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | in[static_cast<std::size_t>(i)];
  in = in.subspan(8);
  return std::bit_cast<double>(bits);
}

ColumnarResult<ByteView> read_byte_string(ByteView& in) {
  ByteView cursor = in;
  auto len = read_u64(cursor);
  if (!len) return std::unexpected(len.error());
  auto bytes = columnar_read_bytes(cursor, *len);
  if (!bytes) return std::unexpected(bytes.error());
  in = cursor;
  return *bytes;
}

ColumnarResult<std::string_view> read_text(ByteView& in) {
  ByteView cursor = in;
  auto bytes = read_byte_string(cursor);
  if (!bytes) return std::unexpected(bytes.error());
  // The text is checked before the cursor is stored, so bad UTF-8 leaves the input where it was.
  if (!platform::text::is_valid_utf8(*bytes)) {
    return std::unexpected(ColumnarError::serialize(SerializeErrorKind::BadUtf8));
  }
  in = cursor;
  return as_text(*bytes);
}

void write_u8(Bytes& out, std::uint8_t v) { out.push_back(v); }
void write_bool(Bytes& out, bool v) { out.push_back(v ? 1 : 0); }
void write_u64(Bytes& out, std::uint64_t v) { codec::write_uleb128(out, v); }
void write_i64(Bytes& out, std::int64_t v) { codec::write_uleb128(out, zigzag64(v)); }

void write_i128(Bytes& out, i128 v) {
  // Nearly every value fits 64 bits, whose zigzag form is the same number.
  if (v >= std::numeric_limits<std::int64_t>::min() && v <= std::numeric_limits<std::int64_t>::max()) {
    write_i64(out, static_cast<std::int64_t>(v));
    return;
  }
  // The arithmetic shift gives all ones for a negative value and zero otherwise, so negatives end
  // up as odd numbers.
  u128 z = (static_cast<u128>(v) << 1) ^ static_cast<u128>(v >> 127);
  while (z >= 0x80) {
    // The cast keeps the low eight bits and the flag overwrites the eighth, which the next group
    // then carries.
    out.push_back(static_cast<std::uint8_t>(z | 0x80));
    z >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(z));
}

void write_f64(Bytes& out, double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void write_byte_string(Bytes& out, ByteView bytes) {
  write_u64(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

ColumnarResult<std::uint64_t> columnar_read_varint(ByteView& in) { return read_u64(in); }

ColumnarResult<ByteView> columnar_read_bytes(ByteView& in, std::uint64_t n) {
  // Compared in 64 bits before the narrowing casts below, so a huge declared length fails here
  // without any allocation.
  if (n > in.size()) return std::unexpected(unexpected_end());
  const ByteView out = in.first(static_cast<std::size_t>(n));
  in = in.subspan(static_cast<std::size_t>(n));
  return out;
}

ByteView columnar_remaining_bytes(ByteView& in) {
  const ByteView out = in;
  in = in.subspan(in.size());
  return out;
}

std::uint64_t zigzag64(std::int64_t v) { return codec::zigzag_encode(v); }
std::int64_t unzigzag64(std::uint64_t v) { return codec::zigzag_decode(v); }

std::string i128_to_string(i128 v) {
  // The digit loop would produce an empty string for zero.
  if (v == 0) return "0";
  const bool negative = v < 0;
  // Negating in unsigned arithmetic also works for the minimum, whose magnitude has no signed
  // form.
  u128 magnitude = negative ? u128{0} - static_cast<u128>(v) : static_cast<u128>(v);
  std::string digits;
  while (magnitude != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  }
  return negative ? "-" + digits : digits;
}

i128 saturating_add_i128(i128 a, i128 b) {
  i128 r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  // A sum overflows only when both operands have the same sign, so b alone tells the direction.
  return b > 0 ? kI128Max : kI128Min;
}

i128 saturating_sub_i128(i128 a, i128 b) {
  i128 r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  // Subtracting a negative number can only overflow upwards: the maximum minus -1 stays at the
  // maximum.
  return b < 0 ? kI128Max : kI128Min;
}

}  // namespace velkor::docengine
