// "__MLS_ENC__" payloads: the sealed envelope is read here; decrypting it
// needs the MLS manager, so until identities exist every readable envelope
// is answered as arriving before MLS was initialised.
#include "engine/inbound/receive_events.h"
#include "engine/velkor.h"
#include "protocol/log_targets.h"
#include "platform/log/log.h"
#include "sealed/envelope.h"

namespace velkor::engine {

namespace log = platform::log;
using protocol::DecryptionFailureCode;

DispatchOutcome Velkor::handle_encrypted_payload(std::string_view sender, std::string_view payload,
                                                 const core::Message& message,
                                                 std::optional<transport::TransportType> /*transport*/) {
  const bool withhold = config_.encryption.decrypt_failure_recovery;
  if (!sealed::decode_envelope_payload(payload)) {
    log::warn(kDispatchLogTarget, "Invalid encrypted payload", {log::field("sender", sender)});
    deliver_event_quietly(build_decryption_failed_event(
        message.id, std::string(sender), DecryptionFailureCode::InvalidPayload,
        withhold ? "Invalid encrypted payload; not acknowledged, so the sender's resend can still deliver it"
                 : "Invalid encrypted payload"));
    return withhold ? DispatchOutcome::unacknowledged() : DispatchOutcome::handled();
  }
  // Without an MLS manager the message is treated as not initialised,
  // without a log line of its own.
  deliver_event_quietly(build_decryption_failed_event(message.id, std::string(sender),
                                                      DecryptionFailureCode::NotInitialized,
                                                      "Failed to decrypt MLS message (not initialized)"));
  return DispatchOutcome::handled();
}

}  // namespace velkor::engine
