/*
 * Converts between byte strings and JSON integer arrays, so that the bytes 1 and 255 become
 * [1,255]. Both readers check for an array, size their buffer from it and let one shared loop fill
 * it, differing only in the type that holds the result.
 */
#include "mls/manager/json_bytes.h"

#include "platform/json/reader.h"

namespace velkor::mls {

namespace json = platform::json;

namespace {

// Reads every element into `out`, which has one slot per element.
std::expected<void, json::JsonError> read_into(const json::Array& items, std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto byte = json::read_u8(items[i]);
    // Stops at the first bad element, as 256 in [1,256], with the earlier slots already filled;
    // both callers then discard the buffer.
    if (!byte) return std::unexpected(std::move(byte.error()));
    out[i] = *byte;
  }
  return {};
}

}  // namespace

void write_byte_array(json::Writer& out, ByteView bytes) {
  out.begin_array();
  for (std::uint8_t b : bytes) out.u64(b);
  out.end_array();
}

std::expected<Bytes, json::JsonError> read_byte_array(const json::Value& value) {
  if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
  Bytes out(value.as_array().size());
  if (auto read = read_into(value.as_array(), out); !read) return std::unexpected(std::move(read.error()));
  return out;
}

std::expected<platform::crypto::SecretBytes, json::JsonError> read_secret_byte_array(const json::Value& value) {
  if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
  // Full size from the start, so key bytes are written straight into the wiping storage and no
  // ordinary buffer holds a copy.
  platform::crypto::SecretBytes out(value.as_array().size());
  if (auto read = read_into(value.as_array(), out.mutable_view()); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return out;
}

}  // namespace velkor::mls
