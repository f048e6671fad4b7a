// The process-wide registry of host callback tables: one pointer per
// callback interface, set by that interface's registration export and read
// on every callback call. The table itself stays the host's. Thread-safe.
#pragma once

#include <atomic>
#include <string_view>

#include "ffi/api/host_callbacks.h"
#include "velkor/velkor.h"

namespace velkor::ffi {

// One tag per callback interface; the two storage interfaces share a table
// layout but not a registry entry.
struct EventCallbackInterface {
  using VTable = EventCallbackVTable;
  static constexpr std::string_view name = "EventCallback";
};
struct BleTransportCallbackInterface {
  using VTable = BleTransportCallbackVTable;
  static constexpr std::string_view name = "BleTransportCallback";
};
struct WifiDirectTransportCallbackInterface {
  using VTable = WifiDirectTransportCallbackVTable;
  static constexpr std::string_view name = "WifiDirectTransportCallback";
};
struct ReticulumTransportCallbackInterface {
  using VTable = ReticulumTransportCallbackVTable;
  static constexpr std::string_view name = "ReticulumTransportCallback";
};
struct NostrTransportCallbackInterface {
  using VTable = NostrTransportCallbackVTable;
  static constexpr std::string_view name = "NostrTransportCallback";
};
struct MlsStorageProviderInterface {
  using VTable = MlsStorageProviderVTable;
  static constexpr std::string_view name = "MlsStorageProvider";
};
struct ProtocolStateStorageProviderInterface {
  using VTable = ProtocolStateStorageProviderVTable;
  static constexpr std::string_view name = "ProtocolStateStorageProvider";
};

template <typename Interface>
class CallbackRegistry {
 public:
  using VTable = typename Interface::VTable;

  // Replaces the table for every later call, also on handles received
  // before. Nothing is copied or checked.
  static void set(const VTable* vtable) { table().store(vtable, std::memory_order_release); }

  // Throws CallbackFailure ("Foreign pointer not set. ...") before the
  // interface's table is registered.
  static const VTable& get() {
    const VTable* vtable = table().load(std::memory_order_acquire);
    if (vtable == nullptr) throw_not_set();
    return *vtable;
  }

  // Null before registration.
  static const VTable* find() { return table().load(std::memory_order_acquire); }

 private:
  static std::atomic<const VTable*>& table() {
    static std::atomic<const VTable*> entry{nullptr};
    return entry;
  }
  [[noreturn]] static void throw_not_set() {
    throw CallbackFailure(
        "Foreign pointer not set. Register the callback interface's table with its "
        "init_callback_vtable export before passing one of its handles.");
  }
};

}  // namespace velkor::ffi
