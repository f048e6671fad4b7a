// Connection requests: the four control messages of the connection
// handshake and the register of the requests this device sent.
#include "delivery/connection_payloads.h"
#include "delivery/send_events.h"
#include "delivery/sent_connection_requests.h"
#include "engine/outbound/identifier_checks.h"
#include "engine/velkor.h"
#include "protocol/log_targets.h"
#include "platform/log/log.h"
#include "protocol/reserved_prefixes.h"

namespace velkor::engine {

namespace log = platform::log;

// Checks the peer, builds the control content and sends it at high priority through
// send_internal_message, returning the new message's id; the four handshake calls share this
// pattern. Only a sent request is also recorded, under its message id. When delivery is given up,
// take_sent_record uses that id to find whom the request was for, and the host can be told that it
// was undeliverable.
std::expected<platform::codec::Uuid, ProtocolError> Velkor::send_connection_request(
    std::string_view recipient, std::string_view sender_name, std::optional<ByteView> key_package,
    std::optional<std::string_view> initial_message) {
  if (auto valid = validate_user_id(recipient); !valid) return std::unexpected(std::move(valid.error()));
  // The limit counts bytes, not characters, so a two-byte UTF-8 letter uses up two. A message of
  // exactly the limit passes.
  if (initial_message && initial_message->size() > delivery::kMaxInitialMessageBytes) {
    return std::unexpected(ProtocolError::invalid_argument("initial_message exceeds " +
                                                           std::to_string(delivery::kMaxInitialMessageBytes) +
                                                           " bytes (got " + std::to_string(initial_message->size()) +
                                                           ")"));
  }
  if (is_user_blocked(recipient)) return std::unexpected(ProtocolError::user_blocked(std::string(recipient)));
  auto id = send_internal_message(
      recipient,
      delivery::connection_request_content(sender_name, clock_->now_unix_millis(), key_package, initial_message),
      core::MessagePriority::High);
  // A failed send returns before the register is touched, so only requests that were given a
  // message id are recorded.
  if (!id) return id;
  // The key is the text form of the id, and take_sent_record must build it the same way to find
  // the entry. Both pass the monotonic clock, so the register compares times of one kind.
  sent_connection_requests_->record(id->to_string(), std::string(recipient), clock_->now_monotonic());
  log::info(kProtocolLogTarget, "Sent connection request", {log::field("recipient", recipient)});
  return id;
}

// The acceptance carries the accepting name, the current wall-clock time and, if given, a key
// package. It leaves no entry in the register of sent requests.
std::expected<platform::codec::Uuid, ProtocolError> Velkor::accept_connection_request(
    std::string_view requester, std::string_view accepted_by_name, std::optional<ByteView> key_package) {
  if (auto checked = check_peer_recipient(requester); !checked) return std::unexpected(checked.error());
  auto id = send_internal_message(
      requester, delivery::connection_accepted_content(accepted_by_name, clock_->now_unix_millis(), key_package),
      core::MessagePriority::High);
  if (!id) return id;
  log::info(kProtocolLogTarget, "Accepted connection request", {log::field("recipient", requester)});
  return id;
}

// The content is the bare prefix, with no name, time or key package, so the receiver has only the
// message's sender to tell whose request is meant.
std::expected<platform::codec::Uuid, ProtocolError> Velkor::cancel_connection_request(std::string_view recipient) {
  if (auto checked = check_peer_recipient(recipient); !checked) return std::unexpected(checked.error());
  auto id = send_internal_message(recipient, std::string(protocol::kConnectionCancelledPrefix),
                                  core::MessagePriority::High);
  if (!id) return id;
  log::info(kProtocolLogTarget, "Cancelled connection request", {log::field("recipient", recipient)});
  return id;
}

// Sends the bare rejection prefix, built like a cancellation; the prefix alone sets the two apart.
std::expected<platform::codec::Uuid, ProtocolError> Velkor::reject_connection_request(std::string_view requester) {
  if (auto checked = check_peer_recipient(requester); !checked) return std::unexpected(checked.error());
  auto id = send_internal_message(requester, std::string(protocol::kConnectionRejectedPrefix),
                                  core::MessagePriority::High);
  if (!id) return id;
  log::info(kProtocolLogTarget, "Rejected connection request", {log::field("recipient", requester)});
  return id;
}

// Looks a message up in the register by id; an empty result tells give_up_timed_out to send only
// the general failure event.
std::optional<std::string> Velkor::take_sent_record(const platform::codec::Uuid& message_id) {
  return sent_connection_requests_->take(message_id.to_string(), clock_->now_monotonic());
}

// The log line has to come first, because both strings are then moved into the event.
void Velkor::report_undeliverable_connection_request(std::string recipient, std::string message_id,
                                                     std::string_view reason, std::string_view log_line) {
  log::warn(kProtocolLogTarget, std::string(log_line), {log::field("recipient", recipient), log::field("message_id", message_id)});
  emit_event(delivery::event_connection_request_undeliverable(std::move(recipient), std::move(message_id), reason));
}

}  // namespace velkor::engine
