/*
 * Writes a message as one JSON object in two passes. The media metadata is first rendered by a
 * writer of its own, and the finished text is then inserted raw into the message object. A failure
 * in the first pass therefore cannot leave a half-written key in the second. Key order comes
 * purely from the order of the calls, so a new key has to be placed by hand at its sorted
 * position.
 */
#include "ffi/api/received_message_json.h"

#include <exception>
#include <optional>

#include "ffi/api/log_target.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"

namespace velkor::ffi {

namespace {

namespace json = platform::json;

// An absent value leaves its key out instead of writing null. A present but empty string is still
// written.
void optional_text(json::Writer& out, std::string_view key, const std::optional<std::string>& value) {
  if (value) out.key(key).string(*value);
}

// Zero counts as a value here and is written; only an empty optional drops the key.
void optional_number(json::Writer& out, std::string_view key, std::optional<std::uint64_t> value) {
  if (value) out.key(key).u64(*value);
}

// Keys in ascending byte order.
std::string media_metadata_object(const core::MediaMetadata& media) {
  json::Writer out;
  out.begin_object();
  optional_text(out, "ciphertext_hash", media.ciphertext_hash);
  optional_text(out, "download_url", media.download_url);
  optional_number(out, "duration_ms", media.duration_ms);
  optional_text(out, "encryption_key", media.encryption_key);
  // File name, size and MIME type are the keys written for every media object, whatever their
  // values.
  out.key("file_name").string(media.file_name);
  out.key("file_size").u64(media.file_size);
  optional_number(out, "height", media.height);
  optional_text(out, "iv", media.iv);
  optional_text(out, "media_id", media.media_id);
  out.key("mime_type").string(media.mime_type);
  optional_text(out, "sticker_kind", media.sticker_kind);
  optional_text(out, "sticker_provider", media.sticker_provider);
  optional_text(out, "sticker_remote_id", media.sticker_remote_id);
  optional_text(out, "thumbnail_base64", media.thumbnail_base64);
  optional_text(out, "thumbnail_url", media.thumbnail_url);
  optional_number(out, "width", media.width);
  out.end_object();
  return out.take();
}

std::optional<std::string> media_metadata_or_warn(const core::Message& message, const std::string& message_id) {
  // Having no metadata is the normal case and logs nothing, although the caller sees the same
  // nullopt as after a failure.
  if (!message.media_metadata) return std::nullopt;
  try {
    return media_metadata_object(*message.media_metadata);
  } catch (const std::exception& error) {
    // The warning carries the message id and the exception text, so the omission can be traced to
    // one message.
    platform::log::warn(kBindLogTarget, "Failed to serialize media metadata, omitting from message JSON",
                        {platform::log::field("message_id", message_id), platform::log::field("error", error.what())});
    return std::nullopt;
  }
}

}  // namespace

std::string received_message_json(const core::Message& message) {
  // Rendered once and used twice, for the warning and for the "id" key.
  const std::string message_id = message.id.to_string();
  const std::optional<std::string> media = media_metadata_or_warn(message, message_id);
  json::Writer out;
  out.begin_object();
  out.key("app_id").string(message.app_id);
  out.key("content").string(message.content);
  out.key("content_type").string(core::content_type_name(message.content_type));
  if (const auto& forwarded = message.forwarded_from) {
    // The nested object keeps the byte order too: forward_count, original_message_id,
    // original_sender, original_timestamp.
    out.key("forwarded_from").begin_object();
    out.key("forward_count").u64(forwarded->forward_count);
    out.key("original_message_id").string(forwarded->original_message_id.to_string());
    out.key("original_sender").string(forwarded->original_sender);
    // Timestamps are written signed, so a time before the epoch keeps its minus sign; counts and
    // clocks are written unsigned.
    out.key("original_timestamp").i64(forwarded->original_timestamp);
    out.end_object();
  }
  out.key("hop_count").u64(message.hop_count);
  out.key("id").string(message_id);
  out.key("lamport_clock").u64(message.lamport_clock);
  // The text is already a complete JSON object; writing it with string() would turn it into a
  // quoted string.
  if (media) out.key("media_metadata").raw(*media);
  out.key("priority").string(core::priority_variant_name(message.priority));
  out.key("recipient").string(message.recipient);
  out.key("sender").string(message.sender);
  out.key("timestamp").i64(message.timestamp);
  out.key("ttl").u64(message.ttl);
  out.end_object();
  return out.take();
}

}  // namespace velkor::ffi
