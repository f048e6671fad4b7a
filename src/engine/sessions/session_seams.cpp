// Where the session layer hands over to subsystems this engine does not
// have yet: MLS telemetry and document-sync version offers.
// Each call is made at the point those subsystems expect it and does
// nothing until they exist.
#include "engine/velkor.h"

namespace velkor::engine {

void Velkor::record_mls_session_telemetry(std::string_view /*peer_id*/, std::string_view /*group_id*/) {}

void Velkor::record_mls_observation(std::string_view /*observation*/, bool /*flag*/) {}

void Velkor::record_mls_decrypt_failure(std::string_view /*peer_id*/, std::string_view /*group_id*/,
                                        std::uint8_t /*category*/) {}

void Velkor::record_session_confirmed_telemetry(std::string_view /*peer_id*/, std::string_view /*group_id*/,
                                                bool /*confirmed_by_answer*/) {}

void Velkor::offer_document_versions_on_confirmation(std::string_view /*peer_id*/,
                                                     std::string_view /*source_event*/) {}

}  // namespace velkor::engine
