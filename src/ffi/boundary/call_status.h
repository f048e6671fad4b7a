// The per-call status record written when an export fails: a declared
// error (code 1) or an unexpected failure (code 2) with its message.
// Stateless functions; each status belongs to one call.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/base/bytes.h"
#include "velkor/velkor.h"

namespace velkor::ffi {

enum class CallCode : std::int8_t { Success = 0, Error = 1, Panic = 2, Cancelled = 3 };

// Sets the code and hands `error` (a wire-form error) to the caller. A null
// status pointer is tolerated: the failure then has nowhere to go.
void set_call_error(CallStatus* status, CallCode code, ByteView error);

// Code 2 with `message` as raw UTF-8; an empty message becomes
// "Unknown panic!". Stops the process if even this cannot be built.
void set_call_panic(CallStatus* status, std::string_view message) noexcept;

}  // namespace velkor::ffi
