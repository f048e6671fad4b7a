/*
 * Holds acknowledgement frames in a bounded queue that one method fills and another empties in one
 * go.
 */
#include "delivery/unrouted_acks.h"

#include <algorithm>
#include <utility>

#include "platform/log/log.h"

namespace velkor::delivery {

namespace {

constexpr std::string_view kLogTarget = "velkor::protocol";

std::optional<std::string_view> acknowledged_id(const core::Message& frame) {
  const auto it = frame.metadata.find(std::string(protocol::kAckForKey));
  if (it == frame.metadata.end()) return std::nullopt;
  return it->second;
}

}  // namespace

void UnroutedAcks::queue(core::Message frame, protocol::TransportType inbound, platform::time::Instant queued_at) {
  const std::optional<std::string_view> key = acknowledged_id(frame);
  // Runs before the size check, so replacing a frame in a full queue frees a place and costs no
  // other frame.
  std::erase_if(held_, [&](const UnroutedAck& held) {
    return held.frame.recipient == frame.recipient && acknowledged_id(held.frame) == key;
  });
  if (held_.size() >= kMaxUnroutedAcks) {
    held_.pop_front();
    platform::log::warn(kLogTarget, "Unrouted acknowledgement queue full; dropped the oldest");
  }
  // key views the frame's own metadata, so the frame may be moved only once the comparison is
  // done.
  held_.push_back(UnroutedAck{.frame = std::move(frame), .inbound = inbound, .queued_at = queued_at});
}

}  // namespace velkor::delivery
