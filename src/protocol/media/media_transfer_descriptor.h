// MediaTransferDescriptor: the stored form of one pending outbound media
// transfer, kept under category "media_descriptors" with the file id as key
// id so the media can be announced again after a restart. Value type.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/content_type.h"
#include "platform/json/json_error.h"
#include "protocol/media/data_purpose.h"

namespace velkor::protocol {

inline constexpr std::string_view kMediaDescriptorCategory = "media_descriptors";

struct MediaTransferDescriptor {
  std::string file_id;
  std::string recipient;
  std::string file_name;
  std::uint64_t file_size = 0;
  std::string file_checksum;
  core::ContentType content_type = core::ContentType::File;
  std::int64_t queued_at_ns = 0;  // Unix nanoseconds
  std::optional<DataPurpose> data_purpose;
  std::optional<std::string> app_id;

  // Compact JSON, members in field order; "data_purpose" and "app_id" only
  // when present; "queued_at" as RFC 3339 UTC.
  std::string to_json() const;

  // The object form (the first seven members required) or the positional
  // array of the values in field order.
  static std::expected<MediaTransferDescriptor, platform::json::JsonError> from_json(std::string_view text);

  friend bool operator==(const MediaTransferDescriptor&, const MediaTransferDescriptor&) = default;
};

}  // namespace velkor::protocol
