// Delivery of one protocol event to the listeners and the telemetry sink.
#include <exception>
#include <string>

#include "platform/log/log.h"
#include "protocol/shared_state.h"

namespace velkor::protocol {

namespace log = platform::log;

namespace {

std::string failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

void SharedState::deliver_event(ProtocolEvent event) {
  for (const EventListener& listener : listeners) {
    try {
      listener(event);
    } catch (...) {
      log::error("velkor::protocol::types",
                 "EventCallback panicked; continuing. Handlers must not panic — see Velkor::on_event.",
                 {{"message", failure_text(std::current_exception())}, {"event", event.diagnostic_text()}});
    }
  }

  if (telemetry == nullptr || !telemetry->is_enabled()) return;
  // The raised event is not needed after this pass, so it becomes the
  // telemetry copy itself.
  try {
    if (telemetry->sink->filter(event)) return;
  } catch (...) {
    log_sink_panic(event.name(), std::current_exception());
    return;
  }
  prepare_telemetry_copy(event, telemetry->pseudonyms);
  telemetry->call_sink(TelemetryRecord{std::make_unique<ProtocolEvent>(std::move(event))});
}

}  // namespace velkor::protocol
