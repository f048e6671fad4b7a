/*
 * Checks and reshapes the two optional links of a rich send. Each converter takes its record by
 * value, validates the identifiers and only then moves the strings into the core form.
 * convert_rich_links runs both and stops at the first error, so the host gets either the complete
 * pair or a single message naming the field at fault.
 */
#include "ffi/api/rich_send_conversions.h"

#include "core/path_component.h"
#include "platform/codec/uuid.h"

namespace velkor::ffi {

namespace {

// The field name goes in front of the validator's own text, so one check serves both records and
// the host can still tell which sender was refused.
std::expected<void, VelkorError> check_user_field(std::string_view user_id, std::string_view field) {
  if (auto valid = core::validate_identifier(user_id, "User ID"); !valid) {
    return std::unexpected(VelkorError(VelkorError::Kind::InvalidArgument,
                                       "Invalid " + std::string(field) + ": " + valid.error().display()));
  }
  return {};
}

}  // namespace

std::expected<core::ReplyContext, VelkorError> convert_reply_context(ReplyContext context) {
  if (auto valid = check_user_field(context.sender, "reply_context.sender"); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // The host writes the signed milliseconds in the record's 8 bytes.
  std::optional<std::int64_t> timestamp;
  // The cast keeps the bit pattern: eight bytes of all ones become -1. A missing timestamp stays
  // missing and does not become 0.
  if (context.timestamp) timestamp = static_cast<std::int64_t>(*context.timestamp);
  return core::ReplyContext{.sender = std::move(context.sender),
                            .text = std::move(context.text),
                            .timestamp = timestamp,
                            .reply_media_label = std::move(context.reply_media_label),
                            .reply_content_type = std::move(context.reply_content_type)};
}

std::expected<core::ForwardInfo, VelkorError> convert_forward_info(ForwardInfo info) {
  // The sender is checked before the message id, so when both are bad the host hears about the
  // sender.
  if (auto valid = check_user_field(info.original_sender, "forward_info.original_sender"); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  auto message_id = platform::codec::Uuid::parse(info.original_message_id);
  if (!message_id) {
    return std::unexpected(VelkorError(VelkorError::Kind::InvalidArgument,
                                       "Invalid forward_info.original_message_id: " + message_id.error().display()));
  }
  // The UUID is stored in parsed form, so the text form the host chose does not reach the core.
  // The original timestamp is reinterpreted as signed, as in a reply context.
  return core::ForwardInfo{.original_sender = std::move(info.original_sender),
                           .original_message_id = *message_id,
                           .original_timestamp = static_cast<std::int64_t>(info.original_timestamp),
                           .forward_count = info.forward_count};
}

std::expected<RichSendLinks, VelkorError> convert_rich_links(std::optional<ReplyContext> reply_context,
                                                             std::optional<ForwardInfo> forward_info) {
  // Both links start empty, and an absent argument leaves its link that way. If the forward
  // information fails, the reply context already converted is discarded with this local.
  RichSendLinks links;
  if (reply_context) {
    auto converted = convert_reply_context(std::move(*reply_context));
    if (!converted) return std::unexpected(std::move(converted.error()));
    links.reply_context = std::move(*converted);
  }
  if (forward_info) {
    auto converted = convert_forward_info(std::move(*forward_info));
    if (!converted) return std::unexpected(std::move(converted.error()));
    links.forward_info = std::move(*converted);
  }
  return links;
}

}  // namespace velkor::ffi
