// Run states: start, stop, pause and resume, and the events held back while
// the engine does not run.
#include <string>

#include "data_sync/data_sync.h"
#include "delivery/outbox.h"
#include "datastore/data_store.h"
#include "platform/log/log.h"
#include "engine/links/transport_callbacks.h"
#include "engine/velkor.h"
#include "protocol/log_targets.h"
#include "transport/nostr_link/nostr_transport.h"
#include "transport/transport_manager.h"

namespace velkor::engine {

namespace log = platform::log;
using protocol::kSendLogTarget;

namespace {

transport::ble::BleTransport* ble_link(transport::TransportManager& transports) {
  auto link = transports.get_transport(protocol::TransportType::Ble);
  return link == nullptr ? nullptr : link->as_any<transport::ble::BleTransport>();
}

}  // namespace

std::expected<void, ProtocolError> Velkor::start() {
  {
    auto state = lock_shared_state();
    if (!state) return std::unexpected(std::move(state.error()));
    if ((*state)->run_state != LifecycleState::Stopped) return std::unexpected(ProtocolError::already_started());
  }
  if (auto started = transports_->start_all(); !started) return started;
  if (const auto nostr = transports_->nostr_link()) {
    transports_->set_nostr_send_option(config_.nostr_link_option);
    nostr->set_cold_contact_enabled(config_.nostr_cold_contact_enabled);
    nostr->set_username_discovery_enabled(config_.nostr_username_discovery_enabled);
  }
  transports_->set_event_emitter(transport_event_callback(shared_));
  if (auto* ble = ble_link(*transports_)) {
    ble->set_protocol_callback(assembly_evicted_callback(shared_));
    // The outbox knows, for as long as a message waits in it, whether a
    // link took it before, however much else went since and across
    // restarts.
    ble->set_taken_before([outbox = outbox_.get()](const core::Message& message) {
      return outbox->taken_by_a_link(message.id);
    });
  }
  {
    auto state = lock_shared_state();
    if (!state) return std::unexpected(std::move(state.error()));
    (*state)->run_state = LifecycleState::Running;
  }
  emit_restore_events();
  for (const std::string& peer : peers_with_pending_messages()) {
    auto confirmed = reconcile_persisted_session(peer);
    if (!confirmed) {
      // One unreadable peer must not keep the others' messages waiting.
      log::warn(kSendLogTarget, "Failed to read session confirmation state while restoring pending messages",
                {log::field("recipient", peer), log::field("error", confirmed.error().display())});
      continue;
    }
    if (*confirmed) flush_pending_messages(peer);
  }
  offer_document_versions_on_start();
  send_confirmation_probes("start");
  if (auto welcomes = process_welcome_timeouts(); !welcomes) return welcomes;
  // What waited from before (restored outbox, retries) goes out now.
  flush_outbox();
  settle_restored_media_descriptors();
  return {};
}

void Velkor::offer_document_versions_on_start() {
  // A one-to-one space is named after its peer; group spaces wait for contact.
  auto spaces = data_->list_spaces();
  if (!spaces) return;
  for (const std::string& space : *spaces) {
    if (peer_syncs_documents(space) && data_sync_->version_offer_due(space)) {
      data_sync_->offer_versions_to_peer(space, "start");
    }
  }
}

std::expected<void, ProtocolError> Velkor::stop() {
  {
    auto state = lock_shared_state();
    if (!state) return std::unexpected(std::move(state.error()));
    if ((*state)->run_state == LifecycleState::Stopped) return {};
  }
  // Each writer logs its own failure.
  persist_lamport_clock(lamport_clock_);
  persist_moved_nostr_watermark();
  if (dedup_dirty_count_ != 0) persist_dedup_seen_ids();
  answer_username_lookups_on_stop();
  transports_->set_event_emitter({});
  if (auto* ble = ble_link(*transports_)) {
    ble->set_protocol_callback({});
    ble->set_taken_before({});
  }
  if (auto stopped = transports_->stop_all(); !stopped) return stopped;
  auto state = lock_shared_state();
  if (!state) return std::unexpected(std::move(state.error()));
  (*state)->run_state = LifecycleState::Stopped;
  return {};
}

std::expected<void, ProtocolError> Velkor::pause() {
  // Persisted before the run state is read, so a pause in any state saves
  // the clock the process may be killed with.
  persist_lamport_clock(lamport_clock_);
  persist_moved_nostr_watermark();
  auto state = lock_shared_state();
  if (!state) return std::unexpected(std::move(state.error()));
  if ((*state)->run_state != LifecycleState::Running) return std::unexpected(ProtocolError::not_started());
  (*state)->run_state = LifecycleState::Paused;
  return {};
}

std::expected<void, ProtocolError> Velkor::resume() {
  {
    auto state = lock_shared_state();
    if (!state) return std::unexpected(std::move(state.error()));
    if ((*state)->run_state != LifecycleState::Paused) {
      return std::unexpected(ProtocolError::invalid_config("Protocol is not paused"));
    }
    (*state)->run_state = LifecycleState::Running;
  }
  emit_restore_events();
  return {};
}

void Velkor::emit_or_defer_event(ProtocolEvent event) {
  // A poisoned shared state counts as not running.
  if (run_state() == LifecycleState::Running) {
    emit_event(std::move(event));
    return;
  }
  if (held_events_.size() >= kHeldEventCap) {
    ++held_overflow_;
    return;
  }
  held_events_.push_back(std::move(event));
}

void Velkor::emit_restore_events() {
  std::vector<ProtocolEvent> held = std::exchange(held_events_, {});
  for (ProtocolEvent& event : held) emit_event(std::move(event));
  const std::uint64_t suppressed = std::exchange(held_overflow_, 0);
  if (suppressed != 0) {
    log::warn("velkor::protocol",
              "Restore produced more terminal settlements than any legitimate run can produce; the ids past the "
              "cap were not reported individually",
              {{"suppressed", std::to_string(suppressed)}, {"cap", std::to_string(kHeldEventCap)}});
  }
}

}  // namespace velkor::engine
