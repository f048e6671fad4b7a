// The rich body of an MLS-encrypted direct message ("__RICH_V1__" and a
// JSON object carrying the text, its extras and the content type), the
// extras of a send, and the receiving side's parse-and-surface step.
// Value types; the functions are pure apart from their warning log lines.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/content_type.h"
#include "core/forward_info.h"
#include "core/media_metadata.h"
#include "core/reply_context.h"
#include "platform/json/json_error.h"
#include "protocol/protocol_error.h"

namespace velkor::platform::json {
class Value;
class Writer;
}  // namespace velkor::platform::json

namespace velkor::core {
struct Message;
}

namespace velkor::protocol {

inline constexpr std::string_view kRichPayloadPrefix = "__RICH_V1__";

// The optional extras of a send; their JSON form is stored with messages
// that wait for a session and measured by the host layer's size check.
struct RichSendExtras {
  std::optional<core::ReplyContext> reply_context;
  std::optional<core::MediaMetadata> media_metadata;
  std::optional<core::ForwardInfo> forward_info;

  // The present members in order, never null; "{}" when none.
  void serialize(platform::json::Writer& out) const;
  std::string to_json() const;

  // null gives no extras; an object or a positional array gives the record.
  static std::expected<std::optional<RichSendExtras>, platform::json::JsonError> deserialize(
      const platform::json::Value& value);

  bool any_present() const { return reply_context || media_metadata || forward_info; }

  friend bool operator==(const RichSendExtras&, const RichSendExtras&) = default;
};

inline constexpr std::size_t kMaxRichExtrasBytes = 32768;

// The size bound of a send's extras: their JSON form may take at most
// kMaxRichExtrasBytes; extras with no part present pass unwritten.
std::expected<void, ProtocolError> check_rich_extras_size(const RichSendExtras& extras);

struct RichPayloadV1 {
  std::string text;
  std::optional<core::ReplyContext> reply_context;
  std::optional<core::MediaMetadata> media_metadata;
  std::optional<core::ForwardInfo> forward_info;
  std::optional<core::ContentType> content_type;

  // `text`, the present extras, then `content_type` always (null when absent).
  void serialize(platform::json::Writer& out) const;

  // The message content: the prefix immediately followed by the JSON object.
  std::string to_content() const;

  // One value (object or array, `text` required) with only white space
  // around it.
  static std::expected<RichPayloadV1, platform::json::JsonError> from_json_text(std::string_view text);

  friend bool operator==(const RichPayloadV1&, const RichPayloadV1&) = default;
};

// None when the content does not start with the prefix, or when what
// follows does not parse (logged as a warning naming the sender). A
// FileChunk content type is cleared with a warning: that type belongs to
// file transfer alone.
std::optional<RichPayloadV1> surface_rich_payload(std::string_view content, std::string_view sender);

// Puts decrypted content into a received message: a rich body sets the text
// and the extras (and the content type when it names one); anything else
// becomes the content unchanged. The reply context is always reset first,
// and the metadata gains "encrypted" = "true".
void apply_decrypted_content(core::Message& message, std::string decrypted);

}  // namespace velkor::protocol
