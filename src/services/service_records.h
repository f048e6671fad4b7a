// The records mesh services exchange with the engine: registered services,
// messages for the engine to send, events for it to raise, and the outcome
// of handling one received message. Value types.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/message_priority.h"

namespace velkor::services {

// Capability name to value, as the host gave them.
using Capabilities = std::map<std::string, std::string>;

struct LocalService {
  std::string service_id{};
  std::string version{};
  Capabilities capabilities{};

  friend bool operator==(const LocalService&, const LocalService&) = default;
};

// One control message for the engine to send from the local user.
struct OutboundServiceMessage {
  std::string recipient{};
  std::string content{};                            // a service prefix followed by its JSON payload
  std::optional<core::MessagePriority> priority{};  // absent: Medium

  friend bool operator==(const OutboundServiceMessage&, const OutboundServiceMessage&) = default;
};

struct ServiceEvent {
  // Raised as "protocol.service.discovered" ("service_discovered"); the
  // provider goes out under the key "provider_peer_id".
  struct Discovered {
    std::string query_id{};
    std::string service_id{};
    std::string version{};
    std::string provider{};
    Capabilities capabilities{};
    std::uint8_t hop_count = 0;
    friend bool operator==(const Discovered&, const Discovered&) = default;
  };
  // Raised as "protocol.service.request_received".
  struct RequestReceived {
    std::string request_id{};
    std::string service_id{};
    std::string method{};
    std::string body{};
    std::string sender{};
    friend bool operator==(const RequestReceived&, const RequestReceived&) = default;
  };
  // Raised as "protocol.service.response_received"; the sender goes out
  // under the key "provider_peer_id".
  struct ResponseReceived {
    std::string request_id{};
    std::string service_id{};
    std::string status{};
    std::string body{};
    std::string sender{};
    friend bool operator==(const ResponseReceived&, const ResponseReceived&) = default;
  };

  std::variant<Discovered, RequestReceived, ResponseReceived> kind;

  friend bool operator==(const ServiceEvent&, const ServiceEvent&) = default;
};

// What handling one received service message asks of the engine: send
// `outgoing` in order first, then raise `events` in order.
struct ServiceOutcome {
  std::vector<OutboundServiceMessage> outgoing;
  std::vector<ServiceEvent> events;

  bool empty() const { return outgoing.empty() && events.empty(); }
  friend bool operator==(const ServiceOutcome&, const ServiceOutcome&) = default;
};

}  // namespace velkor::services
