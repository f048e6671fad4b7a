// The host-driven tick: every periodic duty of the engine once, in a fixed
// order, each deciding from its own clocks whether anything is due. The tick
// is one instant: its duties share one reading of the clock.
#include "data_sync/data_sync.h"
#include "delivery/transport_outcomes.h"
#include "engine/velkor.h"
#include "platform/time/holdable_clock.h"
#include "reliability/ack_manager.h"
#include "reliability/custody/custody_receipts.h"
#include "reliability/custody/custody_store.h"
#include "reliability/deduplicator.h"
#include "reliability/mesh_relay.h"
#include "reliability/retry_queue.h"
#include "services/service_registry.h"

namespace velkor::engine {

std::expected<void, ProtocolError> Velkor::process() {
  const platform::time::ClockHold tick(*clock_);
  {
    auto state = lock_shared_state();
    if (!state) return std::unexpected(std::move(state.error()));
    if ((*state)->run_state != LifecycleState::Running) return {};
  }
  forward_queued_frames(clock_->now_monotonic());
  sweep_if_due();
  if (auto retried = process_retry_queue(); !retried) return retried;
  if (auto welcomes = process_welcome_timeouts(); !welcomes) return welcomes;
  retry_relay_registrations();
  retry_relay_broadcasts();
  if (auto timed_out = process_ack_timeouts(); !timed_out) return timed_out;
  process_session_confirmations("process_tick");
  expire_pending_decrypts(clock_->now_unix_nanos());
  persist_dedup_if_due();
  pump_outbound_media();
  data_sync_->settle_quiet_spaces(clock_->now_monotonic());
  refresh_nostr_key_package_slots();
  maintain_username_claim();
  expire_username_lookups();
  run_periodic_maintenance();
  evaluate_relay_role();
  sample_telemetry();
  return {};
}

void Velkor::sweep_if_due() {
  const platform::time::Instant now = clock_->now_monotonic();
  if (now.nanos_since(custody_sweep_at_) / 1'000'000'000 < kSweepIntervalSecs) return;
  custody_sweep_at_ = now;
  const std::int64_t now_ms = clock_->now_unix_millis();
  custody_receipts_->prune(now_ms);
  for (const platform::codec::Uuid& id : custody_->expire(now_ms)) delete_custody_record(id);
}

// The housekeeping sweep of every running tick; no step fails it
// and each applies its own age thresholds.
void Velkor::run_periodic_maintenance() {
  deduplicator_->prune_expired();
  retry_queue_->maintain();
  mesh_relay_->seen.prune_seen(clock_->now_monotonic());
  evict_stale_known_peers();
  transport_outcomes_->prune(clock_->now_monotonic());
  if (const auto due = next_pending_expiry(); due && clock_->now_unix_nanos() >= *due) {
    expire_pending_session_messages(clock_->now_unix_nanos());
  }
  expire_outbox_lifetimes();
  services_->prune_seen_queries();
  prune_group_mesh_state();
  resolve_epoch_forks();
  run_leave_elections();
  track_internet_relay_link();
  expire_stale_media_transfers();
  data_sync_->expire_fetches();
  ack_manager_->prune_timed_out(kTimedOutAckRetentionMs);
}

}  // namespace velkor::engine
