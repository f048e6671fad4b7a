// The contents of the three peer notices (typing indicator, presence
// update, read receipt): the reserved prefix followed by a compact JSON
// payload with its members in a fixed order. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "protocol/event_codes.h"

namespace velkor::delivery {

// The most message ids one read receipt may confirm.
inline constexpr std::size_t kMaxReadReceiptIds = 256;

// "__TYPING__" {"conversation_id","is_typing","timestamp_ms"}
std::string typing_indicator_content(std::string_view conversation_id, bool is_typing, std::int64_t timestamp_ms);

// "__PRESENCE__" {"status","timestamp_ms"}
std::string presence_update_content(protocol::PresenceStatus status, std::int64_t timestamp_ms);

// "__READ_RECEIPT__" {"message_ids","timestamp_ms"}: the ids unchanged, in
// the caller's order.
std::string read_receipt_content(std::span<const std::string> message_ids, std::int64_t timestamp_ms);

}  // namespace velkor::delivery
