// The log target of the transport layer and field helpers for its records.
// Constants and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/log/log.h"

namespace velkor::transport {

inline constexpr std::string_view kLogTarget = "velkor_transport::transport";

inline platform::log::Field field(std::string name, std::string_view value) {
  return {std::move(name), std::string(value)};
}

inline platform::log::Field field(std::string name, std::uint64_t value) {
  return {std::move(name), std::to_string(value)};
}

}  // namespace velkor::transport
