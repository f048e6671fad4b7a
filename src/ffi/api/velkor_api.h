// VelkorApi: the host-side engine object. It owns the core Velkor behind
// the protocol lock and beside it the state the host-facing methods keep
// for themselves: the event sink and queue, the host's transport
// callbacks, a mirror of the run state, the forced transport, the topology
// view. Thread-safe: every method may be called from any host thread; the
// protocol lock serialises the calls that reach the core. Lock order:
// protocol lock → shared state → event callback → event queue; the field
// locks of this object are taken alone or after the protocol lock.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/sync.h"
#include "ffi/api/event_sink.h"
#include "ffi/api/host_callbacks.h"
#include "ffi/api/host_records.h"
#include "ffi/api/protocol_lock.h"
#include "ffi/api/velkor_config.h"
#include "ffi/api/velkor_error.h"
#include "platform/time/clock.h"
#include "protocol/topology.h"
#include "router/dors_config.h"
#include "transport/transport_type.h"

namespace velkor::engine {
class Velkor;
}

namespace velkor::ffi {

class VelkorApi {
 public:
  // Maps the record onto the engine's configuration, validates it, builds
  // the core, registers the links whose switch is on (BLE, Wi-Fi Direct,
  // Internet, Reticulum, in that order) and installs the host event sink.
  static std::expected<std::shared_ptr<VelkorApi>, VelkorError> create(
      VelkorConfig config, std::shared_ptr<const platform::time::Clock> clock = platform::time::system_clock());
  ~VelkorApi();
  VelkorApi(const VelkorApi&) = delete;
  VelkorApi& operator=(const VelkorApi&) = delete;

  // ---- Protocol lock ----

  std::expected<ProtocolLock::Guard, VelkorError> lock_protocol(
      const std::source_location& site = std::source_location::current());
  ProtocolLock::Guard lock_protocol_recovering(const std::source_location& site = std::source_location::current());
  LockDiagnostics protocol_lock_diagnostics() const { return protocol_lock_.diagnostics(); }

  // ---- Events ----

  void set_event_callback(std::shared_ptr<EventCallback> callback);
  // The zeroed network-metrics event, to the host only.
  void emit_test_event();
  std::optional<std::string> poll_event();
  // Events the host layer raises itself: to the host only, never to the
  // core's listeners or telemetry. A failing host callback propagates.
  void dispatch_event(const protocol::ProtocolEvent& event);

  // ---- Run states and tick ----

  std::expected<void, VelkorError> start();
  std::expected<void, VelkorError> stop();
  std::expected<void, VelkorError> pause();
  std::expected<void, VelkorError> resume();
  std::expected<void, VelkorError> process();
  // False also when the protocol lock is poisoned.
  bool is_relay();
  // Never waits for the protocol lock.
  ProtocolState get_state() const;
  // Refuses every run after the built-in stores were given up.
  std::expected<void, VelkorError> ensure_stores_open(std::string_view method);

  // ---- Transport callbacks ----

  // Each keeps the callback (replacing the one of its kind) and installs
  // its notifier on the link of that kind, when one is registered.
  void set_ble_transport_callback(std::shared_ptr<BleTransportCallback> callback);
  void set_wifi_direct_transport_callback(std::shared_ptr<WifiDirectTransportCallback> callback);
  void set_reticulum_transport_callback(std::shared_ptr<ReticulumTransportCallback> callback);
  void set_nostr_transport_callback(std::shared_ptr<NostrTransportCallback> callback);
  // Installs every kept callback again (BLE, Wi-Fi Direct, Reticulum, Nostr)
  // on the links registered now. Must be called without the protocol lock.
  void install_transport_callbacks();

  // ---- Transport control ----

  std::expected<void, VelkorError> force_transport(transport::TransportType type);
  void release_transport_lock();
  std::expected<void, VelkorError> remove_transport(transport::TransportType type);
  // "Internet", "BLE", "WiFiDirect", "Reticulum", "Nostr" in the manager's order.
  std::vector<std::string> get_active_transports();
  // None without a link of that kind, and when the protocol lock is poisoned.
  std::optional<HostTransportMetrics> get_transport_metrics(transport::TransportType type);
  bool should_escalate_to_wifi();
  // Written whole, without any check.
  std::expected<void, VelkorError> update_dors_config(const router::DorsConfig& config);
  router::DorsConfig get_dors_config();
  // Failing form: what send methods pass on as the message's forced link.
  std::expected<std::optional<transport::TransportType>, VelkorError> read_forced_transport() const;

  // ---- Configuration, statistics and topology ----

  std::expected<void, VelkorError> update_ack_config(std::uint64_t default_timeout_ms, std::uint64_t max_pending_acks);
  std::expected<void, VelkorError> update_retry_config(const protocol::RetryConfig& retry);
  // Always leaves the deduplicator in the exact mode with the fixed Bloom
  // settings.
  std::expected<void, VelkorError> update_dedup_config(std::uint64_t max_tracked_messages,
                                                       std::uint64_t retention_time_secs);
  std::expected<void, VelkorError> update_relay_config(const protocol::RelaySettings& relay);
  std::expected<void, VelkorError> set_relay_priority(protocol::RelayPriority priority);
  // The live relay settings; the built-in ones when the protocol lock is
  // poisoned.
  protocol::RelaySettings relay_settings();
  std::expected<void, VelkorError> set_battery_state(std::uint8_t level, bool is_charging);
  std::optional<std::uint8_t> get_battery_level();
  bool get_is_charging();
  MeshRelayTunables get_mesh_relay_tunables();
  MeshRelayStats get_mesh_relay_stats();
  CustodyStats get_custody_stats();
  // Drops every frame held for others and deletes their stored records;
  // fails when a record could not be deleted.
  std::expected<void, VelkorError> erase_custody();
  DedupStats get_dedup_stats();
  std::uint64_t get_retry_queue_size();
  std::uint64_t get_pending_ack_count();

  std::vector<MessageStatsEntry> get_message_stats();
  std::uint8_t get_median_hops();
  std::uint64_t get_median_latency();
  float get_delivery_success_rate();
  std::expected<Topology, VelkorError> get_topology();

  // The switches of the constructor's record, in the order BLE, Wi-Fi
  // Direct, Internet, Reticulum, Nostr.
  struct EnabledTransports {
    bool ble = false;
    bool wifi_direct = false;
    bool internet = false;
    bool reticulum = false;
    bool nostr = false;
  };
  const EnabledTransports& enabled_transports() const { return enabled_transports_; }

 private:
  VelkorApi(std::unique_ptr<engine::Velkor> core, std::shared_ptr<const platform::time::Clock> clock,
            const VelkorConfig& config);

  // Runs `body(core)` while `guard` holds the protocol lock. A failed host
  // callback inside releases the lock healthy before it propagates: the
  // host broke its own call, the engine's state is intact.
  template <typename F>
  decltype(auto) with_core(ProtocolLock::Guard& guard, F&& body);

  std::expected<core::PoisonableRwLock<ProtocolState>::WriteGuard, VelkorError> write_state();
  // Runs a fallible core operation under the protocol lock taken in `guard`
  // and converts its error for the host.
  std::expected<void, VelkorError> run_core(
      ProtocolLock::Guard& guard,
      const std::function<std::expected<void, protocol::ProtocolError>(engine::Velkor&)>& operation);
  std::expected<void, VelkorError> run_transition(
      std::expected<void, protocol::ProtocolError> (engine::Velkor::*transition)(), ProtocolState next);

  struct TransportCallbacks {
    std::shared_ptr<BleTransportCallback> ble;
    std::shared_ptr<WifiDirectTransportCallback> wifi_direct;
    std::shared_ptr<ReticulumTransportCallback> reticulum;
    std::shared_ptr<NostrTransportCallback> nostr;
  };
  void install_notifier(transport::TransportType kind, std::function<void()> notify);
  void install_ble_notifier(std::shared_ptr<BleTransportCallback> callback);
  void install_wifi_direct_notifier(std::shared_ptr<WifiDirectTransportCallback> callback);
  void install_reticulum_notifier(std::shared_ptr<ReticulumTransportCallback> callback);
  void install_nostr_notifier(std::shared_ptr<NostrTransportCallback> callback);

  // Whether the built-in file stores were given up for good.
  enum class FileStores : std::uint8_t { None, Closed };

  std::shared_ptr<const platform::time::Clock> clock_;
  EventSink event_sink_;
  ProtocolLock protocol_lock_;
  std::unique_ptr<engine::Velkor> inner_;  // only under protocol_lock_
  core::PoisonableMutex<protocol::TopologyView> visualizer_;
  core::PoisonableMutex<FileStores> file_stores_;
  core::PoisonableRwLock<ProtocolState> state_;
  core::PoisonableRwLock<std::optional<transport::TransportType>> forced_transport_;
  core::PoisonableRwLock<TransportCallbacks> transport_callbacks_;
  EnabledTransports enabled_transports_;
};

template <typename F>
decltype(auto) VelkorApi::with_core(ProtocolLock::Guard& guard, F&& body) {
  try {
    return std::forward<F>(body)(*inner_);
  } catch (const CallbackFailure&) {
    guard.release();  // inside the handler nothing unwinds: released healthy
    throw;
  }
}

}  // namespace velkor::ffi
