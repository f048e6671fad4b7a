// The host's reply context and forward information turned into their core
// forms, with the identifier and UUID checks a rich send makes before it
// takes any lock. Pure functions.
#pragma once

#include <expected>
#include <optional>

#include "core/forward_info.h"
#include "core/reply_context.h"
#include "ffi/api/velkor_error.h"
#include "ffi/records/message_records.h"

namespace velkor::ffi {

// "Invalid reply_context.sender: {check text}"; the other fields are copied
// unchecked.
std::expected<core::ReplyContext, VelkorError> convert_reply_context(ReplyContext context);

// "Invalid forward_info.original_sender: {check text}", then
// "Invalid forward_info.original_message_id: {parser text}" (any accepted
// UUID text form). The count is not bounded here.
std::expected<core::ForwardInfo, VelkorError> convert_forward_info(ForwardInfo info);

// Both optional links of a rich send, reply context first.
struct RichSendLinks {
  std::optional<core::ReplyContext> reply_context;
  std::optional<core::ForwardInfo> forward_info;
};
std::expected<RichSendLinks, VelkorError> convert_rich_links(std::optional<ReplyContext> reply_context,
                                                             std::optional<ForwardInfo> forward_info);

}  // namespace velkor::ffi
