/*
 * Builds the engine object and carries the host's run-state, event and forced-transport calls.
 * Calls that reach the core take the protocol lock first, run the core operation, and update the
 * mirrored run state only after it succeeded. Event delivery and the forced transport do without
 * that lock and rely on the event sink or on a field lock. start() is the one run-state call here
 * that raises an event itself, and it gives up its locks before doing so, because host code runs
 * then.
 */
#include "ffi/api/velkor_api.h"

#include "ffi/api/field_lock.h"
#include "protocol/config_validation.h"
#include "engine/velkor.h"
#include "transport/ble/ble_transport.h"
#include "transport/internet/internet_transport.h"
#include "transport/reticulum/reticulum_transport.h"
#include "transport/transport_manager.h"
#include "transport/wifi_direct/wifi_direct_transport.h"

namespace velkor::ffi {

namespace {
constexpr std::string_view kForcedTransportField = "forced_transport";

// Value-initialised metrics, shared by emit_test_event and start().
protocol::ProtocolEvent zeroed_network_metrics() { return protocol::ProtocolEvent::NetworkMetrics{}; }
}  // namespace

std::expected<std::shared_ptr<VelkorApi>, VelkorError> VelkorApi::create(
    VelkorConfig config, std::shared_ptr<const platform::time::Clock> clock) {
  engine::EngineConfig engine_config = to_engine_config(config);
  // Validation comes before the core is built, so a bad configuration creates nothing.
  if (auto valid = protocol::validate_config(engine_config.protocol); !valid) {
    return std::unexpected(VelkorError::from_protocol_error(valid.error()));
  }
  auto core = engine::Velkor::create(std::move(engine_config), clock);
  if (!core) return std::unexpected(VelkorError::from_protocol_error(core.error()));
  // No protocol lock is needed yet: the core belongs to this call alone until the object is
  // returned.
  register_links((*core)->transport_manager(),
                 EnabledTransports{.ble = config.ble_enabled,
                                   .wifi_direct = config.wifi_direct_enabled,
                                   .internet = config.internet_enabled,
                                   .reticulum = config.reticulum_enabled,
                                   .nostr = config.nostr_enabled},
                 config.user_id, clock);
  // The constructor is private, so std::make_shared could not call it. The clock is given away
  // only here, after the core and the links have received theirs.
  return std::shared_ptr<VelkorApi>(new VelkorApi(std::move(*core), std::move(clock), config));
}

void VelkorApi::register_links(transport::TransportManager& transports, const EnabledTransports& switches,
                               const std::string& local_id, const std::shared_ptr<const platform::time::Clock>& clock) {
  // Built first and registered together, in this order.
  using protocol::TransportType;
  // Internet and Reticulum links also need the local id, while BLE and Wi-Fi Direct take just the
  // clock. With only BLE and Internet switched on, the list holds Ble, then Internet. If building
  // a link throws, none has been registered.
  std::vector<std::pair<TransportType, std::shared_ptr<transport::Transport>>> links;
  if (switches.ble) links.emplace_back(TransportType::Ble, std::make_shared<transport::ble::BleTransport>(clock));
  if (switches.wifi_direct) {
    links.emplace_back(TransportType::WifiDirect, std::make_shared<transport::wifi_direct::WifiDirectTransport>(clock));
  }
  if (switches.internet) {
    links.emplace_back(TransportType::Internet,
                       std::make_shared<transport::internet::InternetTransport>(local_id, clock));
  }
  if (switches.reticulum) {
    links.emplace_back(TransportType::Reticulum,
                       std::make_shared<transport::reticulum::ReticulumTransport>(local_id, clock));
  }
  for (auto& [kind, link] : links) transports.register_transport(kind, std::move(link));
}

// protocol_lock_ is built from the member clock_, because the parameter has been moved from by
// then. This depends on clock_ being declared before protocol_lock_ in the class.
VelkorApi::VelkorApi(std::unique_ptr<engine::Velkor> core, std::shared_ptr<const platform::time::Clock> clock,
                     const VelkorConfig& config)
    : clock_(std::move(clock)),
      protocol_lock_(clock_),
      inner_(std::move(core)),
      visualizer_(protocol::TopologyView{.local_node_id = config.user_id, .nodes = {}, .links = {}, .messages = {}}),
      file_stores_(FileStoresSlot{}),
      state_(ProtocolState::Stopped),
      enabled_transports_{.ble = config.ble_enabled,
                          .wifi_direct = config.wifi_direct_enabled,
                          .internet = config.internet_enabled,
                          .reticulum = config.reticulum_enabled,
                          .nostr = config.nostr_enabled} {
  // The listener is installed last, once all members exist. event_sink_ is declared before inner_,
  // so on destruction the core goes first and the sink is still there while it does.
  inner_->on_event(event_sink_.listener());
}

// Defined here because destroying inner_ needs the complete engine::Velkor, which the header only
// forward-declares.
VelkorApi::~VelkorApi() = default;

std::expected<ProtocolLock::Guard, VelkorError> VelkorApi::lock_protocol(const std::source_location& site) {
  // The site is passed on from the caller's default argument; otherwise diagnostics would name
  // this wrapper as the place where the lock was taken.
  return protocol_lock_.lock(site);
}

ProtocolLock::Guard VelkorApi::lock_protocol_recovering(const std::source_location& site) {
  return protocol_lock_.lock_recovering(site);
}

// ---- Events ----

void VelkorApi::set_event_callback(std::shared_ptr<EventCallback> callback) {
  event_sink_.set_callback(std::move(callback));
}

void VelkorApi::emit_test_event() { dispatch_event(zeroed_network_metrics()); }

std::optional<std::string> VelkorApi::poll_event() { return event_sink_.poll(); }

// Takes no protocol lock itself. Callers should have released theirs, since a host callback that
// calls back into a locked engine on the same thread is refused.
void VelkorApi::dispatch_event(const protocol::ProtocolEvent& event) { event_sink_.deliver(event); }

// ---- Run states and tick ----

std::expected<core::PoisonableRwLock<ProtocolState>::WriteGuard, VelkorError> VelkorApi::write_state() {
  // Uses the failing form: a poisoned state_ becomes an error for the caller, whereas get_state()
  // reads through the poison.
  return lock_or_fail(state_, kStateField);
}

std::expected<void, VelkorError> VelkorApi::ensure_stores_open(std::string_view method) {
  auto stores = lock_or_recover(file_stores_, kFileStoresField);
  // Only Closed refuses. Empty passes as well, so an engine that never opened the built-in stores
  // can start.
  if (stores->state == FileStoresSlot::State::Closed) {
    return std::unexpected(VelkorError::invalid_state(
        std::string(method) +
        " was called after close_file_stores(): this instance gave up its stores and cannot run again, create a "
        "new one"));
  }
  return {};
}

// The mirror changes only after the core has started, so a refused start leaves get_state() at its
// earlier value.
std::expected<void, VelkorError> VelkorApi::start() {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  // Asked under the protocol lock, which keeps the documented order: protocol lock, then
  // file_stores_, then state_.
  if (auto open = ensure_stores_open("start"); !open) return open;
  if (auto started = run_core(*guard, [](engine::Velkor& core) { return core.start(); }); !started) {
    return started;
  }
  {
    // The write guard lives in its own block so that state_ is free before the event goes out; a
    // callback asking for get_state() would otherwise wait on its own thread.
    auto state = write_state();
    if (!state) return std::unexpected(std::move(state.error()));
    **state = ProtocolState::Running;
  }
  // Must come before the dispatch: with the lock still held, a callback that calls into the engine
  // would get the InvalidState error.
  guard->release();
  dispatch_event(zeroed_network_metrics());
  return {};
}

// Common path of stop, pause and resume: `transition` is the core method to call and `next` the
// state mirrored on success. For pause() these are Velkor::pause and Paused; if the core refuses,
// its error is returned and the mirror stays as it was.
std::expected<void, VelkorError> VelkorApi::run_transition(
    std::expected<void, protocol::ProtocolError> (engine::Velkor::*transition)(), ProtocolState next) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (auto result = run_core(*guard, [&](engine::Velkor& core) { return (core.*transition)(); }); !result) {
    return result;
  }
  // Written while the protocol lock is still held, so the mirror changes in the same order as the
  // core when two threads make transitions.
  auto state = write_state();
  if (!state) return std::unexpected(std::move(state.error()));
  **state = next;
  return {};
}

std::expected<void, VelkorError> VelkorApi::stop() {
  return run_transition(&engine::Velkor::stop, ProtocolState::Stopped);
}

std::expected<void, VelkorError> VelkorApi::pause() {
  return run_transition(&engine::Velkor::pause, ProtocolState::Paused);
}

std::expected<void, VelkorError> VelkorApi::resume() {
  return run_transition(&engine::Velkor::resume, ProtocolState::Running);
}

std::expected<void, VelkorError> VelkorApi::process() {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  // Leaves the mirrored run state alone, and the lock is held for the whole step, so other host
  // calls into the core wait until it ends.
  return run_core(*guard, [](engine::Velkor& core) { return core.process(); });
}

bool VelkorApi::is_relay() {
  auto guard = lock_protocol();
  // Only poisoning ends here. A call from a thread that already holds the lock throws instead of
  // answering false.
  if (!guard) return false;
  return with_core(*guard, [](engine::Velkor& core) { return core.is_relay(); });
}

// The value is copied out while the temporary read guard still exists. During a transition in
// progress this can still show the previous state.
ProtocolState VelkorApi::get_state() const { return *read_or_recover(state_, kStateField); }

// ---- Transport control ----

std::expected<void, VelkorError> VelkorApi::force_transport(protocol::TransportType type) {
  // Touches only the field lock and never the core. Whether a link of that kind is registered is
  // not checked, and a later call replaces the earlier choice.
  auto forced = lock_or_fail(forced_transport_, kForcedTransportField);
  if (!forced) return std::unexpected(std::move(forced.error()));
  **forced = type;
  return {};
}

// Recovers from poison, so a forced transport can be cleared even when force_transport would fail.
// With nothing forced it changes nothing.
void VelkorApi::release_transport_lock() { write_or_recover(forced_transport_, kForcedTransportField)->reset(); }

std::expected<std::optional<protocol::TransportType>, VelkorError> VelkorApi::read_forced_transport() const {
  auto forced = read_or_fail(forced_transport_, kForcedTransportField);
  if (!forced) return std::unexpected(std::move(forced.error()));
  // Returns a copy, so the caller holds no lock afterwards. An empty optional is a success meaning
  // that nothing is forced, distinct from the error of a poisoned lock.
  return **forced;
}

}  // namespace velkor::ffi
