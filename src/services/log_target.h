// The log target of mesh services and a field helper. Constants and pure
// functions.
#pragma once

#include <string_view>

#include "platform/log/log.h"

namespace velkor::services {

inline constexpr std::string_view kLogTarget = "velkor_services::services";

using platform::log::field;

}  // namespace velkor::services
