/*
 * Stores a table as a field count, a column count and one byte string per column, and reads it
 * back. Each reader consumes its view from the front, so a read starts where the previous one
 * stopped, and the first error ends the decode. Decoded columns are views, not copies, so the
 * input bytes must outlive them.
 */
#include "docengine/columnar/table.h"

#include <algorithm>

#include "platform/log/log.h"

namespace velkor::docengine {
namespace {

constexpr std::string_view kColumnarLogTarget = "sorv_internal::encoding::columnar";

}  // namespace

Bytes encode_table(const std::vector<Bytes>& columns) {
  Bytes out;
  write_record_header(out, 1);
  write_u64(out, columns.size());
  for (const Bytes& c : columns) write_byte_string(out, c);
  return out;
}

ColumnarResult<std::vector<ByteView>> open_table(ByteView table, std::size_t columns) {
  auto fields = read_record_header(table, 1);
  if (!fields) return std::unexpected(fields.error());
  auto count = read_u64(table);
  if (!count) return std::unexpected(count.error());
  // With `columns` 3, a stored count of 5 passes and three are read, while a count of 2 fails
  // before any column is touched.
  if (*count < columns) return std::unexpected(ColumnarError::serialize(SerializeErrorKind::InvalidLength));
  std::vector<ByteView> out;
  // Sized by the caller's number rather than the stored count, so input cannot drive the
  // allocation.
  out.reserve(columns);
  for (std::size_t i = 0; i < columns; ++i) {
    auto column = read_byte_string(table);
    if (!column) return std::unexpected(column.error());
    out.push_back(*column);
  }
  return out;
}

ColumnarError table_column_error(const ColumnarError& error) {
  // The column bytes come from peers: the text goes to the log sink, never
  // straight to the host's standard error.
  platform::log::warn(kColumnarLogTarget, "Column Deserialize Error: " + error.display());
  return ColumnarError::serialize(SerializeErrorKind::InvalidLength);
}

void write_record_header(Bytes& out, std::uint64_t fields) { write_u64(out, fields); }

ColumnarResult<std::uint64_t> read_record_header(ByteView& in, std::uint64_t needed_fields) {
  auto fields = read_u64(in);
  if (!fields) return std::unexpected(fields.error());
  if (*fields < needed_fields) return std::unexpected(ColumnarError::serialize(SerializeErrorKind::InvalidLength));
  return *fields;
}

Bytes encode_byte_string_column(const std::vector<ByteView>& values) {
  Bytes out;
  write_u64(out, values.size());
  for (ByteView v : values) write_byte_string(out, v);
  return out;
}

ColumnarResult<std::vector<ByteView>> decode_byte_string_column(ByteView column) {
  auto count = read_u64(column);
  if (!count) return std::unexpected(count.error());
  std::vector<ByteView> out;
  // The cap limits only the reservation: a count of 1,000,000 reserves 65,536 entries and the
  // vector grows as strings arrive.
  out.reserve(std::min<std::uint64_t>(*count, kMaxReservedRecords));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto v = read_byte_string(column);
    if (!v) return std::unexpected(v.error());
    out.push_back(*v);
  }
  return out;
}

}  // namespace velkor::docengine
