// Small enums of the protocol configuration: what a full queue gives up,
// and how eagerly this device relays for others. Pure functions.
#pragma once

#include <cstdint>
#include <string_view>

namespace velkor::protocol {

enum class OverflowPolicy : std::uint8_t { DropOldest = 0, DropNewest = 1 };

// Disabled: never relays for others; Normal: battery floor from the relay
// settings; High: battery floor fixed at its lowest.
enum class RelayPriority : std::uint8_t { Disabled = 0, Normal = 1, High = 2 };

// "DropOldest", "DropNewest"
constexpr std::string_view variant_name(OverflowPolicy policy) {
  return policy == OverflowPolicy::DropNewest ? "DropNewest" : "DropOldest";
}

}  // namespace velkor::protocol
