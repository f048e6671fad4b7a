// MessagePriority: the delivery priority of a message; a larger value is
// the more urgent. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velkor::core {

enum class MessagePriority : std::uint8_t { Low = 0, Medium = 1, High = 2, Critical = 3 };

// "low", "medium", "high", "critical"
std::string_view priority_name(MessagePriority priority);
// "Low", "Medium", "High", "Critical" (the acknowledgement-eviction event's form)
std::string_view priority_variant_name(MessagePriority priority);

// The written names and their capitalised spellings ("High"); nothing else.
std::optional<MessagePriority> priority_from_name(std::string_view name);

}  // namespace velkor::core
