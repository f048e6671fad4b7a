/*
 * Builds the engine from a checked configuration, holds its parts together and takes them down
 * again. The constructor creates the subsystems one after another on a shared holdable clock, and
 * several of them receive the engine itself, so the order matters. Events and the run state go
 * through one shared state object with its own lock, which callbacks can keep alive on their own.
 * At the end the telemetry worker is stopped before the protocol state is flushed and the secret
 * erased.
 */
#include "engine/velkor.h"
#include "engine/storage/outbox_records.h"

#include <algorithm>

#include "core/sender_hash_memo.h"
#include "data_sync/data_sync.h"
#include "datastore/data_store.h"
#include "delivery/outbox.h"
#include "delivery/sent_acks.h"
#include "delivery/sent_connection_requests.h"
#include "delivery/transport_outcomes.h"
#include "delivery/unrouted_acks.h"
#include "engine/inbound/inbound_state.h"
#include "engine/media/media_state.h"
#include "engine/mls/mls_state.h"
#include "engine/nostr_directory/directory_state.h"
#include "engine/pending_session/pending_session_queue.h"
#include "engine/sessions/session_layer_state.h"
#include "engine/telemetry/telemetry_state.h"
#include "telemetry/pipe_handle.h"
#include "engine/storage/engine_storage.h"
#include "file_transfer/file_transfer_manager.h"
#include "group_mesh/group_mesh_state.h"
#include "platform/crypto/secret_bytes.h"
#include "platform/time/holdable_clock.h"
#include "protocol/config_validation.h"
#include "reliability/ack_manager.h"
#include "reliability/custody/custody_receipts.h"
#include "reliability/custody/custody_store.h"
#include "reliability/deduplicator.h"
#include "reliability/mesh_relay.h"
#include "reliability/relay_role.h"
#include "reliability/retry_queue.h"
#include "services/service_registry.h"
#include "transport/transport_manager.h"

namespace velkor::engine {

// Validation has to happen here because the constructor has no way to report an error. An invalid
// configuration returns the validation error and no engine is built.
std::expected<std::unique_ptr<Velkor>, ProtocolError> Velkor::create(
    EngineConfig config, std::shared_ptr<const platform::time::Clock> clock) {
  if (auto valid = validate_config(config.protocol); !valid) return std::unexpected(std::move(valid.error()));
  return std::unique_ptr<Velkor>(new Velkor(std::move(config), std::move(clock)));
}

// The members are built in the order the configuration's sections are
// consumed; nothing here can fail once the configuration is valid. They all
// read the engine's clock, which a tick holds still (process()).
Velkor::Velkor(EngineConfig config, std::shared_ptr<const platform::time::Clock> clock)
    : config_(std::move(config.protocol)), clock_(std::make_shared<platform::time::HoldableClock>(std::move(clock))) {
  // The protocol section and the clock argument have already been moved from, so the body reads
  // config_ and clock_; config.dors is still intact because only the protocol section was moved.
  transports_ = std::make_unique<transport::TransportManager>(config.dors, clock_);
  // A random secret for this engine. It salts the telemetry pseudonyms unless the settings
  // override it, and telemetry_install_id gives no id while it is not persistent.
  scrub_secret_ = platform::codec::Uuid::v4();
  telemetry_ = std::make_unique<TelemetryState>();
  ack_manager_ = std::make_unique<reliability::AckManager>(config_.ack, clock_);
  retry_queue_ = std::make_unique<reliability::RetryQueue>(config_.retry, clock_);
  deduplicator_ = std::make_unique<reliability::Deduplicator>(config_.reliability.dedup, clock_);
  sender_hashes_ = std::make_unique<core::SenderHashMemo>();
  mesh_relay_ = std::make_unique<reliability::MeshRelayState>(config_.mesh_relay, clock_);
  relay_role_ = std::make_unique<reliability::RelayRole>(config_.mesh_relay, clock_->now_monotonic());
  custody_sweep_at_ = clock_->now_monotonic();
  local_user_id_ = config_.user_id;
  shared_ = std::make_shared<SharedStateLock>();
  file_transfers_ =
      std::make_unique<file_transfer::FileTransferManager>(file_transfer::kEngineFileTransferLimits, clock_);
  services_ = std::make_unique<services::ServiceRegistry>(clock_);
  // The store and the sync receive the engine while it is still being built: custody_, outbox_,
  // storage_ and the other members set below are null, so their constructors must not reach for
  // them. The sync also needs the store, which therefore comes first.
  data_ = std::make_unique<datastore::DataStore>(*this, config_.data_layer_enabled);
  data_sync_ = std::make_unique<data_sync::DataSync>(*this, *data_);
  // Carried copies of sealed offers, deltas, snapshots and refusals ask
  // the neighbour for custody; requests and chunks are not worth holding.
  outbound_.sync_body_custody_check = [](std::string_view body) {
    // A body that cannot be read as a sync frame does not ask for custody.
    auto read = data_sync::read_sync_frame(body);
    if (!read) return false;
    const std::string_view kind = data_sync::sync_kind(*read);
    return kind == "vv" || kind == "delta" || kind == "snap" || kind == "blob_gone";
  };
  custody_ = std::make_unique<reliability::custody::CustodyStore>(config_.custody);
  custody_receipts_ = std::make_unique<reliability::custody::CustodyReceipts>();
  // Entries are written once a protocol-state storage is attached.
  outbox_ = std::make_unique<delivery::Outbox>(clock_, std::make_shared<OutboxRecordWriter>(*this));
  transport_outcomes_ = std::make_unique<delivery::PeerTransportOutcomes>();
  unrouted_acks_ = std::make_unique<delivery::UnroutedAcks>();
  sent_acks_ = std::make_unique<delivery::SentAcks>();
  sent_connection_requests_ = std::make_unique<delivery::SentConnectionRequests>();
  storage_ = std::make_unique<EngineStorage>();
  media_ = std::make_unique<MediaState>();
  inbound_ = std::make_unique<InboundState>();
  directory_ = std::make_unique<DirectoryState>();
  directory_->configured_user_id = config_.user_id;
  mls_ = std::make_unique<MlsState>();
  group_mesh_ = std::make_unique<group_mesh::GroupMeshState>();
  sessions_ = std::make_unique<SessionLayerState>();
  pending_session_ = std::make_unique<PendingSessionQueue>();
  decryption_queue_ = std::make_unique<protocol::DecryptionQueue>(clock_);
  // Needs storage_ from above. Starting at the present moment means the time since the last write
  // is counted from construction.
  storage_->dedup_persisted_at = clock_->now_monotonic();
}

Velkor::~Velkor() {
  // The worker may still be posting or persisting; none may outlive us.
  if (auto handle = detach_telemetry()) handle->stop_and_join();
  // Comes after the join, so the worker no longer writes while the engine flushes. The members are
  // destroyed only after this body ends, so the flush can still use them.
  flush_protocol_state_on_release();
  platform::crypto::wipe(scrub_secret_.bytes);
}

void Velkor::draw_message_ids_from(std::shared_ptr<platform::crypto::RandomSource> source) {
  message_ids_source_ = std::move(source);
}

void Velkor::on_event(EventListener listener) { shared_->add_listener(std::move(listener)); }

std::expected<SharedStateLock::Guard, ProtocolError> Velkor::lock_shared_state() { return shared_->lock(); }

void Velkor::emit_event(ProtocolEvent event) { shared_->emit_event(std::move(event)); }

// A shared state that cannot be locked is reported as Stopped, so callers get no separate error.
LifecycleState Velkor::run_state() {
  auto state = lock_shared_state();
  if (!state) return LifecycleState::Stopped;
  return (*state)->run_state;
}

void Velkor::set_battery_state(std::uint8_t level, bool charging) {
  // The engine's copy is capped at 100, so a reported 130 is kept as 100.
  battery_level_ = std::min<std::uint8_t>(level, 100);
  charging_ = charging;
  transports_->set_battery(level, charging);
}

sealed::SecurityWarningSink Velkor::security_warning_sink() const {
  // Captures the shared state rather than the engine, so a sink that outlives the engine still has
  // a valid object to emit into.
  return [shared = shared_](sealed::SecurityWarning warning) {
    shared->emit_event(ProtocolEvent::SecurityWarning{
        .peer_id = std::move(warning.peer_id), .reason_code = warning.code, .reason = std::move(warning.detail)});
  };
}

}  // namespace velkor::engine
