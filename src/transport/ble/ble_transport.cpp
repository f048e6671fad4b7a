/*
 * Sends and receives messages over the BLE link on behalf of a host that moves the actual frames.
 * Outgoing messages are queued whole with their encoding, and get_next_fragment cuts one into
 * frames when the host pulls and no cut frame is waiting. Incoming frames go through
 * process_fragment, and a message it yields lands in the inbound queue that receive drains.
 * Status, peers, frame sizes, queues and callbacks sit behind separate locks, held briefly.
 * Sending needs the status Available, and leaving that status clears the link's peers, queues and
 * partial assemblies.
 */
#include "transport/ble/ble_transport.h"

#include <fmt/format.h>

#include "platform/log/log.h"
#include "transport/ble/fragment_frame.h"
#include "transport/ingress.h"
#include "transport/ble/log_target.h"
#include "transport/log_target.h"

namespace velkor::transport::ble {

namespace log = platform::log;
using core::lock_or_recover;

namespace {

constexpr float kCongestionDivisor = 50.0F;

TransportError not_available(TransportStatus status) {
  return TransportError::not_available(fmt::format("BLE transport is not available (status: {})", status_name(status)));
}

}  // namespace

// The clock must not be null, since it is read right here. The marks read it through clock_
// because the parameter has already been moved from, so clock_ has to stay declared before
// send_marks_.
BleTransport::BleTransport(std::shared_ptr<const platform::time::Clock> clock)
    : clock_(std::move(clock)), send_marks_(SendMarks(clock_->now_unix_millis())) {}

TransportStatus BleTransport::status() const { return *lock_or_recover(status_); }

TransportMetrics BleTransport::metrics() const { return *lock_or_recover(metrics_); }

// A message not yet cut counts as one, however many frames it will need: two waiting messages and
// three cut frames give a depth of 5. The locks are taken one after another, so callers must hold
// none of these three.
void BleTransport::refresh_queue_metrics() {
  const std::size_t messages = lock_or_recover(outbound_messages_)->size();
  const std::size_t fragments = lock_or_recover(outbound_fragments_)->size();
  lock_or_recover(metrics_)->set_queue_depth(messages + fragments, kCongestionDivisor);
}

void BleTransport::notify() {
  // Copied out so that the callback runs with the slot unlocked and may itself replace the
  // notifier or pull a frame.
  const MessagesAvailableNotifier notifier = *lock_or_recover(on_messages_available_);
  if (notifier) notifier();
}

TransportResult<void> BleTransport::queue_for(std::string peer_id, const core::Message& message) {
  auto encoded = serialize_for_transport(message);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  const std::uint64_t digest = send_digest(*encoded);
  // Judged by the peer's frame size at this moment. The size may shrink before the message is cut,
  // which is why get_next_fragment has to cope with a cut that fails.
  if (auto fits = check_fragment_budget(frame_size_for(peer_id), message, encoded->size(), digest); !fits) {
    return fits;
  }
  // The encoding and digest travel with the message, so the later cut works on the very bytes that
  // were measured here and does not serialize again.
  lock_or_recover(outbound_messages_)
      ->push_back(QueuedMessage{
          .peer_id = std::move(peer_id), .message = message, .encoding = std::move(*encoded), .digest = digest});
  refresh_queue_metrics();
  notify();
  return {};
}

TransportResult<void> BleTransport::send(const core::Message& message) {
  if (const TransportStatus current = status(); current != TransportStatus::Available) {
    return std::unexpected(not_available(current));
  }
  const std::string& recipient = message.recipient;
  bool known = false;
  std::size_t connected = 0;
  {
    // Both answers come from one hold of the lock, so they describe the same set of peers.
    auto peers = lock_or_recover(peers_);
    known = peers->contains(recipient);
    connected = peers->size();
  }
  if (known) return queue_for(recipient, message);
  // What even the largest frames cannot carry (with the room a first send
  // leaves) is too large whether or not the peer is in range, so that it is
  // never deferred to wait for it.
  auto encoded = serialize_for_transport(message);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  // Without a digest the check refuses a first send that lacks its spare room, but lets a resend
  // pass up to the full budget; whether its marked form fits is settled in queue_for once there is
  // a peer.
  if (auto fits = check_fragment_budget(MAX_PEER_MTU, message, encoded->size(), std::nullopt); !fits) return fits;
  // With no peers at all, a missing recipient is ordinary and goes unlogged.
  if (connected > 0) {
    recipient_not_among_peers_count_.fetch_add(1);
    log::warn(kBleTarget,
              "ble: send recipient is not among the connected BLE peers while other peers are connected — likely a "
              "recipient↔device-id keying mismatch; this send will fall back off BLE",
              {field("recipient", recipient), field("connected_peers", connected)});
  }
  return std::unexpected(
      TransportError::peer_not_reachable(fmt::format("BLE: no connected peer for recipient {}", recipient)));
}

// Goes by the peer named here and does not look at the message's recipient, so the two may differ.
TransportResult<void> BleTransport::send_to_peer(std::string_view peer_id, const core::Message& message) {
  if (const TransportStatus current = status(); current != TransportStatus::Available) {
    return std::unexpected(not_available(current));
  }
  const bool known = lock_or_recover(peers_)->contains(peer_id);
  if (!known) {
    return std::unexpected(TransportError::peer_not_reachable(fmt::format("BLE: {} is not a connected peer", peer_id)));
  }
  return queue_for(std::string(peer_id), message);
}

std::vector<ConnectedPeer> BleTransport::connected_peers() const {
  if (status() != TransportStatus::Available) return {};
  std::vector<ConnectedPeer> list;
  auto peers = lock_or_recover(peers_);
  list.reserve(peers->size());
  for (const auto& [id, peer] : *peers) list.push_back({peer.id, peer.rssi});
  return list;
}

std::size_t BleTransport::connected_peer_count() const {
  if (status() != TransportStatus::Available) return 0;
  return lock_or_recover(peers_)->size();
}

TransportResult<std::optional<core::Message>> BleTransport::receive() { return pop_front(inbound_); }

TransportResult<void> BleTransport::start() {
  *lock_or_recover(status_) = TransportStatus::Available;
  return {};
}

TransportResult<void> BleTransport::stop() {
  *lock_or_recover(status_) = TransportStatus::Disconnected;
  // Runs whatever the status was before, unlike set_status, which resets just on the step out of
  // Available.
  reset_link();
  return {};
}

void BleTransport::set_status(TransportStatus status) {
  TransportStatus old;
  {
    auto stored = lock_or_recover(status_);
    old = *stored;
    *stored = status;
  }
  // The status lock is released by now, so the reset takes its locks without holding this one.
  // Going from one unavailable status to another clears nothing.
  if (old == TransportStatus::Available && status != TransportStatus::Available) reset_link();
}

// Leaves the send marks, the unsendable list and the callbacks in place, so failures recorded
// before a reset can still be collected after it.
void BleTransport::reset_link() {
  lock_or_recover(peers_)->clear();
  lock_or_recover(peer_mtus_)->clear();
  {
    // One hold for all three, so a fragment arriving on another thread cannot find some cleared
    // and others not.
    auto assemblies = lock_or_recover(assemblies_);
    assemblies->table.clear();
    assemblies->kept.clear();
    assemblies->completed.clear();
  }
  lock_or_recover(outbound_messages_)->clear();
  lock_or_recover(outbound_fragments_)->clear();
  lock_or_recover(inbound_)->clear();
  refresh_queue_metrics();
}

// Cutting waits until the frame queue is empty, so a message is cut to the frame size its peer has
// at that time, and frames already cut keep theirs. An empty result means there is nothing to
// send.
TransportResult<std::optional<OutboundFrame>> BleTransport::get_next_fragment() {
  auto take_fragment = [this]() -> std::optional<OutboundFrame> {
    auto queue = lock_or_recover(outbound_fragments_);
    if (queue->empty()) return std::nullopt;
    OutboundFrame frame = std::move(queue->front());
    queue->pop_front();
    return frame;
  };
  if (auto frame = take_fragment()) {
    refresh_queue_metrics();
    return frame;
  }
  // A message its peer's frame size can no longer carry (the size shrank
  // after it was queued) is dropped for the engine to fail, and the pull
  // goes on with the next one so that it holds up nothing behind it.
  std::optional<QueuedMessage> next;
  TransportResult<std::vector<Bytes>> frames;
  while (true) {
    // Without this, an empty queue would leave the message that just failed in place, and the loop
    // would cut it again without end.
    next.reset();
    {
      auto queue = lock_or_recover(outbound_messages_);
      if (!queue->empty()) {
        next = std::move(queue->front());
        queue->pop_front();
      }
    }
    if (!next) {
      refresh_queue_metrics();
      return std::nullopt;
    }
    frames = cut_into_frames(next->peer_id, next->message, next->encoding, next->digest);
    if (frames) break;
    log::warn(kBleTarget, "ble: dropped a queued message its peer's frame size cannot carry",
              {field("message_id", next->message.id.to_string()), field("peer", next->peer_id),
               field("error", frames.error().display())});
    // The error is moved out only after the log line has read it; the next pass assigns frames
    // afresh.
    lock_or_recover(unsendable_)->push_back({.message_id = next->message.id, .reason = std::move(frames.error())});
    refresh_queue_metrics();
  }
  {
    // Held across the whole loop so that one message's frames stay together even if another thread
    // queues its own.
    auto queue = lock_or_recover(outbound_fragments_);
    for (Bytes& frame : *frames) {
      queue->push_back({.key = next->peer_id, .bytes = std::move(frame), .message = std::nullopt});
    }
  }
  refresh_queue_metrics();
  // May come back empty if another thread took the frames or reset the link in between.
  auto frame = take_fragment();
  refresh_queue_metrics();
  return frame;
}

// Swaps in an empty list under the lock, so an entry is handed out once.
std::vector<UnsendableMessage> BleTransport::take_unsendable() { return std::exchange(*lock_or_recover(unsendable_), {}); }

void BleTransport::set_on_messages_available(MessagesAvailableNotifier notifier) {
  // Declared outside the scope so that the old callback is destroyed after the lock is released,
  // in case its captured state calls back into the transport. A call already under way on a copy
  // may still finish after this returns.
  MessagesAvailableNotifier previous;
  {
    auto slot = lock_or_recover(on_messages_available_);
    previous = std::exchange(*slot, std::move(notifier));
  }
}

void BleTransport::set_protocol_callback(EvictionCallback callback) {
  EvictionCallback previous;
  {
    auto slot = lock_or_recover(protocol_callback_);
    previous = std::exchange(*slot, std::move(callback));
  }
}

// A report below the default size removes the entry instead of raising it to the floor, and the
// peer then gets the default; one above MAX_PEER_MTU is cut down to it.
void BleTransport::set_peer_mtu(std::string_view peer_id, std::uint32_t max_payload) {
  if (max_payload >= DEFAULT_MAX_FRAGMENT_SIZE) {
    const std::uint32_t stored = std::min(max_payload, MAX_PEER_MTU);
    log::debug(kBleTarget, "ble: stored per-peer MTU",
               {field("peer", peer_id), field("raw", max_payload), field("clamped", stored)});
    lock_or_recover(peer_mtus_)->insert_or_assign(std::string(peer_id), stored);
    return;
  }
  undersized_mtu_reports_.fetch_add(1);
  log::warn(kBleTarget, "ble: undersized MTU report; dropping stored entry and falling back",
            {field("peer", peer_id), field("max_payload", max_payload), field("floor", DEFAULT_MAX_FRAGMENT_SIZE)});
  auto mtus = lock_or_recover(peer_mtus_);
  if (auto it = mtus->find(peer_id); it != mtus->end()) mtus->erase(it);
}

void BleTransport::clear_peer_mtu(std::string_view peer_id) {
  log::debug(kBleTarget, "ble: cleared per-peer MTU", {field("peer", peer_id)});
  auto mtus = lock_or_recover(peer_mtus_);
  if (auto it = mtus->find(peer_id); it != mtus->end()) mtus->erase(it);
}

void BleTransport::add_peer(BlePeer peer) {
  // Copied because the peer is moved into the map as well and must keep its own id, which
  // connected_peers reads.
  std::string id = peer.id;
  lock_or_recover(peers_)->insert_or_assign(std::move(id), std::move(peer));
}

// The frame size goes too, so a peer that returns starts from the default until it reports again.
// Messages queued for it stay queued.
void BleTransport::remove_peer(std::string_view peer_id) {
  {
    auto peers = lock_or_recover(peers_);
    if (auto it = peers->find(peer_id); it != peers->end()) peers->erase(it);
  }
  auto mtus = lock_or_recover(peer_mtus_);
  if (auto it = mtus->find(peer_id); it != mtus->end()) mtus->erase(it);
}

// A frame that cannot be parsed, stored or decoded is logged and still reported as success; the
// one error returned is a refused peer id on a finished message.
TransportResult<void> BleTransport::ingest(ByteView frame, std::optional<std::string_view> from) {
  auto result = process_fragment(frame, from);
  if (!result) {
    log::warn(kBleTarget, "Error processing fragment, dropping bad fragment", {field("error", result.error().display())});
    return {};
  }
  if (!*result) {
    log::debug(kBleTarget, "Fragment received, more needed for complete message");
    return {};
  }
  core::Message message = std::move(**result);
  if (from) {
    if (auto set = message.set_transport_peer_id(std::string(*from)); !set) {
      return std::unexpected(TransportError::core(std::move(set.error())));
    }
  }
  // Taken before the message is moved into the queue, for the log line below.
  const std::string id = message.id.to_string();
  lock_or_recover(inbound_)->push_back(std::move(message));
  log::debug(kBleTarget,
             from ? "Complete message assembled from fragments (with peer identity)"
                  : "Complete message assembled from fragments",
             {field("message_id", id)});
  return {};
}

TransportResult<void> BleTransport::on_fragment_received(ByteView frame) { return ingest(frame, std::nullopt); }

TransportResult<void> BleTransport::on_fragment_received_from(ByteView frame, std::string_view peer_id) {
  // An empty id counts as no identity: the message gets no transport peer id, and the frame is not
  // credited to a peer in the resend tracking.
  if (peer_id.empty()) return ingest(frame, std::nullopt);
  return ingest(frame, peer_id);
}

}  // namespace velkor::transport::ble
