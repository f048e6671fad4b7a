// What a direct send may carry beside its recipient and content, and the
// inputs and outcome of the payload path choice. Value types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/content_type.h"
#include "core/forward_info.h"
#include "core/media_metadata.h"
#include "core/message_priority.h"
#include "core/reply_context.h"
#include "platform/codec/uuid.h"
#include "protocol/rich_payload.h"
#include "protocol/transport_type.h"

namespace velkor::engine {

// Built by the host layer from a call's arguments; every field optional.
struct SendMessageOptions {
  std::optional<core::ReplyContext> reply_context;    // sealed-only
  std::optional<core::MediaMetadata> media_metadata;  // sealed-only
  std::optional<std::string> reply_to;                // message id text
  std::optional<core::ForwardInfo> forward_info;      // sealed-only
  std::optional<std::string> app_id;                  // else the configured one
  std::optional<core::MessagePriority> priority;      // else medium
  std::optional<protocol::TransportType> transport;  // send on this link alone
  std::optional<core::ContentType> content_type;      // else text
};

// One outbound message on its way to the payload path.
struct PayloadRequest {
  std::string recipient;
  std::string content;  // as typed
  core::MessagePriority priority = core::MessagePriority::Medium;
  std::optional<platform::codec::Uuid> reply_to;
  std::optional<core::ForwardInfo> forwarded_from;  // message-level provenance
  core::ContentType content_type = core::ContentType::Text;
  std::optional<core::MediaMetadata> media_metadata;  // message-level
  std::optional<protocol::RichSendExtras> extras;
  std::optional<std::string> app_id;
  std::optional<platform::codec::Uuid> message_id;  // a resend's own id; none makes a new one
  std::optional<std::int64_t> queued_at_ns;          // a re-queued message keeps its first queue time
  std::string_view send_label;                      // the calling road, for the pending-session queue
};

// The text the message carries, or the id under which it waits for a
// session.
struct PayloadDecision {
  enum class Kind { Send, Queued };
  Kind kind = Kind::Send;
  std::string payload;              // Send
  platform::codec::Uuid queued_id;  // Queued
};

}  // namespace velkor::engine
