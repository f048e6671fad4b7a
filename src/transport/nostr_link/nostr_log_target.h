// The log target of the Nostr link. Constant.
#pragma once

#include <string_view>

namespace velkor::transport {

inline constexpr std::string_view kNostrLogTarget = "velkor_transport::nostr";

}  // namespace velkor::transport
