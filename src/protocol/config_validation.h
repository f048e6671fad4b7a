// Configuration validation: the ordered rules a ProtocolConfig must pass to
// run an engine; the first failing rule's message is the only result. Pure
// functions, thread-safe.
#pragma once

#include <cstdint>
#include <expected>

#include "protocol/protocol_config.h"
#include "protocol/protocol_error.h"

namespace velkor::protocol {

// The smallest byte quota that admits one replication frame.
inline constexpr std::uint64_t kReplicationFrameCeiling = 65'536;

// Biased forwards later than this are abandoned instead of sent.
inline constexpr std::uint64_t kOverdueCutoffMs = 5000;

// ProtocolError::InvalidConfig carrying the first failing rule's message;
// the custody rules come last.
std::expected<void, ProtocolError> validate_config(const ProtocolConfig& config);

// The custody rules alone; only validate_config calls it.
std::expected<void, ProtocolError> validate_custody_config(const ProtocolConfig& config);

}  // namespace velkor::protocol
