// Presence reports the host passes on from the Internet relay and the
// Reticulum gateway: the peer's link history, its waiting outbox messages,
// the discovery pass and the host's presence event.
#include "delivery/transport_outcomes.h"
#include "engine/velkor.h"
#include "platform/base/arith.h"

namespace velkor::engine {

void Velkor::on_peer_presence(std::string_view peer_id, bool online, std::optional<std::uint64_t> last_seen_ms,
                              PresenceSource source) {
  if (peer_id.empty() || peer_id == local_user_id_ || is_user_blocked(peer_id)) return;
  const platform::time::Instant now = clock_->now_monotonic();
  const protocol::TransportType kind =
      source == PresenceSource::Reticulum ? protocol::TransportType::Reticulum : protocol::TransportType::Internet;
  transport_outcomes_->record(peer_id, kind, online, true, now);
  if (online) {
    flush_outbox_for_peer(peer_id, kind);
    if (!presence_resend_throttled(peer_id)) {
      handle_neighbor_discovered(peer_id, kind);
      resend_unconfirmed_welcome_on_presence(peer_id);
    }
    reset_probe_schedule_on_presence(peer_id);
  } else {
    park_welcome_on_absence(peer_id);
  }
  std::optional<std::int64_t> last_seen;
  if (last_seen_ms) last_seen = clamp_cast<std::int64_t>(*last_seen_ms);
  deliver_event_quietly(ProtocolEvent::PresenceUpdated{
      .peer_id = std::string(peer_id),
      .status = online ? PresenceStatus::Online : PresenceStatus::Offline,
      .timestamp = clock_->now_unix_millis(),
      .last_seen_ms = last_seen,
      .source = source,
  });
}

void Velkor::handle_peer_presence(std::string_view peer_id, bool online, std::optional<std::uint64_t> last_seen_ms) {
  on_peer_presence(peer_id, online, last_seen_ms, PresenceSource::Internet);
}

}  // namespace velkor::engine
