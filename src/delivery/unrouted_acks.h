// UnroutedAcks: delivery acknowledgement frames that found no way back to
// their sender yet, oldest first, at most one per (recipient, acknowledged
// message) and 500 in all. Engine-free; not internally locked (the
// engine's protocol lock guards it). Memory only.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/message.h"
#include "platform/time/clock.h"
#include "protocol/ack_metadata_keys.h"
#include "protocol/transport_type.h"

namespace velkor::delivery {

inline constexpr std::size_t kMaxUnroutedAcks = 500;

struct UnroutedAck {
  core::Message frame;
  protocol::TransportType inbound = protocol::TransportType::Internet;  // where the acknowledged message came in
  platform::time::Instant queued_at;
};

class UnroutedAcks {
 public:
  // Replaces any held frame for the same recipient and acknowledged message
  // (two frames without "ack_for" count as the same), drops the oldest when
  // full (with a WARN line), then appends at the back.
  void queue(core::Message frame, protocol::TransportType inbound, platform::time::Instant queued_at);

  // Every held frame in queue order; the queue is left empty.
  std::deque<UnroutedAck> take_all() { return std::exchange(held_, {}); }

  std::size_t size() const { return held_.size(); }
  const std::deque<UnroutedAck>& held() const { return held_; }

 private:
  std::deque<UnroutedAck> held_;
};

}  // namespace velkor::delivery
