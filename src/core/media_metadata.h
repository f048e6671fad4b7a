// MediaMetadata: the description of the one medium a message may carry, and
// its JSON form (object or positional array). Value type; the functions are
// pure and thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json_error.h"

namespace velkor::platform::json {
class Value;
class Writer;
}  // namespace velkor::platform::json

namespace velkor::core {

struct MediaMetadata {
  std::string mime_type;
  std::string file_name;
  std::uint64_t file_size = 0;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> thumbnail_base64;
  std::optional<std::string> media_id;
  std::optional<std::string> download_url;
  std::optional<std::string> thumbnail_url;
  std::optional<std::string> encryption_key;  // key material
  std::optional<std::string> iv;              // key material
  std::optional<std::string> ciphertext_hash;
  std::optional<std::string> sticker_provider;
  std::optional<std::string> sticker_remote_id;
  std::optional<std::string> sticker_kind;

  bool has_key_material() const { return encryption_key.has_value() || iv.has_value(); }

  // A copy with `encryption_key` and `iv` absent; everything else kept.
  MediaMetadata without_key_material() const;

  // Appends the compact object: the three required members, then each
  // present optional member in field order (never null).
  void serialize(platform::json::Writer& out) const;

  // Reads the object form or the positional array form (3 to 16 elements).
  static std::expected<MediaMetadata, platform::json::JsonError> deserialize(const platform::json::Value& value);

  // The standalone form: one record and only white space around it.
  std::string to_json_text() const;
  static std::expected<MediaMetadata, platform::json::JsonError> from_json_text(std::string_view text);

  friend bool operator==(const MediaMetadata&, const MediaMetadata&) = default;
};

}  // namespace velkor::core
