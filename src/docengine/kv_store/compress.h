// Block payload compression of sorted tables: stored as is, or as one LZ4 frame.
// Stateless functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "docengine/common/bytes_slice.h"
#include "docengine/common/sorv_error.h"
#include "platform/base/bytes.h"

namespace velkor::docengine {

enum class CompressionType : std::uint8_t { None = 0, LZ4 = 1 };

// The wire byte as a compression type; none for 2 and above.
std::optional<CompressionType> compression_type_from_byte(std::uint8_t value);
// "None" or "LZ4".
const char* compression_type_name(CompressionType type);

// Appends `payload` to `out`, unchanged or as one LZ4 frame (format version 1,
// independent blocks, no checksums, no content size, no dictionary id, the
// frame block size picked by the payload size).
void compress_block(Bytes& out, ByteView payload, CompressionType type);

// The reverse of compress_block, in a buffer of exactly the payload's size
// (at most 4 GiB, what a slice addresses). A frame that is malformed,
// incomplete, followed by other bytes, or that would expand past
// `max_output` bytes fails with a decode error. A frame is measured before
// its buffer is made, so refusing one holds no more than a small scratch.
std::expected<BytesSlice, SorvError> decompress_block(ByteView stored, CompressionType type, std::size_t max_output);

// The most a conforming LZ4 frame of `stored_len` bytes can expand to
// (a match byte never yields more than 255 output bytes).
std::size_t lz4_expansion_bound(std::size_t stored_len);

}  // namespace velkor::docengine
