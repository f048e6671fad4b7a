/*
 * Builds the protocol events that report on outbound messages and on transport changes. Each
 * function turns its arguments into an event that holds its own strings: ids and enum values
 * become text, string views are copied, and strings taken by value are moved in. The functions
 * share no state and do not depend on each other or on any order of calls.
 */
#include "delivery/send_events.h"

namespace velkor::delivery {

using protocol::ProtocolEvent;

// Copies out of the message, which stays unchanged and usable by the caller. The priority goes out
// as its name, not as a number.
ProtocolEvent event_message_sent(const core::Message& message) {
  return ProtocolEvent::MessageSent{.message_id = message.id.to_string(),
                                    .sender = message.sender,
                                    .recipient = message.recipient,
                                    .content = message.content,
                                    .priority = std::string(core::priority_name(message.priority)),
                                    .requires_ack = message.requires_ack,
                                    .timestamp = message.timestamp,
                                    .lamport_clock = message.lamport_clock,
                                    .forward_info = message.forwarded_from};
}

// The retry count and retry time are passed through as given; nothing is computed or checked here,
// so the caller must supply final values. The reason may be a view into a short-lived buffer,
// since it is copied before the function returns.
ProtocolEvent event_message_deferred(const platform::codec::Uuid& message_id, std::string recipient,
                                     std::string_view reason, std::uint32_t retry_count,
                                     std::optional<std::int64_t> next_retry_at) {
  return ProtocolEvent::MessageDeferred{.message_id = message_id.to_string(),
                                        .recipient = std::move(recipient),
                                        .reason = std::string(reason),
                                        .retry_count = retry_count,
                                        .next_retry_at = next_retry_at};
}

ProtocolEvent event_transport_switched(std::optional<protocol::TransportType> from, protocol::TransportType to,
                                       std::string reason) {
  std::optional<std::string> from_name;
  // from_name stays empty unless there was a previous transport, which keeps a first selection
  // distinguishable from a switch.
  if (from) from_name = std::string(protocol::transport_text(*from));
  return ProtocolEvent::TransportSwitched{
      .from = std::move(from_name), .to = std::string(protocol::transport_text(to)), .reason = std::move(reason)};
}

ProtocolEvent event_message_undeliverable(const platform::codec::Uuid& message_id, std::string recipient,
                                          std::string_view reason, std::optional<std::string> file_id) {
  return ProtocolEvent::MessageUndeliverable{.message_id = message_id.to_string(),
                                             .recipient = std::move(recipient),
                                             .reason = std::string(reason),
                                             .file_id = std::move(file_id)};
}

// Takes the message id as text already, where the other undeliverable event takes a Uuid and
// formats it.
ProtocolEvent event_connection_request_undeliverable(std::string recipient, std::string message_id,
                                                     std::string_view reason) {
  return ProtocolEvent::ConnectionRequestUndeliverable{
      .recipient = std::move(recipient), .message_id = std::move(message_id), .reason = std::string(reason)};
}

}  // namespace velkor::delivery
