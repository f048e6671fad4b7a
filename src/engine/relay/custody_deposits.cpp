// The custodian's side of custody: a frame the forwarding queue gave up is
// offered to the deposit, a taken frame is persisted and answered with a
// receipt to its depositor, and held frames are queued toward a newly
// discovered neighbour that may deliver or carry them.
#include <algorithm>

#include "engine/inbound/inbound_state.h"
#include "engine/mls/mls_state.h"
#include "engine/sessions/session_layer_state.h"
#include "engine/velkor.h"
#include "platform/log/log.h"
#include "reliability/custody/custody_deposit.h"
#include "reliability/custody/custody_receipt.h"
#include "reliability/custody/custody_store.h"
#include "reliability/deduplicator.h"
#include "reliability/mesh_relay.h"
#include "transport/transport_manager.h"

namespace velkor::engine {

namespace log = platform::log;

using reliability::custody::kCustodianLogTarget;

// Takes frames the forwarding queue gave up into custody, acknowledges them to the depositor and
// later queues copies toward neighbours. A new frame passes through the deposit, the stored record
// and the receipt; a redelivery copy only has its hold released, because the frame itself is still
// held. The hand-over at the end of the file creates those copies and marks them with the
// neighbour they are for, so a copy that fails comes back here and can be tried again. The custody
// store is the state these steps share.
void Velkor::deposit_for_custody(reliability::QueuedRelayFrame frame) {
  // A redelivery copy of a frame held here: the frame stays held and the
  // neighbour may be tried again.
  if (frame.redelivery_neighbor) return release_forward_hold(frame);
  const bool may_carry = may_carry_traffic();
  // The id and the depositor are copied out first, since the deposit moves the frame's contents
  // away and both are needed afterwards.
  const platform::codec::Uuid id = frame.message.id;
  const std::string depositor = frame.arrival_peer.value_or(std::string());
  // Known depositors are those with a confirmed one-to-one session; any
  // other is a stranger.
  const bool depositor_known = sessions_->confirmed_sessions.contains(depositor);
  auto outcome = reliability::custody::deposit_for_custody(
      *custody_,
      {.message = std::move(frame.message),
       .arrival_peer = std::move(frame.arrival_peer),
       .custody_class = std::move(frame.custody_class)},
      depositor_known, may_carry, clock_->now_unix_millis());
  // Done before the outcome is checked, so records of evicted frames are deleted even when the new
  // frame was not taken.
  for (const platform::codec::Uuid& evicted : outcome.evicted) delete_custody_record(evicted);
  if (outcome.kind != reliability::custody::CustodyDepositOutcome::Kind::Taken) return;
  if (const reliability::custody::CustodyEntry* taken = custody_->find(id)) persist_custody_record(*taken);
  send_custody_receipt(depositor, id);
}

// A withheld or failed receipt changes only a counter; the frame stays in custody. Each call ends
// in exactly one count, sent or not sent, here or in transmit_custody_receipt.
void Velkor::send_custody_receipt(std::string_view depositor, const platform::codec::Uuid& held) {
  if (!advertises_custody(depositor)) {
    log::debug(kCustodianLogTarget, "Receipt withheld: the depositor does not advertise the custody entry",
               {log::field("depositor", depositor)});
    return custody_->count_receipt_not_sent();
  }
  if (!mls_initialized()) return custody_->count_receipt_not_sent();
  transmit_custody_receipt(depositor, held);
}

// Builds, signs, marks as seen and sends, in that order; a failure to build, sign or send stops
// there and is counted as not sent. Nothing here retries.
void Velkor::transmit_custody_receipt(std::string_view depositor, const platform::codec::Uuid& held) {
  const reliability::custody::CustodyReceipt receipt{.id = held.to_string(), .hold_ms = custody_->config().hold_ms};
  auto built = build_control_message(depositor, receipt.to_content(), std::nullopt, std::nullopt, std::nullopt);
  if (!built) {
    log::warn(kCustodianLogTarget, "Could not build a custody receipt",
              {log::field("depositor", depositor), log::field("error", built.error().display())});
    return custody_->count_receipt_not_sent();
  }
  if (auto signed_receipt = sign_control_message(*built); !signed_receipt) {
    log::warn(kCustodianLogTarget, "Could not sign a custody receipt",
              {log::field("depositor", depositor), log::field("error", signed_receipt.error().display())});
    return custody_->count_receipt_not_sent();
  }
  const reliability::SeenKey key = own_seen_key(built->id);
  // Both seen sets learn the receipt's id before it leaves, so a copy coming back over the mesh is
  // recognised as already seen.
  deduplicator_->record_outbound(key);
  mesh_relay_->seen.check_and_mark_seen(key);
  // Addressed directly to the neighbour the frame came from, so the receipt is dropped if that
  // link is gone.
  auto sent = transports_->send_to_mesh_neighbor(depositor, *built);
  if (!sent) {
    log::debug(kCustodianLogTarget, "Dropped a custody receipt: the arrival link is gone",
               {log::field("depositor", depositor), log::field("held", receipt.id),
                log::field("error", sent.error().display())});
    return custody_->count_receipt_not_sent();
  }
  log::debug(kCustodianLogTarget, "Sent a custody receipt",
             {log::field("depositor", depositor), log::field("held", receipt.id),
              log::field("transport", protocol::transport_text(*sent))});
  custody_->count_receipt_sent();
}

// Reads the same set that custody_capable_peers hands out for modification; the two must keep
// using the same index.
bool Velkor::advertises_custody(std::string_view peer_id) const {
  return mls_->capabilities.data_peers[6].contains(peer_id);
}

std::set<std::string, std::less<>>& Velkor::custody_capable_peers() { return mls_->capabilities.data_peers[6]; }

// Does nothing unless custody and relaying are enabled, frames are held, the peer is currently a
// mesh neighbour and this node may carry traffic.
void Velkor::hand_held_frames_to(std::string_view peer) {
  if (!custody_->config().enabled || custody_->empty() || !config_.relay.relaying_enabled ||
      config_.relay.priority == RelayPriority::Disabled) {
    return;
  }
  const std::vector<transport::MeshNeighbor> neighbors = transports_->mesh_neighbors();
  if (std::none_of(neighbors.begin(), neighbors.end(),
                   [&](const transport::MeshNeighbor& n) { return n.peer_id == peer; })) {
    return;
  }
  if (!may_carry_traffic()) return;

  reliability::MeshRelayState& relay = *mesh_relay_;
  const platform::time::Instant now = clock_->now_monotonic();
  for (const platform::codec::Uuid& id : custody_->select_for_neighbor(peer)) {
    const reliability::custody::CustodyEntry* held = custody_->find(id);
    // A frame no longer held or not allowed by the peer's rate limit is skipped, and the loop goes
    // on with the next one.
    if (held == nullptr || !relay.rate_limit_allows(peer, now)) continue;
    // When the queue is full, a frame of lower priority has to make room. If none can, the
    // hand-over ends; the remaining frames stay held and are not marked as queued.
    if (relay.forward_queue.size() >= config_.mesh_relay.queue_capacity &&
        !relay.evict_lower_priority(held->message.priority, now)) {
      return;
    }
    // The message is copied, so custody keeps its own. Setting redelivery_neighbor is what lets
    // deposit_for_custody and erase_custody tell this copy from a relayed frame.
    relay.forward_queue.push_back(reliability::QueuedRelayFrame{.message = held->message,
                                                                .holders = {},
                                                                .arrival_peer = std::nullopt,
                                                                .custody_class = std::nullopt,
                                                                .redelivery_neighbor = std::string(peer),
                                                                .due_at = now});
    // Marked only once the copy is in the queue, so a frame skipped above is not recorded as on
    // its way to this peer.
    custody_->mark_queued(id, peer);
  }
}

}  // namespace velkor::engine
