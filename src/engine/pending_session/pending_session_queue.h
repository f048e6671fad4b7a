// The pending-session queue: direct messages parked, per recipient and in
// queue order, until the recipient's session is confirmed, and the earliest
// moment one of them outlives its lifetime. Guarded by the engine's
// protocol lock; the engine's operations keep it (engine/pending_session).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/pending_session/pending_message.h"

namespace velkor::engine {

inline constexpr std::size_t kPendingPerRecipientCap = 64;
inline constexpr std::uint64_t kPendingPerRecipientBytes = 2'097'152;
inline constexpr std::size_t kPendingTotalCap = 4096;
inline constexpr std::uint64_t kPendingTotalBytes = 16'777'216;
inline constexpr std::size_t kPendingExpiriesPerPass = 64;

struct PendingSessionQueue {
  // A recipient's entry exists only while its list is non-empty.
  std::map<std::string, std::vector<protocol::PendingMessage>, std::less<>> by_recipient;
  std::optional<std::int64_t> next_expiry_ns;  // Unix nanoseconds

  std::size_t total_count() const;
};

// Unix nanoseconds `lifetime_ms` after `queued_at_ns`; none when the
// lifetime disables expiry (above the signed 64-bit range) or the deadline
// falls outside the representable time range.
std::optional<std::int64_t> pending_deadline(std::int64_t queued_at_ns, std::uint64_t lifetime_ms);

}  // namespace velkor::engine
