// The refusal of an export called from inside a callback of any engine
// (event, transport notifier, storage provider) on a thread that holds
// that engine's protocol lock, and of any call on a handle whose object is
// being released. Stateless.
#pragma once

#include <string_view>

namespace velkor::ffi {

// Raises the InvalidState error of kCalledFromCallbackText (a RaisedError
// the call frame reports) when `handle_releasing` (the object's last
// reference is gone and its destruction called the host), or when the
// calling thread holds any engine's protocol lock, before the method takes
// any lock of its own; the few methods that never wait for a lock held
// during a callback go through in the second case. Refusing calls into
// every engine, not only the one whose callback runs, keeps two engines
// whose callbacks call each other from waiting for each other's lock.
void refuse_call_from_callback(bool handle_releasing, std::string_view method);

// The same error, for the export frames that raise it themselves.
[[noreturn]] void raise_called_from_callback();

}  // namespace velkor::ffi
