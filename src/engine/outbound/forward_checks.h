// What every forward road refuses before anything is built: reserved
// content, file chunks and a forward count past 100. Pure.
#pragma once

#include <expected>

#include "core/forward_info.h"
#include "core/message.h"
#include "protocol/protocol_error.h"

namespace velkor::engine {

inline constexpr std::uint32_t kMaxForwardCount = 100;

// The forwarding record the message gets one hop further, or the
// InvalidArgument refusal.
std::expected<core::ForwardInfo, protocol::ProtocolError> checked_forward_info(const core::Message& original);

}  // namespace velkor::engine
