// The mesh-services state of one engine: the services registered here and
// the discovery queries seen recently, with the operations that turn
// received service messages into messages to send and events to raise.
// Not thread-safe: the engine's protocol lock serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/crypto/random.h"
#include "platform/time/clock.h"
#include "services/service_error.h"
#include "services/service_payloads.h"
#include "services/service_records.h"

namespace velkor::services {

// At most this many known peers receive a new query from its originator.
inline constexpr std::size_t kDiscoveryFanoutOrigin = 20;
// At most this many peers receive a query forwarded by any other node.
inline constexpr std::size_t kDiscoveryFanoutForward = 5;
// About this many query ids are remembered (one evicted per new one).
inline constexpr std::size_t kSeenQueryCapacity = 10000;
// A remembered query id is forgotten at the first pruning it is this old.
inline constexpr std::uint64_t kSeenQueryRetentionSecs = 60;

struct DiscoveryBroadcast {
  std::string query_id;
  std::vector<OutboundServiceMessage> messages;
};

struct SentServiceRequest {
  std::string request_id;
  OutboundServiceMessage message;
};

class ServiceRegistry {
 public:
  // Query and request ids are drawn from `random`; the seen-query memory
  // ages on the clock's monotonic time.
  explicit ServiceRegistry(std::shared_ptr<const platform::time::Clock> clock,
                           platform::crypto::RandomSource& random = platform::crypto::system_random());

  // Stores the service under its id, replacing an earlier entry whole.
  void register_service(LocalService service);
  // True when a service was registered under the id and is now removed.
  bool unregister_service(std::string_view service_id);
  // Exact byte equality of ids; nullptr when none is registered.
  const LocalService* find_service(std::string_view service_id) const;
  std::size_t service_count() const { return services_.size(); }

  // ---- Discovery ----

  // A new query for `service_id` (none: every service), remembered as seen,
  // addressed to at most kDiscoveryFanoutOrigin of the known peers.
  DiscoveryBroadcast broadcast_discovery(std::string_view local_user_id, std::span<const std::string> known_peers,
                                         std::optional<std::string_view> service_id);

  // None when `content` is not a discovery query. Otherwise answers a query
  // seen for the first time once per matching service (to the sender) and
  // forwards it, one hop lower, to at most kDiscoveryFanoutForward of the
  // neighbours other than the sender and the originator. Never any events.
  std::optional<ServiceOutcome> handle_discovery(std::string_view content, std::string_view sender,
                                                 std::uint8_t hop_count, std::string_view local_user_id,
                                                 std::span<const std::string> neighbour_ids);

  // A discovery response: an event when this node started the query (or
  // none is named), a byte-for-byte relay to the originator when this node
  // forwarded the query, otherwise nothing.
  ServiceOutcome handle_discovery_response(std::string_view content, std::string_view sender,
                                           std::string_view local_user_id);

  void mark_query_seen(std::string_view query_id);
  // Forgets every query id remembered 60 seconds ago or earlier.
  void prune_seen_queries();
  bool is_query_seen(std::string_view query_id) const { return seen_queries_.contains(query_id); }
  std::size_t seen_query_count() const { return seen_queries_.size(); }

  // ---- Requests and responses ----

  // A request to `provider`, sent at High priority, with a new request id.
  std::expected<SentServiceRequest, ServiceError> send_request(std::string_view provider, std::string_view service_id,
                                                               std::string_view method, std::string_view body);
  // The answer to `requester`, sent at High priority.
  std::expected<OutboundServiceMessage, ServiceError> send_response(std::string_view request_id,
                                                                    std::string_view requester,
                                                                    std::string_view service_id,
                                                                    std::string_view status, std::string_view body);

  // Every received content beginning with a service prefix. None when it
  // carries none of the four prefixes; an empty outcome when it was dropped.
  std::optional<ServiceOutcome> handle_message(std::string_view content, std::string_view sender,
                                               std::uint8_t hop_count, std::string_view local_user_id,
                                               std::span<const std::string> neighbour_ids);

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  template <typename V>
  using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

  ServiceOutcome handle_request(std::string_view content, std::string_view sender) const;
  ServiceOutcome handle_response(std::string_view content, std::string_view sender) const;
  // Forgets a query id that has left the seen-query memory.
  void forget_query(const std::string& query_id);
  std::string new_uuid_text();

  std::shared_ptr<const platform::time::Clock> clock_;
  platform::crypto::RandomSource* random_;

  std::deque<std::string> seen_query_order_;
  std::map<std::string, LocalService, std::less<>> services_;
  TextMap<platform::time::Instant> seen_queries_;
  // Queries this node started or forwarded, with their originator: only
  // responses to these are relayed or accepted second-hand. A subset of
  // the seen queries, forgotten with them.
  TextMap<std::string> query_routes_;
};

}  // namespace velkor::services
