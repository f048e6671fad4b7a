// Connection requests: the four control messages of the connection
// handshake and the register of the requests this device sent.
#include "delivery/send_events.h"
#include "delivery/sent_connection_requests.h"
#include "engine/velkor.h"
#include "platform/log/log.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

constexpr std::string_view kLogTarget = "velkor::protocol";

}  // namespace

std::optional<std::string> Velkor::take_sent_record(const platform::codec::Uuid& message_id) {
  return sent_connection_requests_->take(message_id.to_string(), clock_->now_monotonic());
}

void Velkor::report_undeliverable_connection_request(std::string recipient, std::string message_id,
                                                     std::string_view reason, std::string_view log_line) {
  log::warn(kLogTarget, std::string(log_line), {log::field("recipient", recipient), log::field("message_id", message_id)});
  emit_event(delivery::event_connection_request_undeliverable(std::move(recipient), std::move(message_id), reason));
}

}  // namespace velkor::engine
