// A host of one keyed engine for the benchmarks that drive libvelkor.so
// through its exported C functions alone: the configuration record it is
// built from, MLS over storage providers the host registered, the started
// engine and the address MLS derived. Uses the demo's boundary codec.
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ffi/host_events.h"
#include "host_codec.h"
#include "memory_state_provider.h"
#include "velkor/velkor.h"

namespace bench_host {

// The links and switches a benchmark sets; everything else at its default.
struct KeyedConfig {
  bool ble = false;
  bool wifi_direct = true;
  bool encryption = true;  // encryption, automatic key exchange and sessions required
  bool wire_v1 = false;
  bool data_layer = false;
};

inline ByteBuffer keyed_config_record(std::string_view user, const KeyedConfig& config) {
  demo::Encoder record;
  record.text("bench").text(user);
  record.flag(config.ble).flag(config.wifi_direct).flag(false).flag(false).flag(false);  // links
  record.flag(false).u8(8);                                                             // prefer_online, initial_ttl
  for (int i = 0; i < 4; ++i) record.flag(config.encryption);  // encryption and its switches
  record.u64(16).u64(256).u64(300'000).u32(1);                  // pending queue, DropOldest
  record.flag(false).u32(32);                                   // retry pacing, group members
  for (int i = 0; i < 4; ++i) record.flag(false);               // group relay, MLS group, transport identity
  record.flag(config.wire_v1);                                  // wire_v1_enabled
  for (int i = 0; i < 6; ++i) record.flag(false);               // Nostr, envelope, rich, ack switches
  record.u8(0).u8(0);                                           // mesh_relay, custody: defaults
  record.flag(config.data_layer).flag(false);                   // data layer, control freshness
  return record.buffer();
}

// Before any engine of a benchmark exists: events go to `Count`, both
// storages to the demo's in-memory provider, emptied.
template <void (*Count)(std::uint64_t handle, const ByteBuffer& event)>
void register_memory_host() {
  bind_velkor_bind_fn_init_callback_vtable_eventcallback(counting_event_table<Count>());
  bind_velkor_bind_fn_init_callback_vtable_mlsstorageprovider(memory_state_provider_table());
  bind_velkor_bind_fn_init_callback_vtable_protocolstatestorageprovider(memory_state_provider_table());
  memory_state_provider_clear();
}

inline void check(CallStatus& status, const char* what) {
  if (status.code == 0) return;
  throw std::runtime_error(std::string(what) + " failed: " + demo::failure_text(status));
}

// The engine, built, with MLS over the registered providers' stores
// `mls_store` and `state_store`, and started; events go to `callback`.
class KeyedEngine {
 public:
  KeyedEngine(std::string_view user, const KeyedConfig& config, std::uint64_t callback, std::uint64_t mls_store,
              std::uint64_t state_store) {
    CallStatus status{};
    engine_ = bind_velkor_bind_fn_constructor_velkor_new(keyed_config_record(user, config), &status);
    check(status, "velkor_new");
    bind_velkor_bind_fn_method_velkor_set_event_callback(ref(), callback, &status);
    bind_velkor_bind_fn_method_velkor_initialize_mls(ref(), mls_store, state_store, &status);
    check(status, "initialize_mls");
    demo::Decoder address(demo::take(bind_velkor_bind_fn_method_velkor_local_address(ref(), &status)));
    if (address.u8() != 1) throw std::runtime_error("no local address");
    address_ = address.text();
    bind_velkor_bind_fn_method_velkor_start(ref(), &status);
    check(status, "start");
  }
  ~KeyedEngine() {
    CallStatus status{};
    bind_velkor_bind_fn_method_velkor_stop(ref(), &status);
    bind_velkor_bind_fn_free_velkor(engine_, &status);
  }
  KeyedEngine(const KeyedEngine&) = delete;
  KeyedEngine& operator=(const KeyedEngine&) = delete;

  // Every call consumes one reference: hand each call its own.
  VelkorHandle ref() const {
    CallStatus status{};
    return bind_velkor_bind_fn_clone_velkor(engine_, &status);
  }
  const std::string& address() const { return address_; }

 private:
  VelkorHandle engine_ = nullptr;
  std::string address_;
};

// Runs `round` until `done` holds, thirty seconds at most. No sleep: a timed
// round never waits longer than the engines make it.
template <typename Done, typename Round>
void run_until(Done done, Round round, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error(std::string(what) + " never happened");
    round();
  }
}

}  // namespace bench_host
