// Discovery: starting a query, answering and forwarding received queries,
// and taking in or relaying the responses.
#include <algorithm>
#include <utility>
#include <vector>

#include "platform/log/log.h"
#include "services/fanout.h"
#include "services/log_target.h"
#include "services/service_registry.h"

namespace velkor::services {

namespace log = platform::log;

namespace {

OutboundServiceMessage discovery_message(std::string recipient, std::string content) {
  return {.recipient = std::move(recipient), .content = std::move(content), .priority = core::MessagePriority::Medium};
}

}  // namespace

DiscoveryBroadcast ServiceRegistry::broadcast_discovery(std::string_view local_user_id,
                                                        std::span<const std::string> known_peers,
                                                        std::optional<std::string_view> service_id) {
  DiscoveryBroadcast broadcast{.query_id = new_uuid_text(), .messages = {}};
  const ServiceDiscoveryQueryPayload query{
      .query_id = broadcast.query_id,
      .originator = std::string(local_user_id),
      .service_id = service_id ? std::optional<std::string>(*service_id) : std::nullopt,
      .remaining_hops = kDiscoveryInitialHops};
  const std::string content = std::string(kDiscoveryQueryPrefix) + write_payload(query);

  // Remembered so that the query is skipped when it comes back, and so
  // that responses relayed to us for it are accepted.
  mark_query_seen(broadcast.query_id);
  query_routes_.insert_or_assign(broadcast.query_id, std::string(local_user_id));

  for (std::string& peer :
       select_fanout_peers(known_peers, kDiscoveryFanoutOrigin, broadcast.query_id, local_user_id)) {
    broadcast.messages.push_back(discovery_message(std::move(peer), content));
  }
  log::info(kLogTarget, "Broadcast service discovery query",
            {field("query_id", broadcast.query_id), field("service_id", service_id.value_or("")),
             field("peer_count", broadcast.messages.size())});
  return broadcast;
}

std::optional<ServiceOutcome> ServiceRegistry::handle_discovery(std::string_view content, std::string_view sender,
                                                                std::uint8_t hop_count, std::string_view local_user_id,
                                                                std::span<const std::string> neighbour_ids) {
  const std::optional<std::string_view> payload = payload_after(content, kDiscoveryQueryPrefix);
  if (!payload) return std::nullopt;

  ServiceOutcome outcome;
  if (payload->size() > kMaxPayloadBytes) {
    log::warn(kLogTarget, "Discovery query payload too large, dropping",
              {field("sender", sender), field("size", payload->size())});
    return outcome;
  }
  auto query = read_discovery_query(*payload);
  if (!query) {
    log::warn(kLogTarget, "Failed to parse service discovery query payload", {field("sender", sender)});
    return outcome;
  }
  if (is_query_seen(query->query_id)) {
    log::debug(kLogTarget, "Duplicate discovery query, skipping", {field("query_id", query->query_id)});
    return outcome;
  }
  mark_query_seen(query->query_id);

  std::size_t matches = 0;
  for (const auto& [id, service] : services_) {
    if (query->service_id && *query->service_id != id) continue;
    const ServiceDiscoveryResponsePayload response{.query_id = query->query_id,
                                                   .service_id = service.service_id,
                                                   .version = service.version,
                                                   .provider_peer_id = std::string(local_user_id),
                                                   .capabilities = service.capabilities,
                                                   .hop_count = hop_count,
                                                   .originator = query->originator};
    outcome.outgoing.push_back(
        discovery_message(std::string(sender), std::string(kDiscoveryResponsePrefix) + write_payload(response)));
    ++matches;
  }

  // A peer's hop budget never exceeds what an originator may give, so a
  // hostile query cannot reach further than an honest one.
  const std::uint8_t remaining_hops = std::min(query->remaining_hops, kDiscoveryInitialHops);
  std::size_t forwarded_to = 0;
  if (remaining_hops == 0) {
    log::debug(kLogTarget, "Discovery query reached max hops, not forwarding",
               {field("query_id", query->query_id)});
  } else {
    ServiceDiscoveryQueryPayload forwarded = *query;
    forwarded.remaining_hops = static_cast<std::uint8_t>(remaining_hops - 1);
    const std::string forwarded_content = std::string(kDiscoveryQueryPrefix) + write_payload(forwarded);

    std::vector<std::string> candidates;
    for (const std::string& peer : neighbour_ids) {
      if (peer != sender && peer != query->originator) candidates.push_back(peer);
    }
    for (std::string& peer : select_fanout_peers(candidates, kDiscoveryFanoutForward, query->query_id, local_user_id)) {
      outcome.outgoing.push_back(discovery_message(std::move(peer), forwarded_content));
      ++forwarded_to;
    }
    // Only a query that went on can bring back responses to relay. A query
    // naming this node as its originator was not started here (those are
    // seen already), so it earns no route.
    if (forwarded_to > 0 && query->originator != local_user_id) {
      query_routes_.insert_or_assign(query->query_id, query->originator);
    }
  }
  log::debug(
      kLogTarget, "Processed service discovery query",
      {field("query_id", query->query_id), field("matches", matches), field("forwarded_to", forwarded_to)});
  return outcome;
}

ServiceOutcome ServiceRegistry::handle_discovery_response(std::string_view content, std::string_view sender,
                                                          std::string_view local_user_id) {
  ServiceOutcome outcome;
  const std::optional<std::string_view> payload = payload_after(content, kDiscoveryResponsePrefix);
  if (!payload) return outcome;
  if (payload->size() > kMaxPayloadBytes) {
    log::warn(kLogTarget, "Discovery response payload too large, dropping",
              {field("sender", sender), field("size", payload->size())});
    return outcome;
  }
  auto response = read_discovery_response(*payload);
  if (!response) {
    log::warn(kLogTarget, "Failed to parse service discovery response payload", {field("sender", sender)});
    return outcome;
  }

  // A provider answers the node that handed it the query, so whoever
  // receives a response first gets it from the provider itself. The only
  // second-hand responses are those relayed to the originator of a query
  // it started; anything else naming another provider is a forgery. A
  // response for another originator is relayed only for a query that went
  // on from here toward that originator, so no peer can make this node
  // send chosen content to chosen nodes.
  const auto route = query_routes_.find(response->query_id);
  const bool ends_here = response->originator.empty() || response->originator == local_user_id;
  const bool route_to_originator = route != query_routes_.end() && route->second == response->originator;
  const bool started_here = response->originator == local_user_id && route_to_originator;
  if (!ends_here && !route_to_originator) {
    log::warn(kLogTarget, "Discovery response for a query not forwarded here, dropping",
              {field("sender", sender), field("query_id", response->query_id)});
    return outcome;
  }
  if (response->provider_peer_id != sender && !started_here) {
    log::warn(kLogTarget, "Discovery response not sent by its provider, dropping",
              {field("sender", sender), field("provider", response->provider_peer_id)});
    return outcome;
  }

  log::info(kLogTarget, "Service discovered",
            {field("query_id", response->query_id), field("service_id", response->service_id),
             field("provider", response->provider_peer_id)});
  if (ends_here) {
    outcome.events.push_back(ServiceEvent{ServiceEvent::Discovered{.query_id = std::move(response->query_id),
                                                                   .service_id = std::move(response->service_id),
                                                                   .version = std::move(response->version),
                                                                   .provider = std::move(response->provider_peer_id),
                                                                   .capabilities = std::move(response->capabilities),
                                                                   .hop_count = response->hop_count}});
    return outcome;
  }
  log::debug(kLogTarget, "Forwarding discovery response toward originator",
             {field("query_id", response->query_id), field("originator", response->originator)});
  outcome.outgoing.push_back(discovery_message(std::move(response->originator), std::string(content)));
  return outcome;
}

}  // namespace velkor::services
