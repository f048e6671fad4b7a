#include "ffi/boundary/call_status.h"

#include <cstdlib>
#include <exception>

#include "ffi/boundary/byte_buffer.h"

namespace velkor::ffi {

void set_call_error(CallStatus* status, CallCode code, ByteView error) {
  if (status == nullptr) return;
  status->error_buf = buffer_from(error);
  status->code = static_cast<std::int8_t>(code);
}

void set_call_panic(CallStatus* status, std::string_view message) noexcept {
  if (message.empty()) message = "Unknown panic!";
  try {
    set_call_error(status, CallCode::Panic, as_bytes(message));
  } catch (...) {
    // No memory left even for the report: nothing sound remains to return.
    std::abort();
  }
}

}  // namespace velkor::ffi
