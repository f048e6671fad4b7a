/*
 * Moves messages between memory and their JSON form for two uses: storage, which keeps media key
 * material, and links, which drop it. Both go through write_message, and its caller decides which
 * media description is passed. For reading, message_from_bytes picks the decoder from the first
 * byte, and Message::deserialize builds a reader over a local message. That reader sends values to
 * read_field, except that byte arrays and the content go straight into their members. Field
 * indices come from one shape table, so its order, the writer, the switch and the fixed numbers 10
 * and 11 must agree.
 */
#include "core/message_json.h"

#include "core/json_fields.h"
#include "core/lamport.h"
#include "core/wire_v1.h"
#include "platform/json/writer.h"

namespace velkor::core {

namespace json = platform::json;

namespace {

// Required: id, sender, recipient, app_id, priority, ttl, hop_count,
// timestamp and content; the array form needs the first eleven.
constexpr RecordShape<18> kMessageShape{"struct Message",
                                 {"id", "sender", "recipient", "app_id", "priority", "ttl", "hop_count", "timestamp",
                                  "lamport_clock", "content_type", "content", "binary_content", "media_metadata",
                                  "metadata", "requires_ack", "reply_to_msg", "forwarded_from", "reply_context"},
                                 0b100'1111'1111,
                                 11};

// `media` is passed apart from the message so that a link can supply a stripped copy without
// copying the whole message; null leaves the member out.
void write_message(const Message& m, const MediaMetadata* media, json::Writer& out) {
  const auto& names = kMessageShape.names;
  out.begin_object();
  out.key(names[0]).string(m.id.to_string());
  out.key(names[1]).string(m.sender);
  out.key(names[2]).string(m.recipient);
  out.key(names[3]).string(m.app_id);
  out.key(names[4]).string(priority_name(m.priority));
  out.key(names[5]).u64(m.ttl);
  out.key(names[6]).u64(m.hop_count);
  out.key(names[7]).i64(m.timestamp);
  out.key(names[8]).u64(m.lamport_clock);
  out.key(names[9]).string(content_type_name(m.content_type));
  out.key(names[10]).string(m.content);
  if (m.binary_content) {
    out.key(names[11]).byte_array(*m.binary_content);
  }
  if (media) {
    out.key(names[12]);
    media->serialize(out);
  }
  // Written even when empty, as {}. std::map walks its keys in sorted order, so equal maps give
  // equal text.
  out.key(names[13]).begin_object();
  for (const auto& [key, value] : m.metadata) out.key(key).string(value);
  out.end_object();
  out.key(names[14]).boolean(m.requires_ack);
  // Unlike the other optional members, an absent reply reference is written as null instead of
  // being left out.
  out.key(names[15]);
  if (m.reply_to_msg) {
    out.string(m.reply_to_msg->to_string());
  } else {
    out.null();
  }
  if (m.forwarded_from) {
    out.key(names[16]);
    m.forwarded_from->serialize(out);
  }
  if (m.reply_context) {
    out.key(names[17]);
    m.reply_context->serialize(out);
  }
  out.end_object();
}

// The eight spellings as a string, or an object whose one member is named
// by a spelling and holds null.
std::expected<MessagePriority, json::JsonError> read_priority(const json::Value& v) {
  if (v.is_object()) {
    const json::Object& members = v.as_object();
    // The size is tested before front(), which must not be called on an empty object. {"High":
    // null} is accepted; {"High": 1} is an invalid value.
    if (members.size() == 1 && members.front().second.is_null()) {
      if (auto priority = priority_from_name(members.front().first)) return *priority;
    }
    return std::unexpected(json::invalid_value(v, "a message priority"));
  }
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a message priority"));
  if (auto priority = priority_from_name(v.as_string())) return *priority;
  return std::unexpected(json::invalid_value(v, "a message priority"));
}

std::expected<ContentType, json::JsonError> read_content_type(const json::Value& v) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a content type string"));
  // An unknown name is not an error: "sticker" comes back as ContentType::File. Only a value that
  // is not a string is refused.
  return content_type_from_name(v.as_string());
}

// Arrays go to the byte-array reader (see member_reader); only other values come here.
std::expected<Bytes, json::JsonError> refuse_byte_array(const json::Value& v) {
  return std::unexpected(json::invalid_type(v, "a sequence of bytes"));
}

// A repeated name keeps the later value.
std::expected<std::map<std::string, std::string>, json::JsonError> read_string_map(const json::Value& v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a map"));
  std::map<std::string, std::string> map;
  for (const auto& [key, value] : v.as_object()) {
    // One value that is not a string refuses the whole map.
    auto text = json::read_string(value);
    if (!text) return std::unexpected(std::move(text.error()));
    map.insert_or_assign(key, std::move(*text));
  }
  return map;
}

std::expected<void, json::JsonError> read_field(Message& m, std::size_t index, const json::Value& v) {
  switch (index) {
    case 0:
      return assign(m.id, read_uuid(v));
    case 1:
      return assign(m.sender, read_user_id(v));
    case 2:
      return assign(m.recipient, read_user_id(v));
    case 3:
      return assign(m.app_id, read_app_id(v));
    case 4:
      return assign(m.priority, read_priority(v));
    case 5:
      return assign(m.ttl, json::read_u8(v));
    case 6:
      return assign(m.hop_count, json::read_u8(v));
    case 7:
      return assign(m.timestamp, json::read_i64(v));
    case 8: {
      // Read over the full unsigned range and then lowered, so a large clock is accepted:
      // 9223372036854775808 is kept as 9223372036854775807.
      auto clock = json::read_u64(v);
      if (!clock) return std::unexpected(std::move(clock.error()));
      m.lamport_clock = clamp_to_i64_max(*clock);
      return {};
    }
    case 9:
      return assign(m.content_type, read_content_type(v));
    case 10:
      return assign(m.content, json::read_string(v));
    case 11:
      return assign(m.binary_content, read_optional(v, refuse_byte_array));
    case 12:
      return assign(m.media_metadata, read_optional(v, MediaMetadata::deserialize));
    case 13:
      return assign(m.metadata, read_string_map(v));
    case 14:
      return assign(m.requires_ack, json::read_bool(v));
    case 15:
      return assign(m.reply_to_msg, read_optional(v, read_uuid));
    case 16:
      return assign(m.forwarded_from, read_optional(v, ForwardInfo::deserialize));
    default:
      return assign(m.reply_context, read_optional(v, ReplyContext::deserialize));
  }
}

}  // namespace

void Message::serialize(std::string_view member_name, json::Writer& out) const {
  out.key(member_name);
  write_message(*this, media_metadata ? &*media_metadata : nullptr, out);
}

// The callbacks capture nothing and find the message through the context pointer, so the returned
// record holds a bare pointer to `target` and does not own it.
json::NestedRecord Message::member_reader(Message& target) {
  return {kMessageShape,
          {&target,
           [](void* context, std::size_t index, const json::Value& value) {
             return read_field(*static_cast<Message*>(context), index, value);
           },
           nullptr,
           [](void* context, std::size_t index) -> Bytes* {
             // binary_content: a media chunk's bytes are read without a value per byte
             if (index != 11) return nullptr;
             // emplace() replaces any earlier bytes with an empty buffer and makes the member
             // present, so an empty array reads as present but empty, not as absent.
             return &static_cast<Message*>(context)->binary_content.emplace();
           },
           [](void* context, std::size_t index) -> std::string* {
             // content, any string as it stands: read straight into the message
             return index == 10 ? &static_cast<Message*>(context)->content : nullptr;
           }}};
}

std::optional<json::NestedRecord> MessageMember::operator()(std::size_t member) const {
  if (member != index) return std::nullopt;
  return Message::member_reader(*target);
}

std::expected<Message, json::JsonError> Message::deserialize(std::string_view text) {
  // The reader points at this local, so it must be declared first; a failed read drops the partly
  // filled message with it.
  Message m;
  const json::NestedRecord reader = member_reader(m);
  auto read = json::read_record_text(text, reader.fields, reader.sink);
  if (!read) return std::unexpected(std::move(read.error()));
  return m;
}

std::string MessageFormError::display() const {
  return kind == Kind::Core ? "Core error: " + core.display() : "Serialization error: " + text;
}

std::expected<Bytes, MessageFormError> message_to_json(const Message& message) {
  // Declared outside the if because `media` may point into it until write_message has run.
  std::optional<MediaMetadata> stripped;
  const MediaMetadata* media = message.media_metadata ? &*message.media_metadata : nullptr;
  if (media && media->has_key_material()) {
    stripped = media->without_key_material();
    media = &*stripped;
  }
  // The members' names and fixed values take about 300 bytes.
  constexpr std::size_t kFixedPart = 320;
  json::Writer out;
  // A byte takes at most three digits and a comma, hence 4 each: 1000 bytes reserve 4000.
  // Metadata, media and escapes are not counted, so this is an estimate and the text may grow past
  // it.
  out.reserve(kFixedPart + message.sender.size() + message.recipient.size() + message.app_id.size() +
              message.content.size() + (message.binary_content ? 4 * message.binary_content->size() : 0));
  write_message(message, media, out);
  const std::string& text = out.text();
  return Bytes(text.begin(), text.end());
}

std::expected<Message, MessageFormError> message_from_bytes(ByteView bytes) {
  // The emptiness test guards bytes[0]; empty input goes on to the JSON reader. The lead byte 0xF5
  // never occurs in valid UTF-8, so it cannot be confused with the start of JSON text.
  if (!bytes.empty() && bytes[0] == kWireV1LeadByte) {
    auto decoded = decode_wire_v1(bytes);
    if (!decoded) return std::unexpected(MessageFormError::from_core(std::move(decoded.error())));
    return std::move(*decoded);
  }
  auto message = Message::deserialize(as_text(bytes));
  if (!message) {
    return std::unexpected(
        MessageFormError::serialization("Failed to deserialize message: " + message.error().display()));
  }
  return std::move(*message);
}

}  // namespace velkor::core
