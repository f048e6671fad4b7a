// The six categories of an MLS decryption failure: what the MLS telemetry
// records and which code the decryption-failed event carries; and the
// failures of a session message that call for a re-key. Pure.
#pragma once

#include <cstdint>
#include <string_view>

#include "mls/mls_error.h"
#include "protocol/event_codes.h"

namespace velkor::engine {

// 0 no session or group, 1 MLS not initialised, 2 invalid ciphertext,
// 3 identity mismatch, 4 cryptographic failure, 5 anything else.
std::uint8_t classify_decrypt_failure(const mls::MlsError& error);

// A message of the one-to-one session `group_id` whose key lies beyond the
// sender ratchet kept for its sender (too far ahead, or behind the
// out-of-order window), or that its sender sealed under a key it had
// already spent on another message (its state went back): the two ends
// have drifted apart for good.
bool calls_for_rekey(const mls::MlsError& error, std::string_view group_id);

// A message of the one-to-one session `group_id` whose sender data does not
// open in the session as this side holds it: sealed under another session
// of the same id (one this side has replaced since), or not by the peer.
bool sealed_in_another_session(const mls::MlsError& error, std::string_view group_id);

// "UNKNOWN" for 0 and 5, then the category's own code.
protocol::DecryptionFailureCode decrypt_failure_code(std::uint8_t category);

}  // namespace velkor::engine
