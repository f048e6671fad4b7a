/*
 * Moves messages between the engine and a host that owns the real link. The two send calls check
 * the stored status and the peer table, then append to one outbound queue and wake the host
 * through its notifier; the host pulls one serialized frame at a time with get_next_message.
 * Received bytes go into the inbound queue, which receive pops. The host also drives status and
 * peers, and sends succeed only while the stored status is Available and the target is in the
 * table. Leaving Available, or stopping, empties the peers and both queues.
 */
#include "transport/wifi_direct/wifi_direct_transport.h"

#include <fmt/format.h>

namespace velkor::transport::wifi_direct {

using core::lock_or_recover;

namespace {

constexpr float kCongestionDivisor = 20.0F;

TransportError not_available() { return TransportError::not_available("Wi-Fi Direct transport is not available"); }

}  // namespace

WifiDirectTransport::WifiDirectTransport(std::shared_ptr<const platform::time::Clock> clock, WifiDirectConfig config)
    : clock_(std::move(clock)), config_(std::move(config)) {}

TransportStatus WifiDirectTransport::stored_status() const { return *lock_or_recover(status_); }

TransportStatus WifiDirectTransport::status() const {
  // Copied out first, so the status lock is already released when the peer lock is taken.
  const TransportStatus stored = stored_status();
  if (stored == TransportStatus::Available && lock_or_recover(peers_)->empty()) return TransportStatus::Connecting;
  return stored;
}

TransportMetrics WifiDirectTransport::metrics() const { return *lock_or_recover(metrics_); }

TransportResult<void> WifiDirectTransport::queue_for(std::string peer_id, const core::Message& message) {
  {
    // The metrics lock is taken while the queue lock is still held, so the recorded depth matches
    // this append and two senders cannot store their depths in the wrong order. Keep this nesting
    // order in new code.
    auto queue = lock_or_recover(outbound_messages_);
    queue->emplace_back(std::move(peer_id), message);
    lock_or_recover(metrics_)->set_queue_depth(queue->size(), kCongestionDivisor);
  }
  // The notifier is copied and called with no lock held, so it may call straight back into
  // get_next_message or replace itself without deadlocking. An empty notifier is skipped and the
  // message simply waits in the queue.
  const MessagesAvailableNotifier notifier = *lock_or_recover(on_messages_available_);
  if (notifier) notifier();
  return {};
}

TransportResult<void> WifiDirectTransport::send(const core::Message& message) {
  // Tests the stored status, not status(): with no peers status() reads Connecting, yet the caller
  // gets the peer_not_reachable error below.
  if (stored_status() != TransportStatus::Available) return std::unexpected(not_available());
  const bool known = lock_or_recover(peers_)->contains(message.recipient);
  if (!known) {
    return std::unexpected(
        TransportError::peer_not_reachable(fmt::format("peer stream: no stream has proved {}", message.recipient)));
  }
  return queue_for(message.recipient, message);
}

TransportResult<void> WifiDirectTransport::send_to_peer(std::string_view peer_id, const core::Message& message) {
  if (stored_status() != TransportStatus::Available) return std::unexpected(not_available());
  const bool known = lock_or_recover(peers_)->contains(peer_id);
  if (!known) {
    return std::unexpected(
        TransportError::peer_not_reachable(fmt::format("Wi-Fi Direct: {} is not a connected peer", peer_id)));
  }
  return queue_for(std::string(peer_id), message);
}

std::vector<ConnectedPeer> WifiDirectTransport::connected_peers() const {
  // add_peer does not look at the status, so the table can hold peers while the link is not
  // Available; they are hidden here and in the count until it is.
  if (stored_status() != TransportStatus::Available) return {};
  std::vector<ConnectedPeer> list;
  auto peers = lock_or_recover(peers_);
  list.reserve(peers->size());
  for (const auto& entry : *peers) list.push_back({entry.first, std::nullopt});
  return list;
}

std::size_t WifiDirectTransport::connected_peer_count() const {
  if (stored_status() != TransportStatus::Available) return 0;
  return lock_or_recover(peers_)->size();
}

TransportResult<std::optional<core::Message>> WifiDirectTransport::receive() { return pop_front(inbound_); }

TransportResult<void> WifiDirectTransport::stop() {
  *lock_or_recover(status_) = TransportStatus::Disconnected;
  reset_link();
  return {};
}

void WifiDirectTransport::set_status(TransportStatus status) {
  TransportStatus old;
  {
    // Reading the old value and writing the new one under one lock means that a change away from
    // Available is seen by exactly one caller. Available to Connecting resets the link; Connecting
    // to Disconnected does not.
    auto stored = lock_or_recover(status_);
    old = *stored;
    *stored = status;
  }
  if (old == TransportStatus::Available && status != TransportStatus::Available) reset_link();
}

// Takes the locks one after another, never nested, so it cannot deadlock with queue_for, which
// holds the queue and metrics locks together.
void WifiDirectTransport::reset_link() {
  lock_or_recover(peers_)->clear();
  lock_or_recover(outbound_messages_)->clear();
  lock_or_recover(inbound_)->clear();
  lock_or_recover(metrics_)->set_queue_depth(0, kCongestionDivisor);
}

TransportResult<void> WifiDirectTransport::on_data_received(ByteView bytes) { return push_received_bytes(inbound_, bytes); }

TransportResult<void> WifiDirectTransport::on_data_received_from(ByteView bytes, std::string_view peer_id) {
  return push_received_bytes_from(inbound_, bytes, peer_id);
}

TransportResult<std::optional<OutboundFrame>> WifiDirectTransport::get_next_message() {
  std::optional<std::pair<std::string, core::Message>> next;
  {
    auto queue = lock_or_recover(outbound_messages_);
    if (queue->empty()) return std::nullopt;
    // The message leaves the queue before it is serialized, so the slow part runs without the
    // lock. A message that fails to serialize is reported once and not queued again.
    next = std::move(queue->front());
    queue->pop_front();
  }
  auto bytes = serialize_for_transport(next->second);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return OutboundFrame{.key = std::move(next->first), .bytes = std::move(*bytes), .message = std::nullopt};
}

void WifiDirectTransport::set_on_messages_available(MessagesAvailableNotifier notifier) {
  // Declared outside the block so that the old notifier is destroyed after the lock is released;
  // its captured state may run code of its own on destruction.
  MessagesAvailableNotifier previous;
  {
    auto slot = lock_or_recover(on_messages_available_);
    previous = std::exchange(*slot, std::move(notifier));
  }
}

void WifiDirectTransport::add_peer(std::string peer_id) {
  const platform::time::Instant now = clock_->now_monotonic();
  lock_or_recover(peers_)->insert_or_assign(std::move(peer_id), now);
}

bool WifiDirectTransport::remove_peer(std::string_view peer_id) {
  // One lock covers both the lookup and the erase, which keeps the iterator valid. Messages
  // already queued for the peer are left in place.
  auto peers = lock_or_recover(peers_);
  const auto it = peers->find(peer_id);
  if (it == peers->end()) return false;
  peers->erase(it);
  return true;
}

}  // namespace velkor::transport::wifi_direct
