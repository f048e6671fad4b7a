// The refusal of an export called from inside one of the engine's own
// callbacks (event, transport notifier, storage provider) on the thread
// that holds the engine's protocol lock. Stateless.
#pragma once

#include <string_view>

namespace velkor::ffi {

class VelkorApi;

// Raises the InvalidState error of kCalledFromCallbackText (a RaisedError
// the call frame reports) when the calling thread holds the engine's
// protocol lock, before the method takes any lock of its own; the few
// methods that never wait for a lock held during a callback go through.
void refuse_call_from_callback(const VelkorApi& engine, std::string_view method);

}  // namespace velkor::ffi
