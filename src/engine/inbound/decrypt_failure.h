// The six categories of an MLS decryption failure: what the MLS telemetry
// records and which code the decryption-failed event carries. Pure.
#pragma once

#include <cstdint>

#include "mls/mls_error.h"
#include "protocol/event_codes.h"

namespace velkor::engine {

// 0 no session or group, 1 MLS not initialised, 2 invalid ciphertext,
// 3 identity mismatch, 4 cryptographic failure, 5 anything else.
std::uint8_t classify_decrypt_failure(const mls::MlsError& error);

// "UNKNOWN" for 0 and 5, then the category's own code.
protocol::DecryptionFailureCode decrypt_failure_code(std::uint8_t category);

}  // namespace velkor::engine
