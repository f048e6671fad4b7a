#include <array>

#include "file_transfer/file_chunk.h"
#include "platform/codec/base64.h"
#include "platform/json/reader.h"

namespace velkor::file_transfer {

namespace json = platform::json;

namespace {

constexpr std::string_view kTypeName = "struct FileChunk";
constexpr std::array<std::string_view, 7> kFields = {"file_id",     "file_name",  "file_size",    "total_chunks",
                                                     "chunk_index", "chunk_data", "file_checksum"};

template <typename T>
std::expected<void, json::JsonError> assign(T& field, std::expected<T, json::JsonError> read) {
  if (!read) return std::unexpected(std::move(read.error()));
  field = std::move(*read);
  return {};
}

// The chunk bytes travel as canonical standard base64; a decoder fault
// becomes a JSON error carrying the decoder's message.
std::expected<Bytes, json::JsonError> read_base64_bytes(const json::Value& value) {
  auto text = json::read_string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  auto bytes = platform::codec::base64_decode(*text);
  if (!bytes) return std::unexpected(json::custom_error(bytes.error().message));
  return std::move(*bytes);
}

std::expected<void, json::JsonError> read_field(FileChunk& chunk, std::size_t index, const json::Value& value) {
  switch (index) {
    case 0:
      return assign(chunk.file_id, json::read_string(value));
    case 1:
      return assign(chunk.file_name, json::read_string(value));
    case 2:
      return assign(chunk.file_size, json::read_u64(value));
    case 3:
      return assign(chunk.total_chunks, json::read_u32(value));
    case 4:
      return assign(chunk.chunk_index, json::read_u32(value));
    case 5:
      return assign(chunk.chunk_data, read_base64_bytes(value));
    default:
      return assign(chunk.file_checksum, json::read_string(value));
  }
}

}  // namespace

std::expected<FileChunk, json::JsonError> FileChunk::deserialize(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const json::Value& value = *parsed;
  FileChunk chunk;

  if (value.is_array()) {
    auto array = json::ArrayReader::open(value, kFields.size(), kFields.size(), kTypeName);
    if (!array) return std::unexpected(std::move(array.error()));
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (auto read = read_field(chunk, i, *array->get(i)); !read) return std::unexpected(std::move(read.error()));
    }
    return chunk;
  }

  auto object = json::ObjectReader::open(value, {kFields[0], kFields[1], kFields[2], kFields[3], kFields[4],
                                                 kFields[5], kFields[6]},
                                         kTypeName);
  if (!object) return std::unexpected(std::move(object.error()));
  // Values are judged before absences, as a reader that checks the members
  // while scanning and the missing ones after the closing brace would.
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    const json::Value* member = object->get(kFields[i]);
    if (member == nullptr) continue;
    if (auto read = read_field(chunk, i, *member); !read) return std::unexpected(std::move(read.error()));
  }
  for (std::string_view name : kFields) {
    if (auto member = object->required(name); !member) return std::unexpected(std::move(member.error()));
  }
  return chunk;
}

}  // namespace velkor::file_transfer
