/*
 * Writes a file chunk to its binary form and reads it back. Writer and reader go through the
 * fields in the same order, so a change to one needs the same change in the other. The reader
 * stops at the first field that is cut short, too long or not UTF-8 and returns an error naming
 * it; the writer has no error result and treats an oversized field as an internal fault.
 */
#include "file_transfer/file_chunk.h"

#include <fmt/format.h>

#include <limits>

#include "platform/base/internal_fault.h"
#include "platform/codec/byte_io.h"

namespace velkor::file_transfer {

namespace codec = platform::codec;

namespace {

// 4 * 4 + 8 + 2 * 4 = 32; used to size the output buffer.
constexpr std::uint64_t kFixedPart = 32;  // four u32 lengths, u64 size, two u32 counters

// The error keeps only a view of `reading`, so callers pass string literals, which outlive it. The
// same holds for `field` in too_large.
FileChunkDecodeError unexpected_end(std::string_view reading) {
  return FileChunkDecodeError{.kind = FileChunkDecodeError::Kind::UnexpectedEnd, .subject = reading};
}

FileChunkDecodeError too_large(std::string_view field, std::uint64_t declared, std::uint64_t maximum) {
  return FileChunkDecodeError{
      .kind = FileChunkDecodeError::Kind::TooLarge, .subject = field, .declared = declared, .maximum = maximum};
}

std::expected<std::uint32_t, FileChunkDecodeError> read_u32(codec::ByteReader& in) {
  auto v = in.u32_le();
  if (!v) return std::unexpected(unexpected_end("u32"));
  return *v;
}

// A length-prefixed field: the length is bounded before the bytes are
// borrowed, so a lying prefix costs nothing.
std::expected<ByteView, FileChunkDecodeError> read_sized(codec::ByteReader& in, std::string_view length_name,
                                                         std::uint64_t maximum) {
  auto length = read_u32(in);
  if (!length) return std::unexpected(std::move(length.error()));
  // A length equal to the maximum passes. One above it is reported as TooLarge even when the input
  // is also too short to hold it.
  if (*length > maximum) return std::unexpected(too_large(length_name, *length, maximum));
  auto bytes = in.bytes(*length);
  if (!bytes) return std::unexpected(unexpected_end("bytes"));
  return *bytes;
}

// Two names are needed because a bad length is reported under the name of the length and bad text
// under the name of the field.
std::expected<std::string, FileChunkDecodeError> read_text(codec::ByteReader& in, std::string_view length_name,
                                                           std::string_view field) {
  auto bytes = read_sized(in, length_name, kMaxChunkTextLength);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Checked on the borrowed bytes before a string is made. The error takes its own copy of them,
  // since the view is tied to the caller's input.
  if (auto fault = platform::text::find_utf8_fault(*bytes)) {
    return std::unexpected(FileChunkDecodeError{.kind = FileChunkDecodeError::Kind::InvalidUtf8,
                                                .subject = field,
                                                .rejected = Bytes(bytes->begin(), bytes->end()),
                                                .fault = *fault});
  }
  return std::string(as_text(*bytes));
}

// Without this check the cast would drop the high bits: a length of 4294967296 would be written as
// 0 and the reader would lose its place.
std::uint32_t length_u32(std::size_t length) {
  fault_unless(length <= std::numeric_limits<std::uint32_t>::max(), "file chunk field longer than a u32 length");
  return static_cast<std::uint32_t>(length);
}

}  // namespace

std::string FileChunkDecodeError::display() const {
  switch (kind) {
    case Kind::UnexpectedEnd:
      return fmt::format("unexpected end of data reading {}", subject);
    case Kind::TooLarge:
      return fmt::format("{} {} exceeds maximum {}", subject, declared, maximum);
    case Kind::InvalidUtf8:
      return fmt::format("invalid {} UTF-8: {}", subject, fault.description());
  }
  // Reached only when kind is outside the enumerators.
  return {};
}

Bytes write_binary_file_chunk(const FileChunk& chunk) { return write_binary_file_chunk(chunk, Bytes{}); }

Bytes write_binary_file_chunk(const FileChunk& chunk, Bytes prefix) {
  // Reserves the full size at once so that appending need not reallocate. A prefix of 5 bytes with
  // an id of 3, a name of 5, data of 10 and a checksum of 64 needs 5 + 32 + 82 = 119 bytes.
  prefix.reserve(prefix.size() + kFixedPart + chunk.file_id.size() + chunk.file_name.size() +
                 chunk.chunk_data.size() + chunk.file_checksum.size());
  codec::ByteWriter w(std::move(prefix));
  w.u32_le(length_u32(chunk.file_id.size())).text(chunk.file_id);
  w.u32_le(length_u32(chunk.file_name.size())).text(chunk.file_name);
  w.u64_le(chunk.file_size).u32_le(chunk.total_chunks).u32_le(chunk.chunk_index);
  w.u32_le(length_u32(chunk.chunk_data.size())).bytes(chunk.chunk_data);
  w.u32_le(length_u32(chunk.file_checksum.size())).text(chunk.file_checksum);
  return w.take();
}

// Judges form only: a chunk_index beyond total_chunks, or a file_size of 0, still decodes here. A
// failure returns the error alone, never a partly filled chunk.
std::expected<FileChunk, FileChunkDecodeError> read_binary_file_chunk(ByteView bytes) {
  codec::ByteReader in(bytes);
  FileChunk chunk;

  auto file_id = read_text(in, "file_id_len", "file_id");
  if (!file_id) return std::unexpected(std::move(file_id.error()));
  chunk.file_id = std::move(*file_id);

  auto file_name = read_text(in, "file_name_len", "file_name");
  if (!file_name) return std::unexpected(std::move(file_name.error()));
  chunk.file_name = std::move(*file_name);

  auto file_size = in.u64_le();
  if (!file_size) return std::unexpected(unexpected_end("u64"));
  chunk.file_size = *file_size;

  auto total_chunks = read_u32(in);
  if (!total_chunks) return std::unexpected(std::move(total_chunks.error()));
  chunk.total_chunks = *total_chunks;
  auto chunk_index = read_u32(in);
  if (!chunk_index) return std::unexpected(std::move(chunk_index.error()));
  chunk.chunk_index = *chunk_index;

  auto data = read_sized(in, "chunk_data_len", kMaxChunkDataLength);
  if (!data) return std::unexpected(std::move(data.error()));
  // read_sized lends a view of the input, so the bytes are copied for the chunk to own them.
  chunk.chunk_data.assign(data->begin(), data->end());

  auto checksum = read_text(in, "checksum_len", "checksum");
  if (!checksum) return std::unexpected(std::move(checksum.error()));
  chunk.file_checksum = std::move(*checksum);
  return chunk;
}

}  // namespace velkor::file_transfer
