/*
 * Words the failure of an argument that could not be lifted and records it in the call status.
 */
#include "ffi/boundary/call_frame.h"

namespace velkor::ffi {

void report_failed_lift(CallStatus* status, std::string_view name, const LiftError& error) {
  if (error.declared) {
    // The declared error's bytes go out as they are, without the argument's name.
    set_call_error(status, CallCode::Error, *error.declared);
    return;
  }
  std::string message = "Failed to convert arg '";
  message.append(name).append("':\n").append(error.reason);
  set_call_error(status, CallCode::Panic, as_bytes(message));
}

std::string invalid_utf8_detail(std::string_view name, const LiftError& error) {
  std::string detail(name);
  detail.append(" is not valid UTF-8: ").append(error.reason);
  return detail;
}

}  // namespace velkor::ffi
