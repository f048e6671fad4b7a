/*
 * Connects the registry, which only computes messages and events, to the port that carries them
 * out. A received message goes through the registry and its outcome is delivered at once; a
 * discovery query has its messages sent here, with failures counted instead of ending the loop.
 */
#include "services/engine_port.h"

#include <vector>

#include "platform/log/log.h"
#include "services/log_target.h"
#include "services/service_registry.h"

namespace velkor::services {

namespace log = platform::log;

void deliver_outcome(const ServiceOutcome& outcome, ServiceEnginePort& port) {
  // The send result is dropped here, so a failed send neither stops later messages nor holds back
  // the events.
  for (const OutboundServiceMessage& message : outcome.outgoing) port.send_service_message(message);
  for (const ServiceEvent& event : outcome.events) port.raise_service_event(event);
}

void dispatch_service_message(ServiceRegistry& registry, ServiceEnginePort& port, std::string_view content,
                              std::string_view sender, std::uint8_t hop_count, std::string_view local_user_id,
                              std::span<const std::string> known_peers) {
  std::vector<std::string> neighbours;
  neighbours.reserve(known_peers.size());
  for (const std::string& peer : known_peers) {
    // Leaving out the sender keeps a forwarded query from going straight back to the peer it came
    // from.
    if (peer != sender) neighbours.push_back(peer);
  }
  const std::optional<ServiceOutcome> outcome =
      registry.handle_message(content, sender, hop_count, local_user_id, neighbours);
  // No outcome means the prefix was not recognised; a recognised message that was dropped gives an
  // empty outcome instead, which delivers nothing.
  if (!outcome) {
    log::warn(kLogTarget, "Received unknown service message prefix, consuming", {field("sender", sender)});
    return;
  }
  deliver_outcome(*outcome, port);
}

std::string discover_services(ServiceRegistry& registry, ServiceEnginePort& port, std::string_view local_user_id,
                              std::span<const std::string> known_peers, std::optional<std::string_view> service_id) {
  DiscoveryBroadcast broadcast = registry.broadcast_discovery(local_user_id, known_peers, service_id);
  std::size_t failures = 0;
  for (const OutboundServiceMessage& message : broadcast.messages) {
    if (!port.send_service_message(message)) ++failures;
  }
  if (failures > 0) {
    log::warn(kLogTarget, "Some discovery broadcasts failed to send",
              {field("failures", failures), field("total", known_peers.size())});
  }
  // A member of a local is not moved implicitly on return, so std::move avoids a copy of the id;
  // the messages are already sent by then.
  return std::move(broadcast.query_id);
}

}  // namespace velkor::services
