// Delivery acknowledgement frames and their way back to the sender: the
// inbound link, another link, or the mesh neighbours; held when none.
#include "core/path_component.h"
#include "delivery/sent_acks.h"
#include "delivery/unrouted_acks.h"
#include "protocol/ack_metadata_keys.h"
#include "engine/velkor.h"
#include "mls/control/ack_proof.h"
#include "platform/log/log.h"
#include "transport/transport_manager.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;
using protocol::TransportType;

namespace {

// Builds a low-priority message without content whose metadata names the acknowledged message, its
// hop count and the transport it came in on, then offers it to one route after another.
// build_ack_message unpacks a received message for send_delivery_ack, which draws on the register
// of sent acknowledgements so that repeats match, and adds a proof where it can.
// route_acknowledgement tries the routes, and send_or_hold_ack queues the frame when it reports
// that none took it.
constexpr std::uint8_t kDefaultAckTtl = 8;

bool is_mesh(TransportType kind) { return kind == TransportType::Ble || kind == TransportType::WifiDirect; }

}  // namespace

std::expected<void, ProtocolError> Velkor::build_ack_message(const core::Message& received, TransportType inbound,
                                                             bool unopened) {
  return send_delivery_ack(received.sender, received.id.to_string(), received.hop_count, inbound,
                           AckProofSource::of(received, unopened));
}

// Checks the local user and app ids before building, so a bad one returns an error with nothing
// remembered or sent. A frame that finds no route is held and still counts as success.
std::expected<void, ProtocolError> Velkor::send_delivery_ack(std::string_view recipient, std::string ack_for,
                                                             std::uint32_t hop_count, TransportType inbound,
                                                             const AckProofSource& source) {
  if (auto own = core::check_user_id(local_user_id_); !own) return std::unexpected(ProtocolError::core(own.error()));
  if (auto app = core::check_app_id(config_.app_id); !app) return std::unexpected(ProtocolError::core(app.error()));
  // ack_for is moved into this key, so the code below has to read from.ack_for.
  delivery::AckedFrom from{
      .recipient = std::string(recipient), .ack_for = std::move(ack_for), .hop_count = hop_count, .inbound = inbound};
  auto builder = core::Message::builder(local_user_id_, from.recipient, config_.app_id);
  // requires_ack is off so that an acknowledgement does not itself wait for one. A configured TTL
  // of 0 is replaced by 8; a value such as 5 is used as it is.
  builder.content("")
      .priority(core::MessagePriority::Low)
      .ttl(config_.initial_ttl == 0 ? kDefaultAckTtl : config_.initial_ttl)
      .lamport_clock(0)
      .requires_ack(false)
      .set_metadata(std::string(protocol::kAckForKey), from.ack_for)
      .set_metadata(std::string(protocol::kAckHopCountKey), std::to_string(hop_count))
      .set_metadata(std::string(protocol::kAckTransportKey), std::string(protocol::transport_text(inbound)));
  core::Message frame = core::Message::build(std::move(builder), *clock_, message_ids_random());
  // A resend's acknowledgement repeats the one before it, byte for byte;
  // one sent without a proof gets one as soon as it can be given.
  std::optional<delivery::AckIdentity> sent = sent_acks_->find(from);
  if (sent) {
    // The earlier id and timestamp replace the fresh ones before prove_acknowledgement sees the
    // frame, so a proof added now is made for the values that are sent.
    frame.id = sent->id;
    frame.timestamp = sent->timestamp;
  }
  // A stored proof is reused together with its signer key, if there was one. An empty stored proof
  // means the earlier send had none, so proving is tried again.
  if (sent && !sent->proof.empty()) {
    frame.metadata.insert_or_assign(std::string(mls::control::kAckProofKey), sent->proof);
    if (!sent->proof_key.empty()) {
      frame.metadata.insert_or_assign(std::string(mls::control::kAckSignerKey), sent->proof_key);
    }
  } else {
    prove_acknowledgement(frame, source);
    // Reads back what proving left in the metadata. A missing key becomes an empty string, which
    // is how the test above recognises a missing proof on the next resend.
    const auto carried = [&](std::string_view key) {
      const auto found = frame.metadata.find(std::string(key));
      return found == frame.metadata.end() ? std::string() : found->second;
    };
    // The first send is remembered even without a proof, to fix its id and timestamp. A later one
    // is stored only if it has gained a proof, since otherwise nothing has changed.
    if (!sent || frame.metadata.contains(std::string(mls::control::kAckProofKey))) {
      sent_acks_->remember(std::move(from), delivery::AckIdentity{.id = frame.id,
                                                                  .timestamp = frame.timestamp,
                                                                  .proof = carried(mls::control::kAckProofKey),
                                                                  .proof_key = carried(mls::control::kAckSignerKey)});
    }
  }
  send_or_hold_ack(std::move(frame), inbound);
  return {};
}

void Velkor::send_or_hold_ack(core::Message frame, TransportType inbound) {
  if (route_acknowledgement(frame, inbound)) return;
  log::debug(kProtocolLogTarget, "No route back for a delivery acknowledgement; holding it for the next carrier edge",
             {log::field("ack_to", frame.recipient)});
  queue_unrouted_ack(std::move(frame), inbound, clock_->now_monotonic());
}

// Returns true once some carrier has the frame. A hand-over that fails with an error counts as not
// taken, and the next route is tried.
bool Velkor::route_acknowledgement(const core::Message& frame, TransportType inbound) {
  const std::string& sender = frame.recipient;
  const auto taken = [&](const HandOver& how) {
    auto handed = hand_over(frame, how);
    return handed && handed->taken();
  };
  if (transports_->transport_lists_peer(inbound, sender) && taken(HandOver{.link = inbound})) return true;
  log::debug(kProtocolLogTarget, "Inbound transport cannot answer this sender; looking for another route",
             {log::field("ack_to", sender), log::field("inbound_transport", protocol::transport_text(inbound))});
  const bool reach = may_reach_recipient(sender);
  // After a mesh arrival, links go first only if the sender may be reached and has a direct link;
  // after other arrivals, reachability alone decides. Otherwise the mesh neighbours are asked
  // first.
  const bool try_links_now =
      is_mesh(inbound) ? reach && transports_->direct_link_transport(sender).has_value() : reach;
  std::uint32_t carried = 0;
  if (!try_links_now) {
    carried = hand_to_neighbors(frame);
    if (carried > 0) {
      log::debug(kProtocolLogTarget, "Handed the acknowledgement to the mesh",
                 {log::field("ack_to", sender), log::field("handed_to_mesh", carried)});
      // With the recipient out of reach, the neighbours' copy is enough. If it may be reached, the
      // links are tried as well: a BLE arrival without a direct link may hand the frame to 2
      // neighbours and still go on to the general hand-over.
      if (!reach) return true;
    }
  }
  if (taken(HandOver{})) return true;
  // Neighbours that took a copy make this a success even when the links refused, so the frame is
  // not held as well.
  return carried > 0;
}

void Velkor::queue_unrouted_ack(core::Message frame, TransportType inbound, platform::time::Instant queued_at) {
  unrouted_acks_->queue(std::move(frame), inbound, queued_at);
}

}  // namespace velkor::engine
