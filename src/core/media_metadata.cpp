/*
 * Writes a media description as JSON and reads it back, with both directions driven by one table
 * of names. A field's index in that table is what the record reader passes to read_field and what
 * serialize uses to pick the name, so the table, the switch, the writer and the pointer list must
 * keep the same order. Reading fills a local value that is returned only when the whole record was
 * accepted.
 */
#include "core/media_metadata.h"

#include "core/json_fields.h"
#include "platform/json/writer.h"

namespace velkor::core {

namespace json = platform::json;

namespace {

// Bits 0 to 2 of the mask mark the type, name and size as required; the last number is the
// shortest array accepted.
constexpr RecordShape<16> kMediaMetadataShape{"struct MediaMetadata",
                                 {"mime_type", "file_name", "file_size", "duration_ms", "width", "height",
                                  "thumbnail_base64", "media_id", "download_url", "thumbnail_url", "encryption_key",
                                  "iv", "ciphertext_hash", "sticker_provider", "sticker_remote_id", "sticker_kind"},
                                 0b111,
                                 3};

// Fields 7 to 16 (indices 6 to 15): the optional texts.
constexpr std::size_t kFirstOptionalText = 6;
// Entry i pairs with name 6 + i. A swap here would put one text under another's name without a
// type error, since all ten members have the same type.
constexpr std::array<std::optional<std::string> MediaMetadata::*, 10> kOptionalTexts = {
    &MediaMetadata::thumbnail_base64, &MediaMetadata::media_id,         &MediaMetadata::download_url,
    &MediaMetadata::thumbnail_url,    &MediaMetadata::encryption_key,   &MediaMetadata::iv,
    &MediaMetadata::ciphertext_hash,  &MediaMetadata::sticker_provider, &MediaMetadata::sticker_remote_id,
    &MediaMetadata::sticker_kind};

std::expected<void, json::JsonError> read_field(MediaMetadata& m, std::size_t index, const json::Value& v) {
  switch (index) {
    case 0:
      return assign(m.mime_type, json::read_string(v));
    case 1:
      return assign(m.file_name, json::read_string(v));
    case 2:
      return assign(m.file_size, json::read_u64(v));
    case 3:
      return assign(m.duration_ms, read_optional(v, json::read_u64));
    case 4:
      return assign(m.width, read_optional(v, json::read_u32));
    case 5:
      return assign(m.height, read_optional(v, json::read_u32));
    default:
      // Index 8 selects entry 2, download_url; an index above 15 would run past the list.
      return assign(m.*kOptionalTexts[index - kFirstOptionalText], read_optional(v, json::read_string));
  }
}

}  // namespace

MediaMetadata MediaMetadata::without_key_material() const {
  MediaMetadata copy = *this;
  copy.encryption_key.reset();
  copy.iv.reset();
  return copy;
}

void MediaMetadata::serialize(json::Writer& out) const {
  const auto& names = kMediaMetadataShape.names;
  out.begin_object();
  out.key(names[0]).string(mime_type);
  out.key(names[1]).string(file_name);
  out.key(names[2]).u64(file_size);
  // Presence decides, not the value: a width of 0 or an empty optional text is still written.
  if (duration_ms) out.key(names[3]).u64(*duration_ms);
  if (width) out.key(names[4]).u64(*width);
  if (height) out.key(names[5]).u64(*height);
  for (std::size_t i = 0; i < kOptionalTexts.size(); ++i) {
    if (const auto& text = this->*kOptionalTexts[i]) out.key(names[kFirstOptionalText + i]).string(*text);
  }
  out.end_object();
}

std::expected<MediaMetadata, json::JsonError> MediaMetadata::deserialize(const json::Value& value) {
  MediaMetadata m;
  auto read = read_record(value, kMediaMetadataShape, [&m](std::size_t i, const json::Value& v) { return read_field(m, i, v); });
  if (!read) return std::unexpected(std::move(read.error()));
  return m;
}

std::string MediaMetadata::to_json_text() const {
  json::Writer out;
  serialize(out);
  return out.take();
}

std::expected<MediaMetadata, json::JsonError> MediaMetadata::from_json_text(std::string_view text) {
  return record_from_text<MediaMetadata>(text);
}

}  // namespace velkor::core
