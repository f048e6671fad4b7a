// Transport callback registration, notifiers, and the transport control and
// metrics methods of the host-API object.
#include <algorithm>
#include <atomic>

#include "ffi/api/field_lock.h"
#include "ffi/api/log_target.h"
#include "ffi/api/velkor_api.h"
#include "engine/velkor.h"
#include "platform/log/log.h"
#include "transport/transport_manager.h"

namespace velkor::ffi {

namespace log = platform::log;

namespace {

using protocol::TransportType;

constexpr std::string_view kCallbacksField = "transport_callbacks";

// Derives the host's loss_rate from the best source at hand and copies the rest. A reported
// failure rate wins; otherwise the counts decide, so 3 successes and 1 failure give 1 / 4 = 0.25.
// With neither, loss_rate keeps its initial value.
HostTransportMetrics host_metrics(const transport::TransportMetrics& m) {
  HostTransportMetrics host;
  if (m.failure_rate) {
    // Only loss_rate is clamped. A reported 1.2 becomes a loss_rate of 1.0, while failure_rate
    // below still carries 1.2.
    host.loss_rate = std::clamp(*m.failure_rate, 0.0F, 1.0F);
  } else if (const std::uint64_t total = std::uint64_t{m.success_count} + m.failure_count; total != 0) {
    // The total is summed in 64 bits and tested for zero first, which rules out a division by
    // zero.
    host.loss_rate = std::min(1.0F, static_cast<float>(m.failure_count) / static_cast<float>(total));
  }
  // The host field has no absent state here, so 0 can mean an unknown latency as well as a
  // measured zero.
  host.latency_ms = m.latency_ms.value_or(0);
  host.rssi_dbm = m.rssi_dbm;
  host.bandwidth_bps = m.bandwidth_bps;
  host.congestion = m.congestion;
  host.queued_messages = static_cast<std::uint32_t>(m.queued_messages);  // the low 32 bits
  host.battery_level = m.battery_level;
  host.is_charging = m.is_charging;
  host.load_level = m.load_level;
  host.extended_scoring = m.extended_scoring;
  host.success_rate = m.success_rate;
  host.failure_rate = m.failure_rate;
  host.avg_hop_count = m.avg_hop_count;
  host.energy_cost = m.energy_cost;
  return host;
}

}  // namespace

// ---- Transport callbacks ----

void VelkorApi::set_ble_transport_callback(std::shared_ptr<BleTransportCallback> callback) {
  // The field lock belongs to a temporary and ends with this statement, so it is not held when
  // install_ble_notifier takes the protocol lock. Storing the callback as well lets
  // install_transport_callbacks attach it later if the transport is not registered yet. The three
  // setters below follow the same pattern.
  write_or_recover(transport_callbacks_, kCallbacksField)->ble = callback;
  install_ble_notifier(std::move(callback));
}

void VelkorApi::set_wifi_direct_transport_callback(std::shared_ptr<WifiDirectTransportCallback> callback) {
  write_or_recover(transport_callbacks_, kCallbacksField)->wifi_direct = callback;
  install_wifi_direct_notifier(std::move(callback));
}

void VelkorApi::set_reticulum_transport_callback(std::shared_ptr<ReticulumTransportCallback> callback) {
  write_or_recover(transport_callbacks_, kCallbacksField)->reticulum = callback;
  install_reticulum_notifier(std::move(callback));
}

void VelkorApi::set_nostr_transport_callback(std::shared_ptr<NostrTransportCallback> callback) {
  write_or_recover(transport_callbacks_, kCallbacksField)->nostr = callback;
  install_nostr_notifier(std::move(callback));
}

// Attaches the stored callbacks to the transports registered now. Slots the host never filled are
// skipped.
void VelkorApi::install_transport_callbacks() {
  // Copies the whole set, so the field lock is released before the installs take the protocol lock
  // one after another.
  const TransportCallbacks callbacks = *read_or_recover(transport_callbacks_, kCallbacksField);
  if (callbacks.ble) install_ble_notifier(callbacks.ble);
  if (callbacks.wifi_direct) install_wifi_direct_notifier(callbacks.wifi_direct);
  if (callbacks.reticulum) install_reticulum_notifier(callbacks.reticulum);
  if (callbacks.nostr) install_nostr_notifier(callbacks.nostr);
}

// Wraps the callback in a guard against host failures and hangs it on the transport of the given
// kind. If that transport is not registered, nothing is attached and no error is reported.
void VelkorApi::install_notifier(TransportType kind, std::function<void()> notify) {
  // The notification is only a hint that frames wait to be pulled. A host
  // failing to take it must not fail the send or acknowledgement that
  // queued them: they stay queued for the host's next pull.
  auto hint = [kind, notify = std::move(notify)] {
    try {
      // Only CallbackFailure is absorbed and logged; any other exception type still propagates to
      // the code that raised the notification.
      notify();
    } catch (const CallbackFailure& failure) {
      log::warn(kBindLogTarget, "Transport notifier failed; the queued frames wait for the next pull",
                {log::field("transport", protocol::transport_text(kind)), log::field("error", failure.what())});
    }
  };
  auto guard = lock_protocol_recovering();
  with_core(guard, [&](engine::Velkor& core) {
    if (auto link = core.transport_manager().get_transport(kind)) link->set_on_messages_available(std::move(hint));
  });
}

// The lambda owns a share of the callback, so the host object lives as long as the installed
// notifier. BLE signals fragments, while the other three kinds signal messages.
void VelkorApi::install_ble_notifier(std::shared_ptr<BleTransportCallback> callback) {
  install_notifier(TransportType::Ble, [callback = std::move(callback)] { callback->on_fragments_available(); });
}

void VelkorApi::install_wifi_direct_notifier(std::shared_ptr<WifiDirectTransportCallback> callback) {
  install_notifier(TransportType::WifiDirect, [callback = std::move(callback)] { callback->on_messages_available(); });
}

void VelkorApi::install_reticulum_notifier(std::shared_ptr<ReticulumTransportCallback> callback) {
  install_notifier(TransportType::Reticulum, [callback = std::move(callback)] { callback->on_messages_available(); });
}

void VelkorApi::install_nostr_notifier(std::shared_ptr<NostrTransportCallback> callback) {
  install_notifier(TransportType::Nostr, [callback = std::move(callback)] { callback->on_messages_available(); });
}

// ---- Transport control and metrics ----

std::expected<void, VelkorError> VelkorApi::remove_transport(TransportType type) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  with_core(*guard, [type](engine::Velkor& core) { core.transport_manager().remove_transport(type); });
  return {};
}

// Lists what is registered with the manager, in the order it gives, without asking any link about
// its state.
std::vector<std::string> VelkorApi::get_active_transports() {
  auto guard = lock_protocol_recovering();
  return with_core(guard, [](engine::Velkor& core) {
    std::vector<std::string> labels;
    for (TransportType kind : core.transport_manager().registered_types()) {
      labels.emplace_back(protocol::transport_variant_name(kind));
    }
    return labels;
  });
}

// Returns nullopt both when the lock fails and when no such transport is registered, so the host
// cannot tell the two apart.
std::optional<HostTransportMetrics> VelkorApi::get_transport_metrics(TransportType type) {
  auto guard = lock_protocol();
  if (!guard) return std::nullopt;
  return with_core(*guard, [type](engine::Velkor& core) -> std::optional<HostTransportMetrics> {
    auto link = core.transport_manager().get_transport(type);
    if (link == nullptr) return std::nullopt;
    return host_metrics(link->metrics());
  });
}

void VelkorApi::update_transport_metrics(TransportType, const HostTransportMetrics&) {
  static std::atomic<bool> warned{false};
  // exchange returns the previous value in one atomic step, so even with concurrent callers
  // exactly one sees false and logs. The flag is static, hence shared by all VelkorApi objects in
  // the process.
  if (warned.exchange(true)) return;
  platform::log::warn(kBindLogTarget,
                      "update_transport_metrics is a no-op retained for source/ABI compat and discards every field "
                      "(including the 12 extended optional ones). Read live metrics via `get_transport_metrics(...)`. "
                      "This method is scheduled for removal in the v1.0 release.");
}

bool VelkorApi::should_escalate_to_wifi() {
  auto guard = lock_protocol_recovering();
  return with_core(guard, [](engine::Velkor& core) { return core.transport_manager().should_escalate_to_wifi(); });
}

// Hands the whole config to the router in place of single fields. To change one value, start from
// get_dors_config, alter the copy and pass it back; the lock is not held between the two calls, so
// concurrent updates can overwrite each other.
std::expected<void, VelkorError> VelkorApi::update_dors_config(const transport::router::DorsConfig& config) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  with_core(*guard, [&config](engine::Velkor& core) { core.transport_manager().router().set_config(config); });
  return {};
}

transport::router::DorsConfig VelkorApi::get_dors_config() {
  auto guard = lock_protocol_recovering();
  // The lambda's deduced return type is a value, so the host gets a copy that stays valid after
  // the lock is released.
  return with_core(guard, [](engine::Velkor& core) { return core.transport_manager().router().config(); });
}

}  // namespace velkor::ffi
