// The seam between mesh services and the engine: the two engine paths the
// registry's results go through (sending a control message, raising a host
// event) and the engine steps built on them. The port is called on the
// engine's thread under its protocol lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "services/service_records.h"

namespace velkor::services {

class ServiceRegistry;

class ServiceEnginePort {
 public:
  virtual ~ServiceEnginePort() = default;
  // Sends the message from the local user as a protocol-internal control
  // message (Medium when it names no priority); false when the send failed.
  virtual bool send_service_message(const OutboundServiceMessage& message) = 0;
  // Raises the event to the host as its protocol event.
  virtual void raise_service_event(const ServiceEvent& event) = 0;
};

// Sends every outgoing message in order, going on past a failed send, then
// raises every event in order.
void deliver_outcome(const ServiceOutcome& outcome, ServiceEnginePort& port);

// The dispatch step for a received content that begins with "__SVC_": the
// neighbours are the known peers other than the sender. The message is
// consumed in every case; a content with no service prefix only logs.
void dispatch_service_message(ServiceRegistry& registry, ServiceEnginePort& port, std::string_view content,
                              std::string_view sender, std::uint8_t hop_count, std::string_view local_user_id,
                              std::span<const std::string> known_peers);

// The engine's discover step: starts a query to the known peers, sends its
// messages and returns the query id, also when some sends failed.
std::string discover_services(ServiceRegistry& registry, ServiceEnginePort& port, std::string_view local_user_id,
                              std::span<const std::string> known_peers, std::optional<std::string_view> service_id);

}  // namespace velkor::services
