// What a file or media send may carry beside its recipient, bytes, name
// and content type. Value type; every field optional.
#pragma once

#include <optional>
#include <string>

#include "core/forward_info.h"
#include "core/media_metadata.h"
#include "core/reply_context.h"

namespace velkor::engine {

struct MediaSendOptions {
  std::optional<core::MediaMetadata> media_metadata;
  std::optional<core::ReplyContext> reply_context;  // rich extra
  std::optional<std::string> caption;               // rich extra
  std::optional<std::string> reply_to;              // rich extra; message id text
  std::optional<core::ForwardInfo> forward_info;    // rich extra
  std::optional<std::string> file_id;               // 1 to 4096 bytes; else a new "file_" id
  std::optional<std::string> app_id;                // else the configured one
};

}  // namespace velkor::engine
