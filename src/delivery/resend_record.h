// ResendRecord: what a later resend needs to seal a message again (the
// content as typed and the options it was sent with), kept with the
// message's outbox entry and stored inside its sealed outbox record.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/content_type.h"
#include "core/forward_info.h"
#include "core/media_metadata.h"
#include "core/message_priority.h"
#include "platform/codec/uuid.h"
#include "platform/json/json_error.h"
#include "protocol/rich_payload.h"

namespace velkor::platform::json {
class Value;
class Writer;
}  // namespace velkor::platform::json

namespace velkor::delivery {

struct ResendRecord {
  std::string plaintext;                           // the content as typed
  std::optional<protocol::RichSendExtras> extras;  // only when a part was given
  core::MessagePriority priority = core::MessagePriority::Medium;
  std::optional<platform::codec::Uuid> reply_to;
  core::ContentType content_type = core::ContentType::Text;
  std::optional<core::MediaMetadata> media_metadata;
  std::optional<core::ForwardInfo> forwarded_from;

  // {"plaintext":…,"priority":"medium","content_type":"text","reply_to":…|null}
  // followed by "extras", "media_metadata" and "forwarded_from" when present.
  void serialize(platform::json::Writer& out) const;
  // The object form (the first three members required, any order, unknown
  // members skipped) or the array of the seven values.
  static std::expected<ResendRecord, platform::json::JsonError> deserialize(const platform::json::Value& value);

  friend bool operator==(const ResendRecord&, const ResendRecord&) = default;
};

}  // namespace velkor::delivery
