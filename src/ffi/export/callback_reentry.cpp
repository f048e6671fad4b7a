#include "ffi/export/callback_reentry.h"

#include <algorithm>
#include <array>
#include <string>

#include "ffi/api/protocol_lock.h"
#include "ffi/boundary/declared_error.h"

namespace velkor::ffi {

namespace {

// Each reads a record of its own and never waits for the protocol lock or
// for a lock held while a callback runs.
constexpr std::array<std::string_view, 3> kCallableFromCallbacks = {"get_state", "poll_event",
                                                                     "protocol_lock_diagnostics"};

}  // namespace

void raise_called_from_callback() {
  throw RaisedError(VelkorError::invalid_state(std::string(kCalledFromCallbackText)));
}

void refuse_call_from_callback(bool handle_releasing, std::string_view method) {
  // Nothing of an object under destruction may be read, not even its state.
  if (handle_releasing) raise_called_from_callback();
  if (!ProtocolLock::any_held_by_current_thread()) return;
  if (std::ranges::find(kCallableFromCallbacks, method) != kCallableFromCallbacks.end()) return;
  raise_called_from_callback();
}

}  // namespace velkor::ffi
