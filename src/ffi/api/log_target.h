// The log target of the host-API layer's own lines.
#pragma once

#include <string_view>

namespace velkor::ffi {

inline constexpr std::string_view kBindLogTarget = "velkor_bind";

}  // namespace velkor::ffi
