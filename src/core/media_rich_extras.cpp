/*
 * Converts the extras to and from JSON text, using the position in one name table to tie each
 * field to its name in both directions. Caption and reply reference are plain strings, while the
 * context and the provenance are left to their own types' serialize and deserialize. Parsing the
 * text comes first, then the record is read field by field.
 */
#include "core/media_rich_extras.h"

#include "core/json_fields.h"
#include "platform/json/writer.h"

namespace velkor::core {

namespace json = platform::json;

namespace {

// Every member of the object form is optional, but the positional form
// must hold all four values.
constexpr RecordShape<4> kShape{
    "struct MediaRichExtras", {"caption", "reply_to_msg", "reply_context", "forward_info"}, 0, 4};

std::expected<void, json::JsonError> read_field(MediaRichExtras& e, std::size_t index, const json::Value& v) {
  switch (index) {
    case 0:
      return assign(e.caption, read_optional(v, json::read_string));
    case 1:
      return assign(e.reply_to_msg, read_optional(v, json::read_string));
    case 2:
      return assign(e.reply_context, read_optional(v, ReplyContext::deserialize));
    default:
      return assign(e.forward_info, read_optional(v, ForwardInfo::deserialize));
  }
}

}  // namespace

std::string MediaRichExtras::to_json() const {
  const auto& names = kShape.names;
  json::Writer out;
  out.begin_object();
  if (caption) out.key(names[0]).string(*caption);
  if (reply_to_msg) out.key(names[1]).string(*reply_to_msg);
  if (reply_context) {
    // The key goes out first, because the nested call gets the writer but no name.
    out.key(names[2]);
    reply_context->serialize(out);
  }
  if (forward_info) {
    out.key(names[3]);
    forward_info->serialize(out);
  }
  out.end_object();
  return out.take();
}

std::expected<MediaRichExtras, json::JsonError> MediaRichExtras::from_json(std::string_view text) {
  auto value = json::parse(text);
  // Malformed text stops here; a well-formed value of the wrong shape fails in the record read
  // below.
  if (!value) return std::unexpected(std::move(value.error()));
  MediaRichExtras e;
  auto read = read_record(*value, kShape, [&e](std::size_t i, const json::Value& v) { return read_field(e, i, v); });
  if (!read) return std::unexpected(std::move(read.error()));
  return e;
}

}  // namespace velkor::core
