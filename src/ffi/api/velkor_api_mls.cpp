// MLS initialisation over the host's own storage, and what both MLS
// initialisations do once the core has derived this device's address.
// Lock order: protocol lock, then file_stores_, then state_; the
// visualizer_ lock is taken alone.
#include <fmt/format.h>

#include "engine/velkor.h"
#include "ffi/api/field_lock.h"
#include "ffi/api/velkor_api.h"

namespace velkor::ffi {
namespace {

constexpr std::string_view kInitializeMls = "initialize_mls";

}  // namespace

std::expected<void, VelkorError> VelkorApi::initialize_mls(mls::SharedMlsStorage mls_storage,
                                                           protocol::SharedProtocolStateStorage state_storage) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (auto open = ensure_stores_open(kInitializeMls); !open) return open;
  // A repeated call succeeds without using the storages it was given. This test stands before the
  // stopped check, so the repeat also succeeds while the protocol is running.
  if (inner_->mls_initialized()) return {};
  if (auto stopped = ensure_stopped_for(kInitializeMls); !stopped) return stopped;
  auto initialized = with_core(*guard, [&](engine::Velkor& core) {
    return core.initialize_mls(std::move(mls_storage), std::move(state_storage));
  });
  if (!initialized) return std::unexpected(VelkorError(VelkorError::Kind::Mls, initialized.error().display()));
  // The guard is handed over and released in there, so nothing after this call may count on the
  // protocol lock.
  return adopt_derived_address(*guard);
}

std::expected<void, VelkorError> VelkorApi::ensure_stopped_for(std::string_view method) {
  // The state is copied and its lock released at once. The answer holds only as long as something
  // else, such as the caller's protocol lock, keeps the state from changing.
  const ProtocolState state = *read_or_recover(state_, kStateField);
  if (state == ProtocolState::Stopped) return {};
  return std::unexpected(VelkorError::invalid_state(
      fmt::format("{} must be called before start(): the protocol is {}, and deriving this device's address here "
                  "would replace transports the platform has already connected",
                  method, protocol_state_name(state))));
}

std::expected<void, VelkorError> VelkorApi::adopt_derived_address(ProtocolLock::Guard& guard) {
  std::optional<std::string> address;
  auto rebuilt = with_core(guard, [&](engine::Velkor& core) -> std::expected<void, VelkorError> {
    if (!core.address_known()) return {};
    // The links are registered under the derived address, so this comes before the Nostr state is
    // restored.
    if (auto registered = register_links(core.transport_manager(), enabled_transports_, core.local_user_id(), clock_);
        !registered) {
      return registered;
    }
    // Set only after registration succeeded, so a filled address tells the code below that the
    // links were rebuilt.
    address = core.local_user_id();
    core.restore_nostr_state();
    return {};
  });
  // Released on every outcome, since the steps below must run without the protocol lock; the
  // visualizer lock in particular is taken alone.
  guard.release();
  if (!rebuilt) return rebuilt;
  if (!address) return {};
  install_transport_callbacks();
  lock_or_recover(visualizer_, kVisualizerField)->local_node_id = std::move(*address);
  return {};
}

}  // namespace velkor::ffi
