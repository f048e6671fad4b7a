// Texts the inbound dispatch puts in log lines and events: a peer's text
// shortened for a log field, a sentence per MLS error kind, and the reason
// code of a relay's group error. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "mls/mls_error.h"

namespace velkor::engine {

inline constexpr std::size_t kDisplayTextMaxBytes = 200;

// At most 200 bytes unchanged; longer texts are cut at the last character
// boundary at or before byte 200 and end in "… (truncated)".
std::string truncate_for_display(std::string_view text);

// One fixed sentence per kind.
std::string_view mls_error_description(mls::MlsError::Kind kind);

// "sync_denied", "not_found" or "error", by exact comparison.
std::string_view group_error_reason(std::string_view error_text);

}  // namespace velkor::engine
