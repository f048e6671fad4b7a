// The log targets of the MLS manager's lines, by the code that writes them. Constants.
#pragma once

#include <string_view>

namespace velkor::mls {

inline constexpr std::string_view kManagerLogTarget = "velkor_mls::manager";
inline constexpr std::string_view kGroupLogTarget = "velkor_mls::group";
inline constexpr std::string_view kSessionLogTarget = "velkor_mls::session";

}  // namespace velkor::mls
