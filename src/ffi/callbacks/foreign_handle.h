// A host callback handle held by the engine: calls the table's free slot
// exactly once, when the last shared reference to it goes, and never the
// clone slot. Thread-safe to share; the handle itself is immutable.
#pragma once

#include <cstdint>

#include "ffi/callbacks/callback_registry.h"

namespace velkor::ffi {

template <typename Interface>
class ForeignHandle {
 public:
  // Throws CallbackFailure when the interface has no table yet: the handle
  // could be neither called nor released.
  explicit ForeignHandle(std::uint64_t handle) : handle_(handle) { CallbackRegistry<Interface>::get(); }
  ForeignHandle(const ForeignHandle&) = delete;
  ForeignHandle& operator=(const ForeignHandle&) = delete;

  // A handle whose table was unregistered (set to null) since it was
  // received cannot be released; nothing else can be done for it here.
  ~ForeignHandle() {
    if (const auto* vtable = CallbackRegistry<Interface>::find(); vtable != nullptr && vtable->free != nullptr) {
      vtable->free(handle_);
    }
  }

  std::uint64_t value() const { return handle_; }
  const typename Interface::VTable& vtable() const { return CallbackRegistry<Interface>::get(); }

 private:
  std::uint64_t handle_;
};

}  // namespace velkor::ffi
