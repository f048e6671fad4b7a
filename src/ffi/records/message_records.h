// The message parts and send options the host hands in with rich sends:
// reply context and forward info in their host form (converted and checked
// by the send bodies), media metadata as the core record itself, and the
// two option records. Value types with their boundary field lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/content_type.h"
#include "core/media_metadata.h"
#include "core/message_priority.h"
#include "ffi/boundary/value_codec.h"
#include "ffi/records/boundary_enums.h"

namespace velkor::ffi {

// The quoted message a reply shows.
struct ReplyContext {
  std::string sender;
  std::string text;
  std::optional<std::uint64_t> timestamp;
  std::optional<std::string> reply_media_label;
  std::optional<std::string> reply_content_type;
  friend bool operator==(const ReplyContext&, const ReplyContext&) = default;
};

struct ForwardInfo {
  std::string original_sender;
  std::string original_message_id;  // UUID text, parsed by the send path
  std::uint64_t original_timestamp = 0;
  std::uint32_t forward_count = 0;
  friend bool operator==(const ForwardInfo&, const ForwardInfo&) = default;
};

// Options of send_message_rich; an absent field keeps the send path's default.
struct RichMessageOptions {
  std::optional<core::MessagePriority> priority;
  std::optional<std::string> reply_to_msg;
  std::optional<core::ContentType> content_type;
  std::optional<ReplyContext> reply_context;
  std::optional<core::MediaMetadata> media_metadata;
  std::optional<ForwardInfo> forward_info;
  std::optional<std::string> app_id;
  friend bool operator==(const RichMessageOptions&, const RichMessageOptions&) = default;
};

// Options of send_media_rich (the media bytes, file name and content type
// are arguments of their own).
struct RichMediaOptions {
  std::optional<core::MediaMetadata> media_metadata;
  std::optional<std::string> caption;
  std::optional<std::string> reply_to_msg;
  std::optional<ReplyContext> reply_context;
  std::optional<ForwardInfo> forward_info;
  std::optional<std::string> file_id;
  std::optional<std::string> app_id;
  friend bool operator==(const RichMediaOptions&, const RichMediaOptions&) = default;
};

template <>
struct RecordTraits<core::MediaMetadata> {
  using M = core::MediaMetadata;
  static constexpr std::string_view name = "MediaMetadata";
  static constexpr auto fields =
      std::tuple{&M::mime_type,      &M::file_name,         &M::file_size,     &M::duration_ms,
                 &M::width,          &M::height,            &M::thumbnail_base64, &M::media_id,
                 &M::download_url,   &M::thumbnail_url,     &M::encryption_key, &M::iv,
                 &M::ciphertext_hash, &M::sticker_provider, &M::sticker_remote_id, &M::sticker_kind};
};

template <>
struct RecordTraits<ReplyContext> {
  using R = ReplyContext;
  static constexpr std::string_view name = "ReplyContext";
  static constexpr auto fields =
      std::tuple{&R::sender, &R::text, &R::timestamp, &R::reply_media_label, &R::reply_content_type};
};

template <>
struct RecordTraits<ForwardInfo> {
  using R = ForwardInfo;
  static constexpr std::string_view name = "ForwardInfo";
  static constexpr auto fields =
      std::tuple{&R::original_sender, &R::original_message_id, &R::original_timestamp, &R::forward_count};
};

template <>
struct RecordTraits<RichMessageOptions> {
  using R = RichMessageOptions;
  static constexpr std::string_view name = "RichMessageOptions";
  static constexpr auto fields = std::tuple{&R::priority,       &R::reply_to_msg,   &R::content_type, &R::reply_context,
                                            &R::media_metadata, &R::forward_info, &R::app_id};
};

template <>
struct RecordTraits<RichMediaOptions> {
  using R = RichMediaOptions;
  static constexpr std::string_view name = "RichMediaOptions";
  static constexpr auto fields = std::tuple{&R::media_metadata, &R::caption, &R::reply_to_msg, &R::reply_context,
                                            &R::forward_info,   &R::file_id, &R::app_id};
};

}  // namespace velkor::ffi
