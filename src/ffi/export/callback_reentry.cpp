#include "ffi/export/callback_reentry.h"

#include <algorithm>
#include <array>
#include <string>

#include "ffi/api/protocol_lock.h"
#include "ffi/api/velkor_api.h"
#include "ffi/boundary/declared_error.h"

namespace velkor::ffi {

namespace {

// Each reads a record of its own and never waits for the protocol lock or
// for a lock held while a callback runs.
constexpr std::array<std::string_view, 3> kCallableFromCallbacks = {"get_state", "poll_event",
                                                                     "protocol_lock_diagnostics"};

}  // namespace

void refuse_call_from_callback(const VelkorApi& engine, std::string_view method) {
  if (!engine.protocol_lock_held_here()) return;
  if (std::ranges::find(kCallableFromCallbacks, method) != kCallableFromCallbacks.end()) return;
  throw RaisedError(VelkorError::invalid_state(std::string(kCalledFromCallbackText)));
}

}  // namespace velkor::ffi
