// The event callback of the benchmarks' C hosts: callback handles are plain
// indexes, and each event's JSON goes to a counting function of the host's,
// then back to the library.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "velkor/velkor.h"

namespace bench_host {

inline bool event_starts_with(const ByteBuffer& event, std::string_view prefix) {
  return event.len >= prefix.size() && std::memcmp(event.data, prefix.data(), prefix.size()) == 0;
}

// The table to register with bind_velkor_bind_fn_init_callback_vtable_eventcallback.
template <void (*Count)(std::uint64_t handle, const ByteBuffer& event)>
const EventCallbackVTable* counting_event_table() {
  static const EventCallbackVTable table{
      [](std::uint64_t) {}, [](std::uint64_t handle) { return handle; },
      [](std::uint64_t handle, ByteBuffer event, std::uint8_t*, CallStatus*) {
        Count(handle, event);
        CallStatus status{};
        ffi_velkor_bind_buffer_free(event, &status);
      }};
  return &table;
}

}  // namespace bench_host
