/*
 * Checks a ProtocolConfig field by field and turns the first breach into an invalid_config error
 * that names the setting. validate_config goes through ids, transports, ack, retry, dedup,
 * encryption, group and mesh relay settings, then hands the same config to validate_custody_config
 * and returns its result as its own. Order matters where one rule leans on another: zero checks
 * run before the comparisons between fields, and the custody rules compare against an outbox
 * lifetime that has already been bounded. Nothing is corrected or filled in, because the config is
 * read through a const reference.
 */
#include "protocol/config_validation.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/path_component.h"

namespace velkor::protocol {

namespace {

// Holds 2^63 - 1 in unsigned form, so a lifetime above it compares as larger instead of wrapping
// to a negative number.
constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::unexpected<ProtocolError> refuse(std::string message) {
  return std::unexpected(ProtocolError::invalid_config(std::move(message)));
}

// The isfinite test is what turns away positive infinity, which would pass the comparison; NaN
// fails both halves.
bool finite_positive(float value) { return std::isfinite(value) && value > 0.0F; }

}  // namespace

std::expected<void, ProtocolError> validate_config(const ProtocolConfig& c) {
  // The id checks report their own error type, so the display text is carried over into an
  // invalid_config error and callers handle one kind of failure.
  if (auto app = core::check_app_id(c.app_id); !app) return refuse(app.error().display());
  if (auto user = core::check_user_id(c.user_id); !user) return refuse(user.error().display());
  if (c.initial_ttl == 0) return refuse("initial_ttl must be greater than 0");
  if (!(c.enable_ble || c.enable_wifi_direct || c.enable_internet || c.enable_reticulum || c.enable_nostr)) {
    return refuse("At least one transport must be enabled");
  }

  if (c.ack.default_timeout_ms == 0) return refuse("ack.default_timeout_ms must be greater than 0");
  if (c.ack.max_pending_acks == 0) return refuse("ack.max_pending_acks must be greater than 0");

  const RetryConfig& r = c.retry;
  if (r.initial_delay_ms == 0) return refuse("retry.initial_delay_ms must be greater than 0");
  if (r.max_delay_ms == 0) return refuse("retry.max_delay_ms must be greater than 0");
  if (r.initial_delay_ms > r.max_delay_ms) return refuse("retry.initial_delay_ms must be <= retry.max_delay_ms");
  // Zero and too large share one message here, while the pending-message lifetime below has a
  // message for each. Exactly 2^63 - 1 passes.
  if (r.outbox_max_lifetime_ms == 0 || r.outbox_max_lifetime_ms > kI64Max) {
    return refuse("retry.outbox_max_lifetime_ms must be in 1..=i64::MAX");
  }
  if (r.pending_message_max_lifetime_ms == 0) {
    return refuse("retry.pending_message_max_lifetime_ms must be greater than 0");
  }
  if (r.pending_message_max_lifetime_ms > kI64Max) {
    return refuse("retry.pending_message_max_lifetime_ms must be <= i64::MAX");
  }
  // 1.0 passes and 0.99 does not. Positive infinity satisfies >= 1.0, so it takes the isfinite
  // half to refuse it.
  if (!std::isfinite(r.backoff_multiplier) || !(r.backoff_multiplier >= 1.0F)) {
    return refuse("retry.backoff_multiplier must be finite and >= 1.0");
  }

  const DedupConfig& d = c.reliability.dedup;
  if (d.max_tracked_messages == 0) return refuse("reliability.dedup.max_tracked_messages must be greater than 0");
  if (d.retention_time_secs == 0) return refuse("reliability.dedup.retention_time_secs must be greater than 0");
  // The bloom settings are checked under this flag alone: with the filter off, a zero in them does
  // not stop the config from passing.
  if (d.bloom_enabled) {
    if (d.bloom_filter_bits == 0) return refuse("reliability.dedup.bloom_filter_bits must be greater than 0");
    if (d.bloom_hash_count == 0) return refuse("reliability.dedup.bloom_hash_count must be greater than 0");
    if (d.bloom_filter_count == 0) return refuse("reliability.dedup.bloom_filter_count must be greater than 0");
    if (d.bloom_rotation_secs == 0) return refuse("reliability.dedup.bloom_rotation_secs must be greater than 0");
  }

  const EncryptionConfig& e = c.encryption;
  if (e.require_encryption && !e.enabled)
    return refuse("encryption.require_encryption requires encryption.enabled=true");
  const PendingQueueConfig& q = e.pending_queue;
  if (q.max_pending_per_peer == 0)
    return refuse("encryption.pending_queue.max_pending_per_peer must be greater than 0");
  if (q.max_pending_global == 0) return refuse("encryption.pending_queue.max_pending_global must be greater than 0");
  // Equal limits pass. 40 overall with 50 per peer is refused, since a single peer could then
  // never reach its own limit.
  if (q.max_pending_global < q.max_pending_per_peer) {
    return refuse("encryption.pending_queue.max_pending_global must be >= max_pending_per_peer");
  }
  if (q.pending_ttl_ms == 0) return refuse("encryption.pending_queue.pending_ttl_ms must be greater than 0");

  if (c.group.max_group_members == 0) return refuse("group.max_group_members must be greater than 0");

  const MeshRelayConfig& m = c.mesh_relay;
  if (m.fanout == 0) return refuse("mesh_relay.fanout must be greater than 0");
  if (m.max_ttl == 0) return refuse("mesh_relay.max_ttl must be greater than 0");
  if (m.dense_max_ttl == 0) return refuse("mesh_relay.dense_max_ttl must be greater than 0");
  if (m.queue_capacity == 0) return refuse("mesh_relay.queue_capacity must be greater than 0");
  const std::pair<const char*, float> rates[] = {{"rate_per_sec", m.rate_per_sec},
                                                 {"burst", m.burst},
                                                 {"peer_rate_per_sec", m.peer_rate_per_sec},
                                                 {"peer_burst", m.peer_burst}};
  // The table pairs each rate with its field name, so the message can say which one failed; the
  // first bad entry in table order is reported.
  for (const auto& [name, rate] : rates) {
    if (!finite_positive(rate)) return refuse(fmt::format("mesh_relay.{} must be finite and greater than 0", name));
  }
  // The upper end is included: 1.0 passes, while 0.0 and 1.01 are refused.
  if (!finite_positive(m.bias_min_scale) || m.bias_min_scale > 1.0F) {
    return refuse("mesh_relay.bias_min_scale must be finite and in (0.0, 1.0]");
  }
  if (m.jitter_min > m.jitter_max) {
    return refuse(fmt::format("mesh_relay.jitter_min ({}ms) must not exceed mesh_relay.jitter_max ({}ms)",
                              m.jitter_min.whole_millis_text(), m.jitter_max.whole_millis_text()));
  }
  // The latest moment a forward can be due is the largest jitter plus the largest handicap. The
  // addition saturates so that two huge durations cannot wrap to a small sum and pass the test
  // below.
  ConfigDuration latest = m.jitter_max.saturating_add(m.bias_max_handicap);
  // The comparison is in whole seconds: 5000 / 1000 gives 5, so a sum of 4,999 ms has secs 4 and
  // passes, while 5,000 ms has secs 5 and is refused. The division is exact only while the cut-off
  // is a multiple of 1000.
  if (latest.secs >= kOverdueCutoffMs / 1000) {
    return refuse(fmt::format(
        "mesh_relay.jitter_max + mesh_relay.bias_max_handicap ({}ms) must stay under the {}ms overdue cut-off, or "
        "every biased forward is abandoned instead of sent",
        latest.whole_millis_text(), kOverdueCutoffMs));
  }
  if (m.activity_window.is_zero()) return refuse("mesh_relay.activity_window must be greater than zero");
  if (m.activity_min_forwards == 0) return refuse("mesh_relay.activity_min_forwards must be greater than 0");
  if (m.activity_idle_windows == 0) return refuse("mesh_relay.activity_idle_windows must be greater than 0");

  return validate_custody_config(c);
}

std::expected<void, ProtocolError> validate_custody_config(const ProtocolConfig& config) {
  const CustodyConfig& k = config.custody;
  // Checked before the enabled test, so a zero hold time is refused even when custody is switched
  // off.
  if (k.hold_ms == 0) return refuse("custody.hold_ms must be greater than 0");
  if (!k.enabled) return {};
  // Equal values are refused too. As validate_config has already capped the outbox lifetime at
  // 2^63 - 1, a hold time that passes here is below that bound as well.
  if (k.hold_ms >= config.retry.outbox_max_lifetime_ms) {
    return refuse(fmt::format(
        "custody.hold_ms ({}ms) must be strictly shorter than retry.outbox_max_lifetime_ms ({}ms): a hold that "
        "outlives the outbox delivers frames whose sender has already reported them failed",
        k.hold_ms, config.retry.outbox_max_lifetime_ms));
  }
  if (k.max_entries_per_depositor == 0 || k.max_bytes_per_depositor == 0) {
    return refuse(
        "custody.max_entries_per_depositor and custody.max_bytes_per_depositor must both be greater than 0 while "
        "custody is enabled: zero is not a smaller quota, it is a store that refuses every deposit");
  }
  // 65,536 bytes passes and 65,535 does not. A zero quota has already been refused above with its
  // own message.
  if (k.max_bytes_per_depositor < kReplicationFrameCeiling) {
    return refuse(fmt::format(
        "custody.max_bytes_per_depositor ({}) must admit one replication frame at its ceiling ({} bytes), or every "
        "deposit is refused as depositor_full",
        k.max_bytes_per_depositor, kReplicationFrameCeiling));
  }
  // Together with the rule above, this also guarantees that max_bytes can admit one replication
  // frame.
  if (k.max_entries < k.max_entries_per_depositor || k.max_bytes < k.max_bytes_per_depositor) {
    return refuse(
        "custody.max_entries and custody.max_bytes must each be at least their per-depositor sibling, or the "
        "per-depositor dial can never be reached");
  }
  // The two tests differ when exactly one dial is zero, for example 10 entries with 0 bytes.
  if ((k.stranger_max_entries == 0) != (k.stranger_max_bytes == 0)) {
    return refuse(
        "custody.stranger_max_entries and custody.stranger_max_bytes must be both zero (no stranger deposits) or "
        "both greater than 0");
  }
  // Zero is skipped because it means that no stranger deposits are taken; the pair rule above
  // ensures that the entry dial is zero as well.
  if (k.stranger_max_bytes > 0 && k.stranger_max_bytes < kReplicationFrameCeiling) {
    return refuse(fmt::format(
        "custody.stranger_max_bytes ({}) must admit one replication frame at its ceiling ({} bytes), or every "
        "stranger deposit is refused as depositor_full",
        k.stranger_max_bytes, kReplicationFrameCeiling));
  }
  // Each tier is compared with the totals on its own, not as a sum: max_bytes of 100,000 passes
  // with 100,000 per depositor and 70,000 for strangers.
  if (k.max_bytes < k.stranger_max_bytes || k.max_entries < k.stranger_max_entries) {
    return refuse(
        "custody.max_entries and custody.max_bytes must each be at least the stranger tier's dial, or that tier can "
        "never be reached");
  }
  return {};
}

}  // namespace velkor::protocol
