// The log target of the engine's Nostr directory. Constant.
#pragma once

#include <string_view>

namespace velkor::engine {

inline constexpr std::string_view kDiscoveryLogTarget = "velkor::protocol::nostr_discovery";

}  // namespace velkor::engine
