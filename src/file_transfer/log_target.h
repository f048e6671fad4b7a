// The log target of the file-transfer component and a field helper.
// Constants and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/log/log.h"

namespace velkor::file_transfer {

inline constexpr std::string_view kLogTarget = "velkor::file_transfer";

inline platform::log::Field log_field(std::string name, std::string_view value) {
  return {std::move(name), std::string(value)};
}

inline platform::log::Field log_field(std::string name, std::uint64_t value) {
  return {std::move(name), std::to_string(value)};
}

}  // namespace velkor::file_transfer
