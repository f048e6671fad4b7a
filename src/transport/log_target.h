// The log target of the transport layer and field helpers for its records.
// Constants and pure functions.
#pragma once

#include <string_view>

#include "platform/log/log.h"

namespace velkor::transport {

inline constexpr std::string_view kLogTarget = "velkor_transport::transport";
inline constexpr std::string_view kManagerLogTarget = "velkor_transport::manager";

using platform::log::field;

}  // namespace velkor::transport
