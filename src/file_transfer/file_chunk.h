// One numbered slice of a file in transit, with its binary form (written by
// every sender, read from binary message content) and its JSON form (read
// only). Value type; the functions are pure.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/text/utf8_fault.h"
#include "platform/base/bytes.h"
#include "platform/json/json_error.h"

namespace velkor::file_transfer {

// The record enforces no relation between its fields: the receiving side
// judges index, count, size and data length.
struct FileChunk {
  std::string file_id;
  std::string file_name;
  std::uint64_t file_size = 0;
  std::uint32_t total_chunks = 0;
  std::uint32_t chunk_index = 0;
  Bytes chunk_data;
  std::string file_checksum;  // SHA-256 of the whole file, 64 lower-case hex digits

  // The JSON form: an object with the seven field names, or an array of the
  // seven values in field order; "chunk_data" is standard base64.
  static std::expected<FileChunk, platform::json::JsonError> deserialize(std::string_view text);

  friend bool operator==(const FileChunk&, const FileChunk&) = default;
};

// Bounds of the binary reader; every declared length is checked against
// them and against the remaining input before anything is allocated.
inline constexpr std::uint64_t kMaxChunkTextLength = 4096;
inline constexpr std::uint64_t kMaxChunkDataLength = 134217728;

struct FileChunkDecodeError {
  enum class Kind { UnexpectedEnd, TooLarge, InvalidUtf8 };
  Kind kind;
  // UnexpectedEnd: "u32", "u64" or "bytes". TooLarge: "file_id_len",
  // "file_name_len", "chunk_data_len" or "checksum_len". InvalidUtf8:
  // "file_id", "file_name" or "checksum".
  std::string_view subject;
  std::uint64_t declared = 0;  // TooLarge only
  std::uint64_t maximum = 0;   // TooLarge only
  Bytes rejected{};            // InvalidUtf8 only: the field's bytes
  platform::text::Utf8Fault fault{};           // InvalidUtf8 only

  // "unexpected end of data reading u32", "file_id_len 4097 exceeds maximum
  // 4096", "invalid checksum UTF-8: invalid utf-8 sequence of 1 bytes from index 0".
  std::string display() const;
};

// Binary form, little-endian: u32 length + file_id, u32 length + file_name,
// u64 file_size, u32 total_chunks, u32 chunk_index, u32 length + chunk_data,
// u32 length + file_checksum; 32 bytes plus the four lengths.
// REQUIRES: every length fits 32 bits (throws InternalFault otherwise).
Bytes write_binary_file_chunk(const FileChunk& chunk);
// The same form written after `prefix`, in one buffer.
Bytes write_binary_file_chunk(const FileChunk& chunk, Bytes prefix);

// Reads the binary form; bytes after the checksum are ignored.
std::expected<FileChunk, FileChunkDecodeError> read_binary_file_chunk(ByteView bytes);

}  // namespace velkor::file_transfer
