// Tables stored column by column, row-wise record vectors, and the record
// headers of the codec's framing. Pure functions.
#pragma once

#include <cstdint>
#include <vector>

#include "docengine/columnar/primitives.h"

namespace velkor::docengine {

// The wrapper record (field count 1) around the column sequence: the column
// count, then each column as a byte string.
Bytes encode_table(const std::vector<Bytes>& columns);
// The first `columns` column byte strings of a stored table. Fails with the
// invalid-length kind when the field count is 0 or the column count is
// below `columns`; further columns are left unread.
ColumnarResult<std::vector<ByteView>> open_table(ByteView table, std::size_t columns);

// Reports a column that failed to decode inside a table: writes "Column
// Deserialize Error: {error}" to standard error and returns the
// invalid-length kind that fails the table.
ColumnarError table_column_error(const ColumnarError& error);

// Record framing: the field count, checked against what the reader needs.
void write_record_header(Bytes& out, std::uint64_t fields);
ColumnarResult<std::uint64_t> read_record_header(ByteView& in, std::uint64_t needed_fields);

// A plain column (no strategy) of byte strings: count, then each string.
Bytes encode_byte_string_column(const std::vector<ByteView>& values);
// Reserves room for at most kMaxReservedRecords strings before they arrive.
ColumnarResult<std::vector<ByteView>> decode_byte_string_column(ByteView column);

// Pre-allocation caps for counts read from input.
inline constexpr std::size_t kMaxReservedRecords = 65536;

}  // namespace velkor::docengine
