// Delays of the Welcome delivery and of the probes and re-sends around it:
// the jittered retry backoff and the fixed doubling schedules. Pure
// functions of their inputs (the caller passes the current time).
#pragma once

#include <cstdint>
#include <string_view>

#include "protocol/protocol_config.h"

namespace velkor::protocol {

// Delay before retrying a failed Welcome after `attempt` counted attempts:
// initial_delay_ms × backoff_multiplier^(attempt − 1), capped at
// max_delay_ms, times a factor in [0.8, 1.2) drawn from a keyless SipHash
// of (peer, attempt, now_ms), so equal inputs give equal delays. At least 1.
std::uint64_t welcome_retry_delay_ms(const RetryConfig& retry, std::string_view peer_id, std::uint32_t attempt,
                                     std::int64_t now_unix_ms);

// min(15 s × 2^min(step, 6), 600 s): 15, 30, 60, 120, 240, 480, then 600.
// Parks of an unreachable peer (step = parks so far − 1) and the backoff of
// confirmation probes after a failed probe send (step = earlier failures).
std::uint32_t park_delay_secs(std::uint32_t step);

// min(30 s × 2^min(repushes, 5), 600 s) between re-pushes of the local key
// package to a peer whose Welcome is still undelivered.
std::uint32_t key_package_repush_interval_secs(std::uint32_t repushes);

// min(40 s × 2^min(count, 8), 600 s): the window in which a further online
// report does not re-send an unconfirmed Welcome.
std::uint32_t presence_resend_window_secs(std::uint32_t count);

}  // namespace velkor::protocol
