// The log target of the MLS manager's lines. Constants.
#pragma once

#include <string_view>

namespace velkor::mls {

inline constexpr std::string_view kManagerLogTarget = "velkor_mls::manager";

}  // namespace velkor::mls
