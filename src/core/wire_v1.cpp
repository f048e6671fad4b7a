/*
 * Packs a Message into a compact binary frame and unpacks it again. Fields carry no names or
 * numbers, so encode_wire_v1 and read_fields must handle them in exactly the same order; only the
 * extensions at the end are tagged. Media, forward and reply records travel as JSON texts inside
 * the frame. A long base64 ending of the content travels as raw bytes and is turned back into text
 * on arrival. Decoding first reads the whole binary layout, then parses the embedded records, and
 * checks the ids last.
 */
#include "core/wire_v1.h"

#include <fmt/format.h>

#include <string>

#include "core/lamport.h"
#include "core/path_component.h"
#include "platform/codec/base64.h"
#include "platform/codec/byte_io.h"
#include "platform/codec/leb128.h"
#include "platform/json/writer.h"
#include "platform/text/utf8.h"

namespace velkor::core {

namespace codec = platform::codec;

namespace {

// 64 base64 characters carry 48 bytes; shorter runs stay in the content as text.
constexpr std::size_t kMinTailChars = 64;
// Bytes above these two limits are replaced by a default in read_fields rather than cast to an
// enumerator that does not exist.
constexpr std::uint8_t kHighestPriority = static_cast<std::uint8_t>(MessagePriority::Critical);
constexpr std::uint8_t kHighestContentType = static_cast<std::uint8_t>(ContentType::Poll);

// '=' is left out because padding may stand only at the end, where split_base64_tail handles it
// separately.
bool is_base64_char(std::uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// ---- writing ----

void write_bytes(Bytes& out, ByteView bytes) {
  // The length goes first, seven bits to a byte with the low bits leading: 300 becomes AC 02.
  codec::write_uleb128(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void write_text(Bytes& out, std::string_view text) { write_bytes(out, as_bytes(text)); }

// No length is written, as the reader takes the same fixed number of bytes.
void write_uuid(Bytes& out, const codec::Uuid& uuid) { out.insert(out.end(), uuid.bytes.begin(), uuid.bytes.end()); }

// ---- reading ----

// Reads the frame's primitives. The first fault is kept and every later
// read returns a default value, so a field sequence can be read straight
// through and checked once (loops also stop on failed()).
class FrameReader {
 public:
  explicit FrameReader(ByteView input) : reader_(input) {}

  bool failed() const { return !fault_.empty(); }
  const std::string& fault() const { return fault_; }

  std::uint8_t byte(std::string_view field) {
    if (failed()) return 0;
    auto b = reader_.u8();
    if (!b) {
      fail(field, b.error().display());
      return 0;
    }
    return *b;
  }

  bool boolean(std::string_view field) { return flag(field, "bool"); }
  bool option_tag(std::string_view field) { return flag(field, "option tag"); }

  std::uint64_t varint(std::string_view field) {
    if (failed()) return 0;
    // Reads through the reader's own cursor, so the bytes consumed here are gone for the next
    // read.
    auto v = codec::read_uleb128_u64(reader_.cursor());
    if (!v) {
      fail(field, v.error().display());
      return 0;
    }
    return *v;
  }

  // Unsigned 16-bit: at most 3 bytes, the third at most 0x03.
  std::uint16_t short_varint(std::string_view field) {
    if (failed()) return 0;
    ByteView& cursor = reader_.cursor();
    std::size_t before = cursor.size();
    auto v = codec::read_uleb128_u32(cursor);
    if (!v) {
      fail(field, v.error().display());
      return 0;
    }
    // 65535 is FF FF 03, while FF FF 04 would be 81919 and is refused by value. The byte count
    // refuses small values spelled with more than three bytes.
    if (before - cursor.size() > 3 || *v > 0xFFFF) {
      fail(field, "short varint over 3 bytes or 65535");
      return 0;
    }
    return static_cast<std::uint16_t>(*v);
  }

  ByteView bytes(std::string_view field) {
    std::uint64_t length = varint(field);
    if (failed()) return {};
    // Compared in 64 bits, before the cast below could cut the length down. It also ensures that
    // the read below has enough bytes to succeed.
    if (length > reader_.remaining_size()) {
      fail(field, fmt::format("length {} exceeds the {} bytes left", length, reader_.remaining_size()));
      return {};
    }
    // A view into the frame, not a copy, so it must not outlive the frame.
    return *reader_.bytes(static_cast<std::size_t>(length));
  }

  std::string text(std::string_view field) {
    ByteView raw = bytes(field);
    if (failed()) return {};
    if (!platform::text::is_valid_utf8(raw)) {
      fail(field, "invalid UTF-8");
      return {};
    }
    return std::string(as_text(raw));
  }

  codec::Uuid uuid(std::string_view field) {
    codec::Uuid id;
    if (failed()) return id;
    auto raw = reader_.bytes(id.bytes.size());
    if (!raw) {
      fail(field, raw.error().display());
      return id;
    }
    std::copy(raw->begin(), raw->end(), id.bytes.begin());
    return id;
  }

 private:
  bool flag(std::string_view field, std::string_view what) {
    std::uint8_t b = byte(field);
    // After an earlier fault byte() gives 0, so the first fault is not overwritten and the answer
    // is false, which also skips the optional field behind the tag.
    if (b > 1) fail(field, fmt::format("invalid {} {}", what, b));
    return b == 1;
  }

  // The text holds at least the ": ", so a recorded fault is never empty and failed() can test for
  // emptiness.
  void fail(std::string_view field, std::string_view detail) { fault_ = fmt::format("{}: {}", field, detail); }

  codec::ByteReader reader_;
  std::string fault_;
};

// Everything read from the frame before the embedded JSON texts are parsed.
struct RawFrame {
  Message message;
  // These views point into the caller's frame and must be parsed while it is still alive.
  std::optional<ByteView> media_json;
  std::optional<ByteView> forward_json;
  std::optional<ByteView> content_tail;
  std::optional<ByteView> reply_json;
};

// Fields 1 to 18; the result is the fault text on failure.
std::expected<RawFrame, std::string> read_fields(ByteView body) {
  FrameReader in(body);
  RawFrame raw;
  Message& m = raw.message;

  // The order of these reads is the format itself. A field added, dropped or moved here needs the
  // same change in encode_wire_v1.
  m.id = in.uuid("id");
  m.sender = in.text("sender");
  m.recipient = in.text("recipient");
  m.app_id = in.text("app_id");
  // Kept as a raw byte until the whole frame has been read, since the value may be out of range.
  std::uint8_t priority = in.byte("priority");
  m.ttl = in.byte("ttl");
  m.hop_count = in.byte("hop_count");
  m.timestamp = codec::zigzag_decode(in.varint("timestamp"));
  m.lamport_clock = clamp_to_i64_max(in.varint("lamport_clock"));
  std::uint8_t content_type = in.byte("content_type");
  m.content = in.text("content");
  if (in.option_tag("binary_content")) {
    ByteView bytes = in.bytes("binary_content");
    m.binary_content.emplace(bytes.begin(), bytes.end());
  }
  if (in.option_tag("media_metadata")) raw.media_json = in.bytes("media_metadata");
  std::uint64_t pairs = in.varint("metadata");
  // The count comes from the frame and may be huge. Each pass uses up at least two length bytes,
  // so the loop fails and stops once the input runs out.
  for (std::uint64_t i = 0; i < pairs && !in.failed(); ++i) {
    std::string key = in.text("metadata key");
    std::string value = in.text("metadata value");
    m.metadata.insert_or_assign(std::move(key), std::move(value));  // a repeated key: the later value wins
  }
  m.requires_ack = in.boolean("requires_ack");
  if (in.option_tag("reply_to_msg")) m.reply_to_msg = in.uuid("reply_to_msg");
  if (in.option_tag("forwarded_from")) raw.forward_json = in.bytes("forwarded_from");
  std::uint64_t extensions = in.varint("extensions");
  for (std::uint64_t i = 0; i < extensions && !in.failed(); ++i) {
    std::uint16_t tag = in.short_varint("extension tag");
    // Read whatever the tag is, since the data must be consumed to reach the next extension.
    ByteView data = in.bytes("extension data");
    // Only the first extension of each known tag counts; other tags are skipped.
    if (tag == EXTENSION_CONTENT_TAIL && !raw.content_tail) raw.content_tail = data;
    if (tag == EXTENSION_REPLY_CONTEXT && !raw.reply_json) raw.reply_json = data;
  }
  // One check covers every read above; until here the message may hold default values left by a
  // fault.
  if (in.failed()) return std::unexpected(in.fault());

  // An unknown value does not fail the frame: priority falls back to Medium and content type to
  // File. Encoding the message again writes the fallback, not the byte received.
  m.priority = priority <= kHighestPriority ? static_cast<MessagePriority>(priority) : MessagePriority::Medium;
  m.content_type = content_type <= kHighestContentType ? static_cast<ContentType>(content_type) : ContentType::File;
  return raw;
}

template <typename Record>
std::expected<Record, CoreError> read_embedded(ByteView json_text, std::string_view field) {
  auto record = Record::from_json_text(as_text(json_text));
  if (!record)
    return std::unexpected(CoreError::deserialization(fmt::format("{}: {}", field, record.error().display())));
  return std::move(*record);
}

}  // namespace

// Looks for base64 at the end of the content that can be sent as raw bytes and rebuilt character
// for character. No result means the content is sent whole.
std::optional<Base64Tail> split_base64_tail(std::string_view content) {
  ByteView bytes = as_bytes(content);
  const std::size_t length = bytes.size();
  // Also keeps the two look-backs at the padding below within the text.
  if (length < kMinTailChars) return std::nullopt;
  std::size_t end = length;
  // Steps over at most two '='. With a third, the scan below stops at once and no tail is found.
  if (bytes[end - 1] == '=') {
    --end;
    if (bytes[end - 1] == '=') --end;
  }
  std::size_t start = end;
  while (start > 0 && is_base64_char(bytes[start - 1])) --start;
  // Moves the start forward to a whole number of four-character units. In "Hi" followed by 64
  // base64 characters the scan takes all 66, 66 % 4 is 2, and "Hi" goes back to the prefix.
  start += (length - start) % 4;
  if (length - start < kMinTailChars) return std::nullopt;

  std::string_view run = content.substr(start);
  auto decoded = codec::base64_decode(run);  // canonical padding, zero trailing bits
  if (!decoded) return std::nullopt;
  // The receiver rebuilds the run with base64_standard, so a run that this does not reproduce
  // exactly would arrive changed.
  if (codec::base64_standard(*decoded) != run) return std::nullopt;
  // The prefix still views the caller's content, while the decoded bytes are owned.
  return Base64Tail{content.substr(0, start), std::move(*decoded)};
}

std::expected<Bytes, CoreError> encode_wire_v1(const Message& m) {
  std::optional<std::string> media_json;
  if (m.media_metadata) media_json = m.media_metadata->to_json_text();
  std::optional<std::string> forward_json;
  if (m.forwarded_from) forward_json = m.forwarded_from->to_json_text();
  // std::map keeps its keys in bytewise order already.
  std::optional<Base64Tail> tail = split_base64_tail(m.content);
  std::string_view content = tail ? tail->prefix : std::string_view(m.content);
  std::optional<std::string> reply_json;
  if (m.reply_context) reply_json = m.reply_context->to_json_text();

  Bytes out;
  // Only an estimate: metadata and the JSON texts are not counted, and the buffer grows if they
  // need more.
  out.reserve(64 + m.sender.size() + m.recipient.size() + m.app_id.size() + m.content.size() +
              (m.binary_content ? m.binary_content->size() : 0));
  out.push_back(kWireV1LeadByte);
  write_uuid(out, m.id);
  write_text(out, m.sender);
  write_text(out, m.recipient);
  write_text(out, m.app_id);
  out.push_back(static_cast<std::uint8_t>(m.priority));
  out.push_back(m.ttl);
  out.push_back(m.hop_count);
  // Zigzag keeps small negative numbers short: -1 is written as 1, and 1 as 2.
  codec::write_uleb128(out, codec::zigzag_encode(m.timestamp));
  codec::write_uleb128(out, m.lamport_clock);
  out.push_back(static_cast<std::uint8_t>(m.content_type));
  write_text(out, content);

  // Each optional field starts with a byte of 0 or 1; option_tag refuses other values.
  out.push_back(m.binary_content ? 1 : 0);
  if (m.binary_content) write_bytes(out, *m.binary_content);
  out.push_back(media_json ? 1 : 0);
  if (media_json) write_text(out, *media_json);

  codec::write_uleb128(out, m.metadata.size());
  for (const auto& [key, value] : m.metadata) {
    write_text(out, key);
    write_text(out, value);
  }

  out.push_back(m.requires_ack ? 1 : 0);
  out.push_back(m.reply_to_msg ? 1 : 0);
  if (m.reply_to_msg) write_uuid(out, *m.reply_to_msg);
  out.push_back(forward_json ? 1 : 0);
  if (forward_json) write_text(out, *forward_json);

  // Must equal the number of extension blocks written below, or the reader stops early or runs
  // past the end.
  codec::write_uleb128(out, (tail ? 1u : 0u) + (reply_json ? 1u : 0u));
  if (tail) {
    codec::write_uleb128(out, EXTENSION_CONTENT_TAIL);
    write_bytes(out, tail->bytes);
  }
  if (reply_json) {
    codec::write_uleb128(out, EXTENSION_REPLY_CONTEXT);
    write_text(out, *reply_json);
  }
  return out;
}

std::expected<Message, CoreError> decode_wire_v1(ByteView frame) {
  if (frame.empty()) return std::unexpected(CoreError::deserialization("not a wire v1 frame: empty input"));
  if (frame[0] != kWireV1LeadByte) {
    return std::unexpected(
        CoreError::deserialization(fmt::format("not a wire v1 frame: unexpected leading byte 0x{:02X}", frame[0])));
  }
  // The lead byte is dropped here, as read_fields starts at the id.
  auto raw = read_fields(frame.subspan(1));
  if (!raw) return std::unexpected(CoreError::deserialization("wire v1 decode: " + raw.error()));
  Message& m = raw->message;

  // Reverses split_base64_tail: the content read so far is the prefix, possibly empty, and the
  // tail goes back behind it as text.
  if (raw->content_tail) m.content += codec::base64_standard(*raw->content_tail);
  if (raw->media_json) {
    auto media = read_embedded<MediaMetadata>(*raw->media_json, "media_metadata");
    if (!media) return std::unexpected(std::move(media.error()));
    m.media_metadata = std::move(*media);
  }
  if (raw->forward_json) {
    auto forward = read_embedded<ForwardInfo>(*raw->forward_json, "forwarded_from");
    if (!forward) return std::unexpected(std::move(forward.error()));
    m.forwarded_from = std::move(*forward);
  }
  if (raw->reply_json) {
    auto reply = read_embedded<ReplyContext>(*raw->reply_json, "reply_context");
    if (!reply) return std::unexpected(std::move(reply.error()));
    m.reply_context = std::move(*reply);
  }

  // A frame with both a broken embedded record and a bad id reports the record, because the ids
  // are checked afterwards.
  if (auto checked = check_user_id(m.sender); !checked) return std::unexpected(std::move(checked.error()));
  if (auto checked = check_user_id(m.recipient); !checked) return std::unexpected(std::move(checked.error()));
  if (auto checked = check_app_id(m.app_id); !checked) return std::unexpected(std::move(checked.error()));
  // Moved out only after every check has passed, so a caller never receives a half-read message.
  return std::move(*raw).message;
}

}  // namespace velkor::core
