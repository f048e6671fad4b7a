// The log target of mesh services and a field helper. Constants and pure
// functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/log/log.h"

namespace velkor::services {

inline constexpr std::string_view kLogTarget = "velkor_services::services";

inline platform::log::Field log_field(std::string name, std::string_view value) {
  return {std::move(name), std::string(value)};
}

inline platform::log::Field log_field(std::string name, std::uint64_t value) {
  return {std::move(name), std::to_string(value)};
}

}  // namespace velkor::services
