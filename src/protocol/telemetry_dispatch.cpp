/*
 * Delivers telemetry records to the installed sink and keeps a throwing sink from disturbing the
 * producer. call_sink saves the record's label, gives the record away, and passes a caught
 * exception with that label to log_sink_panic, which writes one error entry. The other functions
 * give enum values and record kinds their fixed names and build the pseudonymous key for MLS
 * telemetry. No state is kept here between calls.
 */
#include "protocol/telemetry_dispatch.h"

#include <exception>

#include "platform/log/log.h"
#include "protocol/protocol_event.h"

namespace velkor::protocol {

namespace {

// Rethrowing is how the text behind an exception_ptr is reached, so the pointer must not be null.
// A thrown int, for example, yields the fixed text.
std::string panic_payload_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "<non-string panic payload>";
  }
}

}  // namespace

std::string_view variant_name(MlsDecryptFailure failure) {
  switch (failure) {
    case MlsDecryptFailure::SessionNotFound:
      return "SessionNotFound";
    case MlsDecryptFailure::NotInitialized:
      return "NotInitialized";
    case MlsDecryptFailure::InvalidCiphertext:
      return "InvalidCiphertext";
    case MlsDecryptFailure::IdentityMismatch:
      return "IdentityMismatch";
    case MlsDecryptFailure::CryptoFailure:
      return "CryptoFailure";
    case MlsDecryptFailure::Unknown:
      break;
  }
  return "Unknown";
}

std::string_view mls_record_label(MlsRecordKind kind) {
  switch (kind) {
    case MlsRecordKind::Initialized:
      return "mls.initialized";
    case MlsRecordKind::EncryptionUsed:
      return "mls.encryption_used";
    case MlsRecordKind::DecryptionFailed:
      return "mls.decryption_failed";
    case MlsRecordKind::SessionMissing:
      return "mls.session_missing";
    case MlsRecordKind::SessionEstablishing:
      return "mls.session_establishing";
    case MlsRecordKind::SessionReady:
      break;
  }
  return "mls.session_ready";
}

const ProtocolEvent* TelemetryRecord::event() const {
  const auto* event = std::get_if<std::unique_ptr<ProtocolEvent>>(&value);
  return event != nullptr ? event->get() : nullptr;
}

std::string_view TelemetryRecord::label() const {
  // The case numbers follow the order of the variant's alternatives, so reordering those means
  // renumbering here. A seventh alternative would silently take the device label from the default
  // branch.
  switch (value.index()) {
    case 0:
      return event() != nullptr ? event()->name() : std::string_view("protocol.event");
    case 1:
      return mls_record_label(std::get<MlsRecord>(value).kind);
    case 2:
      return "protocol.metrics.snapshot";
    case 3:
      return "protocol.transport.state_changed";
    case 4:
      return "protocol.routing.decision";
    default:
      return "protocol.device.capability_changed";
  }
}

void log_sink_panic(std::string_view label, std::exception_ptr failure) {
  platform::log::error("velkor::telemetry::dispatch",
                       "TelemetrySink panicked; record dropped. Sinks must not panic — see the TelemetrySink "
                       "docstring.",
                       {{"telemetry_record", std::string(label)}, {"panic", panic_payload_text(std::move(failure))}});
}

void TelemetryDispatch::call_sink(TelemetryRecord record) const {
  // Copied before the move below, because the view may point into the event that the record owns.
  const std::string label(record.label());
  try {
    sink->record(std::move(record));
  } catch (...) {
    log_sink_panic(label, std::current_exception());
  }
}

std::string mls_telemetry_key(std::optional<std::string_view> peer, std::optional<std::string_view> group,
                              const InstallSalt& salt) {
  // A present but empty id differs from an absent one: "peer=|group=none" against
  // "peer=none|group=none".
  std::string text = "peer=";
  text += peer ? *peer : "none";
  text += "|group=";
  text += group ? *group : "none";
  return pseudonymize_id(salt, text);
}

}  // namespace velkor::protocol
