// The primitive byte forms of the columnar codec: varints, zigzag integers
// (up to 128 bits), doubles, byte strings and record headers. Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "docengine/columnar/columnar_error.h"
#include "platform/base/bytes.h"

namespace velkor::docengine {

__extension__ typedef __int128 i128;
__extension__ typedef unsigned __int128 u128;

template <typename T>
using ColumnarResult = std::expected<T, ColumnarError>;

// Readers advance `in` only on success.
ColumnarResult<std::uint8_t> read_u8(ByteView& in);
ColumnarResult<bool> read_bool(ByteView& in);
ColumnarResult<std::uint32_t> read_u32(ByteView& in);  // at most 5 bytes, the 5th <= 0x0F
ColumnarResult<std::uint64_t> read_u64(ByteView& in);  // at most 10 bytes, the 10th <= 0x01
ColumnarResult<std::int32_t> read_i32(ByteView& in);   // zigzag
ColumnarResult<std::int64_t> read_i64(ByteView& in);   // zigzag
ColumnarResult<i128> read_i128(ByteView& in);          // zigzag, at most 19 bytes, the 19th <= 0x03
ColumnarResult<double> read_f64(ByteView& in);         // little-endian
// A u64 length, then that many bytes (a view into `in`).
ColumnarResult<ByteView> read_byte_string(ByteView& in);
// A byte string that must be valid UTF-8.
ColumnarResult<std::string_view> read_text(ByteView& in);

void write_u8(Bytes& out, std::uint8_t v);
void write_bool(Bytes& out, bool v);
void write_u64(Bytes& out, std::uint64_t v);
void write_i64(Bytes& out, std::int64_t v);
void write_i128(Bytes& out, i128 v);
void write_f64(Bytes& out, double v);
void write_byte_string(Bytes& out, ByteView bytes);

// Cursor operations over a column buffer.
ColumnarResult<std::uint64_t> columnar_read_varint(ByteView& in);
// The next `n` bytes; UnexpectedEnd when fewer remain.
ColumnarResult<ByteView> columnar_read_bytes(ByteView& in, std::uint64_t n);
// Everything after the cursor (the cursor moves to the end).
ByteView columnar_remaining_bytes(ByteView& in);

std::uint64_t zigzag64(std::int64_t v);
std::int64_t unzigzag64(std::uint64_t v);

// Decimal text of a 128-bit value (error messages).
std::string i128_to_string(i128 v);
i128 saturating_add_i128(i128 a, i128 b);
i128 saturating_sub_i128(i128 a, i128 b);

}  // namespace velkor::docengine
