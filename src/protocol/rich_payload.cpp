/*
 * Writes the rich message body and a send's extras as JSON, reads them back, and unpacks a
 * decrypted body into a received message. Both record types go through one shared writer and one
 * shared reader for the three extras, so their JSON forms can't drift apart. On receipt,
 * apply_decrypted_content calls surface_rich_payload, which checks the prefix and passes the rest
 * to from_json_text. Parse errors travel up as values and end in surface_rich_payload, where they
 * are logged and the body falls back to plain text.
 */
#include "protocol/rich_payload.h"

#include <fmt/format.h>

#include "core/json_fields.h"
#include "core/message.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"

namespace velkor::protocol {

namespace json = platform::json;
using core::assign;
using core::read_optional;
using core::read_record;
using core::RecordShape;

namespace {

constexpr RecordShape<3> kExtrasShape{
    "struct RichSendExtras", {"reply_context", "media_metadata", "forward_info"}, 0, 0};

// Mask bit 0 makes `text` the one required member. The order of the names fixes the indexes that
// from_json_text switches on, so the two must change together.
constexpr RecordShape<5> kPayloadShape{
    "struct RichPayloadV1", {"text", "reply_context", "media_metadata", "forward_info", "content_type"}, 0b1, 1};

// Content type names follow the message form: an unknown name reads as File.
std::expected<core::ContentType, json::JsonError> read_content_type(const json::Value& v) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a content type string"));
  return core::content_type_from_name(v.as_string());
}

// The three extras share their member indexes 1 to 3 of the payload form.
template <typename Record>
std::expected<void, json::JsonError> read_extra(Record& r, std::size_t extra, const json::Value& v) {
  // Indexes follow kExtrasShape. The payload reader subtracts one from its own index first, so its
  // member 3, forward_info, arrives here as 2 and takes the default branch.
  switch (extra) {
    case 0:
      return assign(r.reply_context, read_optional(v, core::ReplyContext::deserialize));
    case 1:
      return assign(r.media_metadata, read_optional(v, core::MediaMetadata::deserialize));
    default:
      return assign(r.forward_info, read_optional(v, core::ForwardInfo::deserialize));
  }
}

template <typename Record>
void write_extras(json::Writer& out, const Record& r) {
  // An absent extra is left out together with its key, unlike the payload's content_type, which is
  // written as null.
  if (r.reply_context) {
    out.key("reply_context");
    r.reply_context->serialize(out);
  }
  if (r.media_metadata) {
    out.key("media_metadata");
    r.media_metadata->serialize(out);
  }
  if (r.forward_info) {
    out.key("forward_info");
    r.forward_info->serialize(out);
  }
}

}  // namespace

void RichSendExtras::serialize(json::Writer& out) const {
  out.begin_object();
  write_extras(out, *this);
  out.end_object();
}

std::string RichSendExtras::to_json() const {
  json::Writer out;
  serialize(out);
  return out.take();
}

std::expected<void, ProtocolError> check_rich_extras_size(const RichSendExtras& extras) {
  if (!extras.any_present()) return {};
  // The bound is on serialized bytes, so the extras are written out once just to be measured;
  // 32768 bytes still pass, 32769 do not.
  const std::size_t size = extras.to_json().size();
  if (size > kMaxRichExtrasBytes) {
    return std::unexpected(ProtocolError::invalid_argument(
        fmt::format("Rich extras too large: {} bytes serialized (max {})", size, kMaxRichExtrasBytes)));
  }
  return {};
}

std::expected<std::optional<RichSendExtras>, json::JsonError> RichSendExtras::deserialize(const json::Value& value) {
  // This is a success holding an empty optional, which callers must tell apart from the error
  // case.
  if (value.is_null()) return std::nullopt;
  RichSendExtras extras;
  auto read = read_record(value, kExtrasShape,
                          [&extras](std::size_t i, const json::Value& v) { return read_extra(extras, i, v); });
  if (!read) return std::unexpected(std::move(read.error()));
  return extras;
}

void RichPayloadV1::serialize(json::Writer& out) const {
  out.begin_object();
  out.key("text").string(text);
  write_extras(out, *this);
  out.key("content_type");
  if (content_type) {
    out.string(core::content_type_name(*content_type));
  } else {
    out.null();
  }
  out.end_object();
}

std::string RichPayloadV1::to_content() const {
  json::Writer out;
  serialize(out);
  std::string content(kRichPayloadPrefix);
  content += out.text();
  return content;
}

std::expected<RichPayloadV1, json::JsonError> RichPayloadV1::from_json_text(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  RichPayloadV1 payload;
  auto read = read_record(*value, kPayloadShape, [&payload](std::size_t i, const json::Value& v) {
    switch (i) {
      case 0:
        return assign(payload.text, json::read_string(v));
      case 4:
        return assign(payload.content_type, read_optional(v, read_content_type));
      default:
        return read_extra(payload, i - 1, v);
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return payload;
}

std::optional<RichPayloadV1> surface_rich_payload(std::string_view content, std::string_view sender) {
  if (!content.starts_with(kRichPayloadPrefix)) return std::nullopt;
  auto payload = RichPayloadV1::from_json_text(content.substr(kRichPayloadPrefix.size()));
  if (!payload) {
    platform::log::warn("velkor::protocol", "Failed to parse sealed rich payload, surfacing raw text",
                        {{"sender", std::string(sender)}, {"error", payload.error().display()}});
    return std::nullopt;
  }
  // An absent content type compares unequal here, so it passes through untouched. When the type is
  // cleared, the text and the extras are still delivered.
  if (payload->content_type == core::ContentType::FileChunk) {
    platform::log::warn("velkor::protocol",
                        "Sealed rich payload claims the internal FileChunk content type, ignoring the hint",
                        {{"sender", std::string(sender)}});
    payload->content_type.reset();
  }
  return std::move(*payload);
}

void apply_decrypted_content(core::Message& message, std::string decrypted) {
  message.reply_context.reset();
  // Parsing only views `decrypted` and the payload owns its strings, so when nothing is surfaced
  // the text is still whole and can be moved into the content below.
  auto rich = surface_rich_payload(decrypted, message.sender);
  if (rich) {
    message.content = std::move(rich->text);
    message.reply_context = std::move(rich->reply_context);
    // A rich body overwrites these two fields even when its own are absent, while a plain body
    // leaves them as they were.
    message.media_metadata = std::move(rich->media_metadata);
    message.forwarded_from = std::move(rich->forward_info);
    // Without a type in the body, or after a FileChunk hint was cleared, the message keeps the
    // type it already had.
    if (rich->content_type) message.content_type = *rich->content_type;
  } else {
    message.content = std::move(decrypted);
  }
  message.metadata.insert_or_assign("encrypted", "true");
}

}  // namespace velkor::protocol
