// Decoding the MLS messages the manager receives inside its records and
// envelopes. Pure functions.
#pragma once

#include <expected>

#include "mls/mls_error.h"
#include "platform/base/bytes.h"
#include "platform/mls/framing.h"
#include "platform/mls/group_info.h"

namespace velkor::mls {

// Exactly one MLSMessage; Deserialization with the codec's text otherwise.
std::expected<platform::mls::MlsMessage, MlsError> decode_mls_message(ByteView bytes);
// decode_mls_message, then WelcomeProcessing "Not a Welcome message" when
// the body is anything else.
std::expected<platform::mls::Welcome, MlsError> decode_welcome(ByteView bytes);

}  // namespace velkor::mls
