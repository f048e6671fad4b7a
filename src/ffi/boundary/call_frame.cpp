#include "ffi/boundary/call_frame.h"

namespace velkor::ffi {

void report_failed_lift(CallStatus* status, std::string_view name, const LiftError& error) {
  if (error.declared) {
    set_call_error(status, CallCode::Error, *error.declared);
    return;
  }
  std::string message = "Failed to convert arg '";
  message.append(name).append("':\n").append(error.reason);
  set_call_error(status, CallCode::Panic, as_bytes(message));
}

}  // namespace velkor::ffi
