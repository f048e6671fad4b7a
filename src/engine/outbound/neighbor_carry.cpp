// Neighbour carry: copies of a message for directly linked mesh neighbours
// that may carry it towards a recipient this device cannot reach, paid
// from the forwarding bucket that onward forwarding spends too.
#include <algorithm>

#include "delivery/outbox.h"
#include "engine/velkor.h"
#include "platform/base/arith.h"
#include "platform/log/log.h"
#include "protocol/reserved_prefixes.h"
#include "reliability/custody/custody_entry.h"
#include "reliability/custody/custody_receipts.h"
#include "reliability/deterministic_id_hash.h"
#include "reliability/mesh_relay.h"
#include "sealed/envelope.h"
#include "transport/link_quality.h"
#include "transport/transport_manager.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

// Best link first; equal qualities in the order every node computes alike.
std::vector<transport::MeshNeighbor> rank_targets(std::vector<transport::MeshNeighbor> neighbors,
                                                  std::string_view message_id, std::string_view own_id,
                                                  std::uint64_t fanout) {
  // Holds both sort keys beside the neighbour, so each is computed once and not again in every
  // comparison.
  struct Ranked {
    std::uint8_t quality;
    std::uint64_t spread;
    transport::MeshNeighbor neighbor;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(neighbors.size());
  for (transport::MeshNeighbor& n : neighbors) {
    // Hashed before the neighbour is moved into the list below. The message id is part of the
    // input, so equally good neighbours can rank differently from one message to the next.
    const std::uint64_t spread = reliability::deterministic_id_hash({message_id, n.peer_id, own_id});
    ranked.push_back({transport::rssi_link_quality(n.rssi), spread, std::move(n)});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    // Qualities 80, 80 and 50 with spreads 9, 4 and 1 sort as 80/4, 80/9, 50/1: the spread decides
    // between equals and never lifts a weaker link.
    if (a.quality != b.quality) return a.quality > b.quality;
    return a.spread < b.spread;
  });
  // At least one target and at most all of them: five neighbours with a fanout of 3 give three,
  // and a fanout of 0 still gives one.
  const std::size_t take = std::min<std::size_t>(ranked.size(), std::max<std::uint64_t>(fanout, 1));
  std::vector<transport::MeshNeighbor> targets;
  targets.reserve(take);
  for (std::size_t i = 0; i < take; ++i) targets.push_back(std::move(ranked[i].neighbor));
  return targets;
}

}  // namespace

std::optional<std::string_view> Velkor::custody_class_for(const core::Message& message) const {
  if (!message.content.starts_with(sealed::kMlsEncPrefix) || !outbound_.sync_body_custody_check) return std::nullopt;
  // The content is encrypted by now, so the class is judged from the plaintext in this device's
  // own resend record. Without that record the message travels without a custody class.
  const delivery::ResendRecord* record = outbox_->resend_record_for(message.id);
  if (record == nullptr || !record->plaintext.starts_with(protocol::kDataSyncPrefix)) return std::nullopt;
  const std::string_view body = std::string_view(record->plaintext).substr(protocol::kDataSyncPrefix.size());
  if (!outbound_.sync_body_custody_check(body)) return std::nullopt;
  return reliability::custody::kCustodyClassData;
}

// Returns how many neighbours took a copy. Zero is an ordinary result, not an error, and callers
// carry on with it.
std::uint32_t Velkor::hand_to_neighbors(const core::Message& message) {
  if (message.recipient == local_user_id_) return 0;
  std::vector<transport::MeshNeighbor> neighbors = transports_->mesh_neighbors();
  if (neighbors.empty()) return 0;
  const std::string id_text = message.id.to_string();
  // Marked before the first copy leaves, so a copy that comes back through the mesh is recognised
  // as already seen.
  mesh_relay_->seen.check_and_mark_seen(reliability::SeenKey::of(message));

  std::vector<transport::MeshNeighbor> targets;
  const auto recipient = std::find_if(neighbors.begin(), neighbors.end(), [&](const transport::MeshNeighbor& n) {
    return n.peer_id == message.recipient;
  });
  // A recipient who is a neighbour is the sole target, as further copies would only spend the
  // forwarding budget. Ranking is needed just when there are more neighbours than the fanout.
  if (recipient != neighbors.end()) {
    targets.push_back(std::move(*recipient));
  } else if (neighbors.size() <= config_.mesh_relay.fanout) {
    targets = std::move(neighbors);
  } else {
    targets = rank_targets(std::move(neighbors), id_text, local_user_id_, config_.mesh_relay.fanout);
  }

  const std::optional<std::string_view> custody_class = custody_class_for(message);
  reliability::MeshRelayCounters& counters = mesh_relay_->counters;
  std::uint32_t carried = 0;
  for (const transport::MeshNeighbor& target : targets) {
    // One token is taken per target before its send, and a failed send does not give it back. An
    // empty bucket ends the loop, since each remaining target would need a token too.
    if (!mesh_relay_->take_forward_token(clock_->now_monotonic())) {
      counters.budget_exhausted = saturating_add<std::uint64_t>(counters.budget_exhausted, 1);
      log::debug(kProtocolLogTarget, "At the forwarding limit; not handing this to further neighbors",
                 {log::field("message_id", id_text)});
      break;
    }
    counters.send_attempts = saturating_add<std::uint64_t>(counters.send_attempts, 1);
    // A neighbour already known as custodian of this message gets the plain frame, not a second
    // deposit.
    const bool deposit =
        custody_class && !custody_receipts_->is_custodian(message.id, target.peer_id, clock_->now_unix_millis());
    std::optional<core::Message> deposit_copy;
    if (deposit) {
      // The marker goes on a copy made for this target, so the original stays unmarked for the
      // other neighbours and for later sends.
      deposit_copy = message;
      deposit_copy->metadata.insert_or_assign(std::string(reliability::custody::kCustodyMetadataKey),
                                              std::string(*custody_class));
    }
    auto sent = transports_->send_to_mesh_neighbor(target.peer_id, deposit ? *deposit_copy : message);
    if (!sent) {
      log::debug(kProtocolLogTarget, "Neighbor could not take the message",
                 {log::field("message_id", id_text), log::field("next_hop", target.peer_id),
                  log::field("error", sent.error().display())});
      // One refusal does not end the carry; the next target is tried with a token of its own.
      continue;
    }
    log::debug(kProtocolLogTarget, "Handed message to a neighbor to carry",
               {log::field("message_id", id_text), log::field("recipient", message.recipient),
                log::field("next_hop", target.peer_id), log::field("transport", protocol::transport_text(*sent)),
                log::field("deposit", deposit ? "true" : "false")});
    // Its later transmissions are no first one, on any link.
    outbox_->note_carried(message.id);
    ++carried;
  }
  // A carried group copy may reach its member ahead of older ones.
  if (carried > 0) note_released_group_copy(message);
  // With three targets, tokens for all and one refusal, this is 2.
  return carried;
}

}  // namespace velkor::engine
