// The relay broadcasts awaiting their delivery report: what each needs to
// be re-sent as one broadcast or re-delivered per member, bounded at 64.
// Value types and pure functions over the tracker of the group-mesh state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/forward_info.h"
#include "core/message_priority.h"
#include "platform/time/clock.h"

namespace velkor::group_mesh {

inline constexpr std::string_view kRelayBroadcastPrefix = "__GRP_RELAY_BCAST__";
// The relay capability a broadcast needs.
inline constexpr std::string_view kGroupDeliveryCapability = "group_delivery_v3";
inline constexpr std::size_t kMaxRelayBroadcasts = 64;
// Sends of one broadcast before it goes per member.
inline constexpr std::uint32_t kMaxRelayBroadcastSends = 3;
inline constexpr std::uint64_t kRelayBroadcastReportWaitNanos = 60'000'000'000;

struct RelayBroadcastEntry {
  std::string group_id;
  std::string ciphertext;  // standard padded base64
  std::optional<std::string> reply_to;
  std::optional<core::ForwardInfo> forward_info;
  std::uint64_t epoch = 0;
  platform::time::Instant sent_at;  // the last send (monotonic: a clock set back delays no re-send)
  std::uint32_t attempts = 0;
  core::MessagePriority priority = core::MessagePriority::Medium;
  friend bool operator==(const RelayBroadcastEntry&, const RelayBroadcastEntry&) = default;
};

// Broadcast message id to its entry.
using RelayBroadcasts = std::map<std::string, RelayBroadcastEntry, std::less<>>;

// The entry with the oldest send (the first visited on a tie); end() when
// empty.
RelayBroadcasts::const_iterator oldest_relay_broadcast(const RelayBroadcasts& broadcasts);

// The ids of the entries last sent kRelayBroadcastReportWaitNanos or longer
// before `now`, in map order.
std::vector<std::string> relay_broadcasts_due(const RelayBroadcasts& broadcasts, platform::time::Instant now);

}  // namespace velkor::group_mesh
