// Message: the record every link carries and persisted records embed, with
// its builder and the small operations other subsystems apply to it.
// Value type (deep copies); no internal locking.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/content_type.h"
#include "core/core_error.h"
#include "core/forward_info.h"
#include "core/media_metadata.h"
#include "core/message_priority.h"
#include "core/reply_context.h"
#include "platform/base/bytes.h"
#include "platform/codec/uuid.h"
#include "platform/json/json_error.h"

namespace velkor::platform::json {
struct NestedRecord;
}
namespace velkor::platform::time {
class Clock;
}
namespace velkor::platform::crypto {
class RandomSource;
}

namespace velkor::core {

class MessageBuilder;

struct Message {
  // The eighteen members that travel, in the order of both written forms.
  platform::codec::Uuid id;
  std::string sender;
  std::string recipient;
  std::string app_id;
  MessagePriority priority = MessagePriority::Medium;
  std::uint8_t ttl = 8;
  std::uint8_t hop_count = 0;
  std::int64_t timestamp = 0;  // wall-clock Unix milliseconds
  std::uint64_t lamport_clock = 0;
  ContentType content_type = ContentType::Text;
  std::string content;
  std::optional<Bytes> binary_content;
  std::optional<MediaMetadata> media_metadata;
  std::map<std::string, std::string> metadata;
  bool requires_ack = true;
  std::optional<platform::codec::Uuid> reply_to_msg;
  std::optional<ForwardInfo> forwarded_from;
  std::optional<ReplyContext> reply_context;
  // Never written nor read by either form.
  std::optional<std::string> transport_peer_id;  // set by the link that received the message
  bool use_wire_v1 = false;                      // set by the transport manager

  // Sender, recipient and app id are taken as given (not validated).
  static MessageBuilder builder(std::string sender, std::string recipient, std::string app_id);

  // A random v4 id, the current wall-clock time, hop count 0; never fails.
  static Message build(MessageBuilder builder);
  static Message build(MessageBuilder builder, const platform::time::Clock& clock,
                       platform::crypto::RandomSource& random);

  // Refuses the empty text (CoreError::InvalidMessage); the earlier value stays.
  std::expected<void, CoreError> set_transport_peer_id(std::string peer_id);

  // Fails with CoreError::InvalidHopCount(255) at 255, leaving the count.
  std::expected<void, CoreError> increment_hop_count();

  // Provenance for a forward of this message: the first author and message,
  // with the count one higher (saturating).
  ForwardInfo next_forward_info() const;

  // The stored form: `member_name`, then the message as a JSON object with
  // its media key material kept.
  void serialize(std::string_view member_name, platform::json::Writer& out) const;

  // The reader of the JSON form over a whole text (only white space around
  // the value).
  static std::expected<Message, platform::json::JsonError> deserialize(std::string_view text);

  // The same reader for the JSON form held in a member of a record read from
  // its text (platform::json::read_record_text): it fills `target`, which
  // must outlive it.
  static platform::json::NestedRecord member_reader(Message& target);

  friend bool operator==(const Message&, const Message&) = default;
};

// The message a record holds in its member `index`, as the nested-record
// argument of platform::json::read_record_text.
struct MessageMember {
  std::size_t index;
  Message* target;

  std::optional<platform::json::NestedRecord> operator()(std::size_t member) const;
};

// The members a creator chooses; the rest are fixed by Message::build.
class MessageBuilder {
 public:
  MessageBuilder& content(std::string value) & {
    content_ = std::move(value);
    return *this;
  }
  MessageBuilder&& content(std::string value) && { return std::move(content(std::move(value))); }
  MessageBuilder& content_type(ContentType value) & {
    content_type_ = value;
    return *this;
  }
  MessageBuilder&& content_type(ContentType value) && { return std::move(content_type(value)); }
  MessageBuilder& priority(MessagePriority value) & {
    priority_ = value;
    return *this;
  }
  MessageBuilder&& priority(MessagePriority value) && { return std::move(priority(value)); }
  MessageBuilder& ttl(std::uint8_t value) & {
    ttl_ = value;
    return *this;
  }
  MessageBuilder&& ttl(std::uint8_t value) && { return std::move(ttl(value)); }
  MessageBuilder& lamport_clock(std::uint64_t value) & {
    lamport_clock_ = value;
    return *this;
  }
  MessageBuilder&& lamport_clock(std::uint64_t value) && { return std::move(lamport_clock(value)); }
  MessageBuilder& requires_ack(bool value) & {
    requires_ack_ = value;
    return *this;
  }
  MessageBuilder&& requires_ack(bool value) && { return std::move(requires_ack(value)); }
  MessageBuilder& reply_to_msg(std::optional<platform::codec::Uuid> value) & {
    reply_to_msg_ = value;
    return *this;
  }
  MessageBuilder&& reply_to_msg(std::optional<platform::codec::Uuid> value) && {
    return std::move(reply_to_msg(value));
  }
  MessageBuilder& media_metadata(std::optional<MediaMetadata> value) & {
    media_metadata_ = std::move(value);
    return *this;
  }
  MessageBuilder&& media_metadata(std::optional<MediaMetadata> value) && {
    return std::move(media_metadata(std::move(value)));
  }
  MessageBuilder& forwarded_from(std::optional<ForwardInfo> value) & {
    forwarded_from_ = std::move(value);
    return *this;
  }
  MessageBuilder&& forwarded_from(std::optional<ForwardInfo> value) && {
    return std::move(forwarded_from(std::move(value)));
  }
  MessageBuilder& reply_context(std::optional<ReplyContext> value) & {
    reply_context_ = std::move(value);
    return *this;
  }
  MessageBuilder&& reply_context(std::optional<ReplyContext> value) && {
    return std::move(reply_context(std::move(value)));
  }
  // Inserts one entry; a key already present gets the new value.
  MessageBuilder& set_metadata(std::string key, std::string value) & {
    metadata_.insert_or_assign(std::move(key), std::move(value));
    return *this;
  }
  MessageBuilder&& set_metadata(std::string key, std::string value) && {
    return std::move(set_metadata(std::move(key), std::move(value)));
  }

 private:
  friend struct Message;
  MessageBuilder(std::string sender, std::string recipient, std::string app_id)
      : sender_(std::move(sender)), recipient_(std::move(recipient)), app_id_(std::move(app_id)) {}

  std::string sender_;
  std::string recipient_;
  std::string app_id_;
  std::string content_;
  ContentType content_type_ = ContentType::Text;
  MessagePriority priority_ = MessagePriority::Medium;
  std::uint8_t ttl_ = 8;
  std::uint64_t lamport_clock_ = 0;
  bool requires_ack_ = true;
  std::optional<platform::codec::Uuid> reply_to_msg_;
  std::optional<MediaMetadata> media_metadata_;
  std::optional<ForwardInfo> forwarded_from_;
  std::optional<ReplyContext> reply_context_;
  std::map<std::string, std::string> metadata_;
};

}  // namespace velkor::core
