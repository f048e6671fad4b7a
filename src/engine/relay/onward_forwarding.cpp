// Onward forwarding, the first duty of every tick: queued frames whose
// hold-back has passed go to a few chosen neighbours (the recipient first
// when it is one), a held frame's redelivery goes to the neighbour it was
// queued for, frames nobody took for five seconds are offered to custody.
#include <algorithm>
#include <utility>

#include "engine/velkor.h"
#include "platform/base/arith.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "reliability/custody/custody_store.h"
#include "reliability/deterministic_id_hash.h"
#include "reliability/mesh_relay.h"
#include "reliability/relay_role.h"
#include "reliability/relay_schedule.h"
#include "transport/link_quality.h"
#include "transport/transport_manager.h"

namespace velkor::engine {

namespace log = platform::log;

using reliability::count_one;
using reliability::QueuedRelayFrame;
using transport::MeshNeighbor;

namespace {

// A due frame not sent on within this long after its due time is given up.
constexpr std::uint64_t kOverdueCutoffNanos = 5'000'000'000;

constexpr std::string_view kCauseForward = "forward";
constexpr std::string_view kCauseRedelivery = "custody_redelivery";

bool is_holder(const std::vector<std::string_view>& holders, std::string_view peer) {
  return std::find(holders.begin(), holders.end(), peer) != holders.end();
}

// The peers a relayed frame goes to: the recipient first when it is a
// neighbour, then up to `fan_out` neighbours that do not hold it yet (the
// best links, ties in the order every node computes alike).
std::vector<const MeshNeighbor*> forward_targets(const QueuedRelayFrame& entry,
                                                 const std::vector<MeshNeighbor>& neighbors,
                                                 std::string_view id_text, std::string_view own_user_id,
                                                 std::uint64_t fan_out) {
  // These are views into entry, so entry must outlive them. Peers that handed over a further copy
  // count as holders too.
  std::vector<std::string_view> holders{entry.message.sender};
  if (entry.arrival_peer) holders.push_back(*entry.arrival_peer);
  holders.insert(holders.end(), entry.holders.begin(), entry.holders.end());

  struct Candidate {
    const MeshNeighbor* neighbor;
    std::uint8_t score;
  };
  std::vector<Candidate> candidates;
  const MeshNeighbor* recipient = nullptr;
  for (const MeshNeighbor& n : neighbors) {
    // The recipient is noted even when it is among the holders, so the check on the next line can
    // keep it out of the candidates but not out of the targets.
    if (n.peer_id == entry.message.recipient) recipient = &n;
    if (!is_holder(holders, n.peer_id)) candidates.push_back({&n, transport::rssi_link_quality(n.rssi)});
  }
  if (candidates.size() > fan_out) {
    auto spread = [&](const Candidate& c) {
      // The frame id is part of the hash, so neighbours with equal scores can rank differently
      // from one frame to the next.
      return reliability::deterministic_id_hash({id_text, c.neighbor->peer_id, own_user_id});
    };
    std::stable_sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
      if (a.score != b.score) return a.score > b.score;
      return spread(a) < spread(b);
    });
    candidates.resize(fan_out);
  }
  std::vector<const MeshNeighbor*> targets;
  // The recipient comes on top of the trimmed list unless it already ranks in it. With fan_out 2
  // and A and B ranked best, recipient R gives R, A, B; if R and A rank best, the result is R, A.
  if (recipient != nullptr) targets.push_back(recipient);
  for (const Candidate& c : candidates) {
    if (c.neighbor != recipient) targets.push_back(c.neighbor);
  }
  return targets;
}

}  // namespace

// Sorts the queue into frames still waiting, frames too old and frames to send, and deals with the
// last two groups only once the queue has been rebuilt.
void Velkor::forward_queued_frames(platform::time::Instant now) {
  reliability::MeshRelayState& relay = *mesh_relay_;
  reliability::MeshRelayCounters& counters = relay.counters;
  relay.seen.prune_seen(now);
  // Most ticks find every frame still held back; the queue then stays as it is.
  if (std::none_of(relay.forward_queue.begin(), relay.forward_queue.end(),
                   [&](const QueuedRelayFrame& entry) { return entry.due_at <= now; })) {
    return;
  }

  // The queue is emptied into a local one first, since the loop pushes the frames that stay back
  // onto it and would otherwise change the container it iterates.
  std::deque<QueuedRelayFrame> queued = std::exchange(relay.forward_queue, {});
  std::vector<QueuedRelayFrame> expired;
  std::vector<QueuedRelayFrame> to_send;
  for (QueuedRelayFrame& entry : queued) {
    // This test comes first, so nanos_since is asked only about due times already reached. A frame
    // due at 10 s may still go at exactly 15 s and expires just after.
    if (entry.due_at > now) {
      relay.forward_queue.push_back(std::move(entry));
    } else if (now.nanos_since(entry.due_at) > kOverdueCutoffNanos) {
      // Forgetting the id lets admit_for_relay take a new copy, which it would otherwise turn away
      // as seen but no longer queued. A redelivery leaves the seen set alone.
      if (!entry.redelivery_neighbor) {
        relay.seen.forget_seen(reliability::SeenKey::of(entry.message));
        count_one(counters.expired);
      }
      expired.push_back(std::move(entry));
    } else if (relay.forward_budget_allows(relay_role_->budget, now)) {
      // Nothing is paid here; forward_one checks the budget again and spends tokens send by send,
      // so this frame may still be requeued.
      to_send.push_back(std::move(entry));
    } else {
      relay.forward_queue.push_back(std::move(entry));
      count_one(counters.budget_exhausted);
    }
  }
  for (QueuedRelayFrame& entry : expired) deposit_for_custody(std::move(entry));
  if (to_send.empty()) return;

  // One snapshot and one fan-out serve the whole batch. forward_one works with pointers into this
  // vector, so it must stay unchanged until the loop ends.
  const std::vector<MeshNeighbor> neighbors = transports_->mesh_neighbors();
  const std::uint64_t fan_out = reliability::relay_fan_out(relay_bias_factor(), config_.mesh_relay.fanout);
  for (QueuedRelayFrame& entry : to_send) forward_one(std::move(entry), neighbors, fan_out);
}

void Velkor::forward_one(QueuedRelayFrame entry, const std::vector<MeshNeighbor>& neighbors, std::uint64_t fan_out) {
  reliability::MeshRelayState& relay = *mesh_relay_;
  reliability::MeshRelayCounters& counters = relay.counters;
  // A reference into entry: nothing may read it after entry has been moved into requeue_or_drop.
  const core::Message& message = entry.message;
  const std::string id_text = message.id.to_string();
  const std::string_view cause = entry.redelivery_neighbor ? kCauseRedelivery : kCauseForward;

  std::vector<const MeshNeighbor*> targets;
  if (entry.redelivery_neighbor) {
    const auto marked = std::find_if(neighbors.begin(), neighbors.end(),
                                     [&](const MeshNeighbor& n) { return n.peer_id == *entry.redelivery_neighbor; });
    // When the marked neighbour is gone no other stands in for it: targets stays empty and the
    // frame goes to requeue_or_drop.
    if (marked != neighbors.end()) targets.push_back(&*marked);
  } else {
    targets = forward_targets(entry, neighbors, id_text, local_user_id_, fan_out);
  }

  bool any_sent = false;
  bool direct = false;
  if (targets.empty()) {
    // The sender and the arrival peer do not count here. If the sole neighbour is the one the
    // frame came from, the frame is requeued; if a neighbour has since handed us a copy, it is
    // finished and stays marked as seen.
    const bool held_by_neighbor =
        !entry.redelivery_neighbor && std::any_of(neighbors.begin(), neighbors.end(), [&](const MeshNeighbor& n) {
          return std::find(entry.holders.begin(), entry.holders.end(), n.peer_id) != entry.holders.end();
        });
    if (held_by_neighbor) {
      log::debug(kProtocolLogTarget, "Every onward neighbor already holds this frame",
                 {log::field("message_id", id_text)});
      count_one(counters.neighbour_held);
      return;
    }
    log::debug(kProtocolLogTarget, "No onward neighbor for this frame",
               {log::field("message_id", id_text), log::field("cause", cause)});
  }
  const bool recipient_first = !targets.empty() && targets.front()->peer_id == message.recipient;
  for (const MeshNeighbor* target : targets) {
    // Stopping after one success still counts the frame as relayed, and the remaining targets are
    // not tried later; stopping before any success requeues it.
    if (!relay.forward_budget_allows(relay_role_->budget, clock_->now_monotonic())) {
      count_one(counters.budget_exhausted);
      log::debug(kProtocolLogTarget, "At the forwarding limit; stopping this fan-out here",
                 {log::field("message_id", id_text)});
      break;
    }
    relay.spend_forward_tokens(relay_role_->budget);
    count_one(counters.send_attempts);
    auto sent = transports_->send_to_mesh_neighbor(target->peer_id, message);
    if (!sent) {
      log::debug(kProtocolLogTarget, "Could not forward to neighbor",
                 {log::field("message_id", id_text), log::field("next_hop", target->peer_id),
                  log::field("error", sent.error().display())});
      continue;
    }
    any_sent = true;
    const std::string_view link = protocol::transport_text(*sent);
    if (recipient_first && target->peer_id == message.recipient) {
      log::debug(kProtocolLogTarget, "Delivered to its recipient directly",
                 {log::field("message_id", id_text), log::field("next_hop", target->peer_id),
                  log::field("transport", link), log::field("cause", cause)});
      // The recipient has the frame, so the neighbours after it are skipped. Had its send failed,
      // they would have been tried in turn.
      direct = true;
      break;
    }
    log::debug(kProtocolLogTarget, "Forwarded frame to neighbor",
               {log::field("message_id", id_text), log::field("next_hop", target->peer_id),
                log::field("transport", link), log::field("hop_count", std::uint64_t{message.hop_count}),
                log::field("remaining_ttl", std::uint64_t{message.ttl}), log::field("cause", cause)});
  }

  if (!any_sent) return requeue_or_drop(std::move(entry));
  // A redelivery taken by a neighbour other than the recipient just ends in custody; one taken by
  // the recipient completes the handover, and the record is deleted if custody agrees.
  if (entry.redelivery_neighbor) {
    if (!direct) {
      custody_->end_redelivery(message.id);
    } else if (custody_->complete_handover(message.id)) {
      delete_custody_record(message.id);
    }
  }
  count_one(counters.frames_relayed);
  relay_role_->record_forward();
  emit_event(ProtocolEvent::MessageRelayed{.message_id = id_text,
                                           .sender = message.sender,
                                           .recipient = message.recipient,
                                           .hop_count = message.hop_count,
                                           .remaining_ttl = message.ttl});
}

// Nobody took the frame this tick: it waits for the next one while the
// queue has room (it expires five seconds after its due time).
void Velkor::requeue_or_drop(QueuedRelayFrame entry) {
  reliability::MeshRelayState& relay = *mesh_relay_;
  // due_at is kept, so repeated requeueing cannot extend a frame's life past the cutoff.
  if (relay.forward_queue.size() < config_.mesh_relay.queue_capacity) {
    relay.forward_queue.push_back(std::move(entry));
    count_one(relay.frames_requeued);
    return;
  }
  // With the queue full, a redelivery releases its hold in custody; an ordinary frame is dropped
  // and forgotten, so a later copy can be admitted.
  if (entry.redelivery_neighbor) return release_forward_hold(entry);
  relay.seen.forget_seen(reliability::SeenKey::of(entry.message));
  count_one(relay.counters.queue_full);
}

void Velkor::release_forward_hold(const QueuedRelayFrame& entry) { custody_->release_forward_hold(entry.message.id); }

}  // namespace velkor::engine
