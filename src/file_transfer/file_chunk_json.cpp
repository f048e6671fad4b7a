/*
 * Reads a file chunk from JSON text. The text is parsed to a value first; the record reader then
 * matches it against kShape and hands over each field by its index, which read_field converts and
 * stores. The first error ends the read.
 */
#include "file_transfer/file_chunk.h"
#include "platform/codec/base64.h"
#include "platform/json/reader.h"
#include "platform/json/record_reader.h"

namespace velkor::file_transfer {

namespace json = platform::json;

namespace {

// The position of a name here is the index that read_field switches on, so the two must change
// together. The mask has one bit for each of the seven names, all set, so no field may be left
// out; the array form likewise needs seven elements.
constexpr json::RecordShape<7> kShape{.type_name = "struct FileChunk",
                                      .names = {"file_id", "file_name", "file_size", "total_chunks", "chunk_index",
                                                "chunk_data", "file_checksum"},
                                      .required_mask = 0b1111111,
                                      .min_elements = 7};

// The chunk bytes travel as canonical standard base64; a decoder fault
// becomes a JSON error carrying the decoder's message.
std::expected<Bytes, json::JsonError> read_base64_bytes(const json::Value& value) {
  // A value that is not a string fails here, before any decoding.
  auto text = json::read_string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  auto bytes = platform::codec::base64_decode(*text);
  if (!bytes) return std::unexpected(json::custom_error(bytes.error().message));
  return std::move(*bytes);
}

// Unlike the binary reader, this sets no length bounds of its own on text or chunk data.
std::expected<void, json::JsonError> read_field(FileChunk& chunk, std::size_t index, const json::Value& value) {
  switch (index) {
    case 0:
      return json::assign(chunk.file_id, json::read_string(value));
    case 1:
      return json::assign(chunk.file_name, json::read_string(value));
    case 2:
      return json::assign(chunk.file_size, json::read_u64(value));
    case 3:
      return json::assign(chunk.total_chunks, json::read_u32(value));
    case 4:
      return json::assign(chunk.chunk_index, json::read_u32(value));
    case 5:
      return json::assign(chunk.chunk_data, read_base64_bytes(value));
    // Index 6, file_checksum, the last name in kShape.
    default:
      return json::assign(chunk.file_checksum, json::read_string(value));
  }
}

}  // namespace

std::expected<FileChunk, json::JsonError> FileChunk::deserialize(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // Filled in place through the lambda's reference. When a field fails, the partly filled chunk is
  // dropped and only the error is returned.
  FileChunk chunk;
  auto read = json::read_record(*parsed, kShape, [&chunk](std::size_t index, const json::Value& value) {
    return read_field(chunk, index, value);
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return chunk;
}

}  // namespace velkor::file_transfer
