// The host-side rule for the id of a service being registered. Pure
// function.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace velkor::services {

inline constexpr std::size_t kMaxServiceIdBytes = 256;

// The reason an id cannot be registered, checked in this order: "service
// ID cannot be empty", "service ID cannot be whitespace-only", "service ID
// exceeds maximum length of 256", "service ID cannot start with '__'
// (reserved for protocol internals)". The host layer reports it after
// "Invalid service ID: ".
std::expected<void, std::string> check_service_id(std::string_view service_id);

}  // namespace velkor::services
