/*
 * Converts encrypted envelopes to and from two forms, a little-endian binary layout and a JSON
 * record. envelope_content writes either form behind a prefix, with the binary one in base64.
 * decode_envelope_payload chooses the form by the first character and falls back to JSON inside
 * base64. Binary decoding moves one cursor through the input, so its reads must follow the order
 * in which encode_binary writes. JSON decoding collects values in EnvelopeFields and builds the
 * envelope once the whole record has been read.
 */
#include "sealed/envelope.h"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "core/json_fields.h"
#include "platform/codec/base64.h"
#include "platform/codec/byte_io.h"
#include "platform/json/reader.h"
#include "platform/json/record_reader.h"
#include "platform/json/writer.h"
#include "platform/text/utf8.h"

namespace velkor::sealed {

namespace json = platform::json;
namespace codec = platform::codec;

namespace {

// The position of a name is its enum value and its tag byte in the binary form, so reordering the
// list would change the meaning of stored envelopes.
constexpr std::array<std::string_view, 4> kTypeNames = {"Application", "Welcome", "Commit", "Proposal"};

// Gives all short reads one wording, such as "unexpected end of data reading u64".
SealedError end_of_data(std::string_view what) {
  return SealedError::deserialization(fmt::format("unexpected end of data reading {}", what));
}

// The offset of the first byte that does not start a well-formed sequence.
std::size_t first_invalid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    const std::size_t length = platform::text::decode_char(text, i, c);
    // A length of 0 marks a sequence that cannot be decoded. For the bytes 61 62 FF the loop stops
    // with i = 2, the offset reported.
    if (length == 0) break;
    i += length;
  }
  return i;
}

// Left-to-right reader of the binary form with the documented texts.
class EnvelopeReader {
 public:
  // Keeps a view of the input, not a copy, so the input must outlive the reader.
  explicit EnvelopeReader(ByteView input) : reader_(input) {}

  std::expected<std::uint32_t, SealedError> u32() {
    auto value = reader_.u32_le();
    if (!value) return std::unexpected(end_of_data("u32"));
    return *value;
  }
  std::expected<std::uint64_t, SealedError> u64() {
    auto value = reader_.u64_le();
    if (!value) return std::unexpected(end_of_data("u64"));
    return *value;
  }
  std::expected<std::uint8_t, SealedError> message_type_byte() {
    auto value = reader_.u8();
    if (!value) return std::unexpected(end_of_data("message_type"));
    return *value;
  }
  std::expected<ByteView, SealedError> bytes(std::size_t n) {
    auto value = reader_.bytes(n);
    if (!value) return std::unexpected(end_of_data("bytes"));
    return *value;
  }
  // A u32 length within `maximum`, its bytes, and their UTF-8 check.
  std::expected<std::string, SealedError> text(std::string_view length_name, std::string_view field,
                                               std::size_t maximum) {
    auto length = u32();
    if (!length) return std::unexpected(std::move(length.error()));
    // The limit is checked before the bytes are read, so an excessive length is reported as such
    // and not as missing data.
    if (*length > maximum) {
      return std::unexpected(
          SealedError::deserialization(fmt::format("{} {} exceeds maximum {}", length_name, *length, maximum)));
    }
    auto raw = bytes(*length);
    if (!raw) return std::unexpected(std::move(raw.error()));
    const std::string_view view = as_text(*raw);
    if (!platform::text::is_valid_utf8(view)) {
      return std::unexpected(SealedError::deserialization(
          fmt::format("invalid {} UTF-8: invalid byte sequence at offset {}", field, first_invalid_utf8(view))));
    }
    // Copies the text out, so the result no longer depends on the input buffer.
    return std::string(view);
  }

 private:
  codec::ByteReader reader_;
};

std::expected<MlsMessageType, json::JsonError> read_message_type(const json::Value& value) {
  auto name = json::read_string(value);
  if (!name) return std::unexpected(std::move(name.error()));
  for (std::size_t i = 0; i < kTypeNames.size(); ++i) {
    // The match is exact, so "commit" in lower case is an unknown variant.
    if (*name == kTypeNames[i]) return static_cast<MlsMessageType>(i);
  }
  return std::unexpected(json::unknown_variant(*name, {"Application", "Welcome", "Commit", "Proposal"}));
}

// Arrays go to the byte-array reader (see EnvelopeFields::record); only other values come here.
std::expected<Bytes, json::JsonError> refuse_byte_array(const json::Value& value) {
  return std::unexpected(json::invalid_type(value, "a sequence"));
}

std::expected<GroupId, json::JsonError> read_group_id(const json::Value& value) {
  auto text = json::read_string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  // The text must also pass the group id's own rules; a refusal is rewrapped as a JSON error with
  // the same display text.
  auto id = GroupId::from_string(std::move(*text));
  if (!id) return std::unexpected(json::custom_error(id.error().display()));
  return std::move(*id);
}

// The position of a name here is the index passed to the callbacks in EnvelopeFields::record, so
// the list and that switch must change together.
const core::RecordShape<6> kEnvelopeShape{
    "struct EncryptedMessage",
    {"group_id", "message_type", "epoch", "ciphertext", "sender_id", "timestamp_ms"},
    0b111111,
    6,
};

}  // namespace

// at() throws for a value outside the four names instead of reading past the table.
std::string_view message_type_name(MlsMessageType type) { return kTypeNames.at(static_cast<std::size_t>(type)); }

Bytes EncryptedMessage::encode_binary() const { return encode_binary(Bytes{}); }

// Appends the envelope after the bytes already in prefix, which lets a caller put a header in
// front without copying the envelope again.
Bytes EncryptedMessage::encode_binary(Bytes prefix) const {
  const std::string& group = group_id.text();
  // Reserves the full size at once, so the writes below need not grow the buffer.
  prefix.reserve(prefix.size() + kEnvelopeFixedBytes + group.size() + sender_id.size() + ciphertext.size());
  codec::ByteWriter out(std::move(prefix));
  // Each variable part follows its own u32 length: a group id of 3 bytes starts with 03 00 00 00.
  // decode_binary reads in exactly this order.
  out.u32_le(static_cast<std::uint32_t>(group.size())).text(group);
  out.u32_le(static_cast<std::uint32_t>(sender_id.size())).text(sender_id);
  out.u8(static_cast<std::uint8_t>(message_type)).u64_le(epoch).u64_le(timestamp_ms);
  out.u32_le(static_cast<std::uint32_t>(ciphertext.size())).bytes(ciphertext);
  return out.take();
}

std::expected<EncryptedMessage, SealedError> EncryptedMessage::decode_binary(ByteView bytes) {
  EnvelopeReader in(bytes);
  auto group = in.text("group_id_len", "group_id", kMaxEnvelopeGroupIdBytes);
  if (!group) return std::unexpected(std::move(group.error()));
  auto sender = in.text("sender_len", "sender_id", kMaxEnvelopeSenderBytes);
  if (!sender) return std::unexpected(std::move(sender.error()));
  auto type = in.message_type_byte();
  if (!type) return std::unexpected(std::move(type.error()));
  // Checked before the cast at the end, so that only tags 0 to 3 become a message type.
  if (*type >= kTypeNames.size()) {
    return std::unexpected(SealedError::deserialization(fmt::format("unknown message_type tag {}", *type)));
  }
  auto epoch = in.u64();
  if (!epoch) return std::unexpected(std::move(epoch.error()));
  auto timestamp = in.u64();
  if (!timestamp) return std::unexpected(std::move(timestamp.error()));
  auto ciphertext_length = in.u32();
  if (!ciphertext_length) return std::unexpected(std::move(ciphertext_length.error()));
  // Refuses an excessive length before any ciphertext is read or copied.
  if (*ciphertext_length > kMaxEnvelopeCiphertextBytes) {
    return std::unexpected(SealedError::deserialization(
        fmt::format("ciphertext_len {} exceeds maximum {}", *ciphertext_length, kMaxEnvelopeCiphertextBytes)));
  }
  auto ciphertext = in.bytes(*ciphertext_length);
  if (!ciphertext) return std::unexpected(std::move(ciphertext.error()));
  // The group id is validated last, so a fault in a later part of the layout is reported ahead of
  // a bad group id.
  auto id = GroupId::from_string(std::move(*group));
  if (!id) return std::unexpected(std::move(id.error()));
  // The ciphertext is still a view into the input here; this copy gives the envelope its own
  // bytes.
  return EncryptedMessage{std::move(*id),
                          static_cast<MlsMessageType>(*type),
                          *epoch,
                          Bytes(ciphertext->begin(), ciphertext->end()),
                          std::move(*sender),
                          *timestamp};
}

void EncryptedMessage::serialize(json::Writer& out) const {
  out.begin_object();
  out.key("group_id").string(group_id.text());
  out.key("message_type").string(message_type_name(message_type));
  out.key("epoch").u64(epoch);
  out.key("ciphertext").byte_array(ciphertext);
  out.key("sender_id").string(sender_id);
  out.key("timestamp_ms").u64(timestamp_ms);
  out.end_object();
}

std::string EncryptedMessage::to_json() const {
  json::Writer out;
  serialize(out);
  return out.take();
}

std::expected<EncryptedMessage, json::JsonError> EncryptedMessage::deserialize(std::string_view text) {
  EnvelopeFields fields;
  // The reader holds a pointer to fields, so fields must stay in place until reading has ended.
  const json::NestedRecord reader = fields.record();
  if (auto read = json::read_record_text(text, reader.fields, reader.sink); !read) {
    return std::unexpected(std::move(read.error()));
  }
  // Reached only after a successful read, which take() relies on for the group id.
  return fields.take();
}

// Returns the field list with callbacks bound to this object. They are plain functions without
// captures, so the object travels as the context pointer.
json::NestedRecord EnvelopeFields::record() {
  return {kEnvelopeShape,
          {this,
           [](void* context, std::size_t index, const json::Value& field) -> std::expected<void, json::JsonError> {
             EnvelopeFields& fields = *static_cast<EnvelopeFields*>(context);
             switch (index) {
               case 0: {
                 auto id = read_group_id(field);
                 if (!id) return std::unexpected(std::move(id.error()));
                 fields.group_.emplace(std::move(*id));
                 return {};
               }
               case 1:
                 return core::assign(fields.type_, read_message_type(field));
               case 2:
                 return core::assign(fields.epoch_, json::read_u64(field));
               case 3:
                 // An array for this field goes straight into the buffer named by the last
                 // callback, so whatever arrives here has the wrong type.
                 return core::assign(fields.ciphertext_, refuse_byte_array(field));
               case 4:
                 return core::assign(fields.sender_, json::read_string(field));
               default:
                 // Index 5, timestamp_ms, the one name the cases above leave over.
                 return core::assign(fields.timestamp_, json::read_u64(field));
             }
           },
           nullptr,
           [](void* context, std::size_t index) -> Bytes* {
             // Index 3 is ciphertext; null tells the reader that the other fields have no byte
             // buffer.
             return index == 3 ? &static_cast<EnvelopeFields*>(context)->ciphertext_ : nullptr;
           }}};
}

// Needs group_ to be set, as it is dereferenced unchecked. It moves the values out, so call it
// once per record.
EncryptedMessage EnvelopeFields::take() {
  return EncryptedMessage{std::move(*group_), type_, epoch_, std::move(ciphertext_), std::move(sender_), timestamp_};
}

std::string envelope_content(const EncryptedMessage& envelope, EnvelopeForm form) {
  std::string content(kMlsEncPrefix);
  content += form == EnvelopeForm::Json ? envelope.to_json() : codec::base64_standard(envelope.encode_binary());
  return content;
}

std::expected<EncryptedMessage, SealedError> decode_envelope_payload(std::string_view payload) {
  // A brace is not in the base64 alphabet, so this one character separates plain JSON from base64
  // text.
  if (payload.starts_with('{')) {
    auto envelope = EncryptedMessage::deserialize(payload);
    if (!envelope) return std::unexpected(SealedError::deserialization(envelope.error().display()));
    return std::move(*envelope);
  }
  // Bounds the text before decoding, so oversized input costs no decoding work. Plain JSON has
  // returned by now and is not held to this limit.
  if (payload.size() > kMaxEnvelopeBase64Chars) {
    return std::unexpected(SealedError::deserialization(
        fmt::format("envelope base64 text is {} characters, maximum is {}", payload.size(), kMaxEnvelopeBase64Chars)));
  }
  auto bytes = codec::base64_decode(payload);
  if (!bytes) return std::unexpected(SealedError::deserialization(bytes.error().display()));
  auto binary = EncryptedMessage::decode_binary(*bytes);
  // Binary is tried first. JSON bytes rarely pass as binary: the opening {"gr read as a
  // little-endian length is 0x7267227B, about 1.9 billion.
  if (binary) return binary;
  // A sender may also base64 the JSON form.
  auto envelope = EncryptedMessage::deserialize(as_text(*bytes));
  // When both attempts fail, the binary error is returned, since that is the usual form under
  // base64 here.
  if (!envelope) return binary;
  return std::move(*envelope);
}

}  // namespace velkor::sealed
