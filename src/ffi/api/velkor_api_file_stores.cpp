// The built-in sealed file stores at the host boundary: opening them for
// MLS initialisation, giving them up, and their errors in host terms.
// Lock order: protocol lock, then file_stores_, then state_.
#include <fmt/format.h>

#include <algorithm>

#include "engine/velkor.h"
#include "ffi/api/field_lock.h"
#include "datastore/data_store.h"
#include "ffi/api/velkor_api.h"
#include "telemetry/pipe_handle.h"
#include "file_store/mls/mls_file_store.h"
#include "file_store/state/state_file_store.h"
#include "platform/crypto/secret_bytes.h"
#include "platform/text/utf8.h"

namespace velkor::ffi {
namespace {

// Names the calling method to the two state checks in initialize_mls_with_file_stores.
constexpr std::string_view kInitializeWithFileStores = "initialize_mls_with_file_stores";

// Wipes the host's key buffer however the call ends.
class WipedOnExit {
 public:
  // Keeps a reference, not a copy, so the buffer must outlive this object. Copying is deleted to
  // leave one object responsible for the wipe.
  explicit WipedOnExit(Bytes& bytes) : bytes_(bytes) {}
  ~WipedOnExit() { platform::crypto::wipe(bytes_); }
  WipedOnExit(const WipedOnExit&) = delete;
  WipedOnExit& operator=(const WipedOnExit&) = delete;

 private:
  Bytes& bytes_;
};

std::string core_error_text(const protocol::ProtocolError& error) {
  // An MLS error's own text, without a second "MLS error: " around it.
  return error.kind() == protocol::ProtocolError::Kind::Mls ? error.text() : error.display();
}

VelkorError not_after_stop(ProtocolState state) {
  return VelkorError::invalid_state(
      fmt::format("close_file_stores must be called after stop(): the protocol is {}, and a running engine would "
                  "find every write refused",
                  protocol_state_name(state)));
}

}  // namespace

// Checks state and arguments, opens the sealed stores, records them in the slot, then hands them
// to the core. If the core refuses them, the slot is emptied again. The protocol lock taken by the
// second lock_protocol is held to the end, so the state that was checked still holds when the core
// is initialised.
std::expected<void, VelkorError> VelkorApi::initialize_mls_with_file_stores(std::string_view mls_root,
                                                                            std::string_view state_root,
                                                                            Bytes store_key) {
  // Must stay the first statement, so that the early returns below, a failed lock included, also
  // wipe the key. As a local it is destroyed before the parameter it refers to.
  const WipedOnExit wipe_key(store_key);
  std::string user_id;
  std::string app_id;
  {
    auto guard = lock_protocol();
    if (!guard) return std::unexpected(std::move(guard.error()));
    user_id = inner_->config().user_id;
    app_id = inner_->config().app_id;
  }
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (auto open = ensure_stores_open(kInitializeWithFileStores); !open) return open;
  // An instance that is already initialised succeeds here, before the stopped check and before the
  // roots and key are looked at. A repeated call therefore opens nothing.
  if (inner_->mls_initialized()) return {};
  if (auto stopped = ensure_stopped_for(kInitializeWithFileStores); !stopped) return stopped;
  // Trimming serves the test alone: a root of three spaces is refused, while an accepted root is
  // passed on exactly as the host gave it.
  for (const auto& [name, root] : {std::pair{"mls_root", mls_root}, std::pair{"state_root", state_root}}) {
    if (platform::text::trim_unicode_whitespace(root).empty()) {
      return std::unexpected(
          VelkorError(VelkorError::Kind::InvalidArgument, fmt::format("{} must name a directory", name)));
    }
  }
  // Has to come before the std::copy below, which writes into a fixed-size array and does no
  // bounds check of its own.
  if (auto key = file_store::StoreKey::from_slice(store_key); !key) {
    return std::unexpected(VelkorError(VelkorError::Kind::InvalidArgument, "store_key: " + key.error().display()));
  }

  std::array<std::uint8_t, file_store::StoreKey::kSize> key{};
  std::copy(store_key.begin(), store_key.end(), key.begin());
  auto opened = file_store::open_file_stores({file_store::posix_file_system(), clock_}, {mls_root, state_root}, key,
                                             user_id, app_id);
  // This array is a second copy of the key that WipedOnExit does not cover. It is wiped before the
  // result is examined, so success and failure both clear it.
  platform::crypto::wipe(key);
  if (!opened) return std::unexpected(VelkorError::from_file_store_error(opened.error()));
  file_store::SealedFileStores stores = std::move(*opened);
  {
    // The slot is filled before the core is initialised, so discard_file_stores finds something to
    // release if that fails. The scope must end before then, because discard_file_stores takes the
    // same lock itself.
    auto slot = lock_or_recover(file_stores_, kFileStoresField);
    slot->state = FileStoresSlot::State::Open;
    slot->stores = stores;
  }
  auto initialized = with_core(*guard, [&](engine::Velkor& core) {
    return core.initialize_mls(stores.mls, stores.state, protocol::SecureStorageKind::BuiltInFileStore);
  });
  if (!initialized) {
    discard_file_stores();
    return std::unexpected(VelkorError(VelkorError::Kind::Mls, core_error_text(initialized.error())));
  }
  return adopt_derived_address(*guard);
}

// Undoes a failed initialisation. The locks are released explicitly because the caller still holds
// its own copy of the stores, so clearing the slot does not end that copy. The slot goes back to
// Empty, whereas close_file_stores leaves it Closed.
void VelkorApi::discard_file_stores() {
  auto slot = lock_or_recover(file_stores_, kFileStoresField);
  slot->stores.release_locks();
  slot->stores = {};
  slot->state = FileStoresSlot::State::Empty;
}

void VelkorApi::flush_open_documents() { (void)inner_->data_store().flush_all_documents(); }

// Works in two passes because telemetry is stopped without the protocol lock. The first pass
// refuses a bad call before telemetry is disturbed; the second checks again, since the state may
// have changed while the locks were free. The poisoned flag is read once at the start, so both
// passes judge by the same answer.
std::expected<void, VelkorError> VelkorApi::close_file_stores() {
  const bool poisoned = protocol_lock_.is_poisoned();
  {
    auto guard = lock_protocol_recovering();
    auto slot = lock_or_recover(file_stores_, kFileStoresField);
    // Nothing to close counts as success, so a second call, or one made before the stores were
    // opened, does no work.
    if (slot->state != FileStoresSlot::State::Open) return {};
    if (const ProtocolState state = *read_or_recover(state_, kStateField);
        !poisoned && state != ProtocolState::Stopped) {
      return std::unexpected(not_after_stop(state));
    }
  }
  // Taken before the protocol lock and kept until the method returns, which adds one lock in front
  // of the order given at the top.
  auto lifecycle = lock_or_recover(telemetry_lifecycle_, kTelemetryLifecycleField);
  std::shared_ptr<telemetry::TelemetryPipeHandle> detached;
  {
    auto guard = lock_protocol_recovering();
    detached = with_core(guard, [](engine::Velkor& core) { return core.detach_telemetry(); });
  }
  stop_telemetry(std::move(detached));
  auto guard = lock_protocol_recovering();
  auto slot = lock_or_recover(file_stores_, kFileStoresField);
  if (slot->state != FileStoresSlot::State::Open) return {};
  const ProtocolState state = *read_or_recover(state_, kStateField);
  if (state != ProtocolState::Stopped && !poisoned) return std::unexpected(not_after_stop(state));
  // Documents must be flushed while the stores still hold their locks, so this precedes
  // release_locks. With a poisoned lock the flush is skipped and the stores are just released.
  if (state == ProtocolState::Stopped && !poisoned) flush_open_documents();
  slot->stores.release_locks();
  slot->stores = {};
  slot->state = FileStoresSlot::State::Closed;
  return {};
}

}  // namespace velkor::ffi
