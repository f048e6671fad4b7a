/*
 * Decides whether an outbox entry read from storage is kept or moved to a list of dropped ones.
 * OutboxRestoreLimits::at prepares the limits, and keep_restored_outbox_entry compares an entry's
 * send times with them. Where a lifetime limit cannot be represented, the entry is kept.
 */
#include "delivery/outbox_restore_rules.h"

#include <limits>
#include <optional>

namespace velkor::delivery {

namespace {

constexpr std::int64_t kNanosPerMs = 1'000'000;

}  // namespace

OutboxRestoreLimits OutboxRestoreLimits::at(std::int64_t now_ns, std::uint64_t configured_lifetime_ms) {
  // A configured value above the signed 64-bit maximum turns negative here, which switches the
  // lifetime limits off.
  OutboxRestoreLimits limits{.now_ns = now_ns, .lifetime_ms = static_cast<std::int64_t>(configured_lifetime_ms)};
  std::int64_t four = 0;
  limits.four_lifetimes_ms = __builtin_mul_overflow(limits.lifetime_ms, std::int64_t{4}, &four) ? -1 : four;
  return limits;
}

std::optional<std::int64_t> instant_ms_before(std::int64_t now_ns, std::int64_t age_ms) {
  std::int64_t age_ns = 0;
  std::int64_t instant = 0;
  if (__builtin_mul_overflow(age_ms, kNanosPerMs, &age_ns)) return std::nullopt;
  if (__builtin_sub_overflow(now_ns, age_ns, &instant)) return std::nullopt;
  return instant;
}

bool keep_restored_outbox_entry(const OutboxRestoreLimits& limits, std::vector<OutboxEntry>& dropped,
                                OutboxEntry& entry) {
  const auto drop = [&] {
    // After a drop the caller's entry is moved-from; its content lives on in dropped.
    dropped.push_back(std::move(entry));
    return false;
  };
  // Checked before the lifetimes, so even a negative lifetime does not keep a pushed entry first
  // sent seven days ago or earlier.
  if (entry.relay_pushed) {
    const std::optional<std::int64_t> window_start = instant_ms_before(limits.now_ns, kRelayPushWindowMs);
    if (window_start && entry.first_sent_at <= *window_start) return drop();
  }
  if (limits.lifetime_ms < 0) return true;
  const std::optional<std::int64_t> silent_since = instant_ms_before(limits.now_ns, limits.lifetime_ms);
  if (!silent_since || entry.last_sent_at > *silent_since) return true;
  if (limits.four_lifetimes_ms < 0) return true;
  const std::optional<std::int64_t> first_limit = instant_ms_before(limits.now_ns, limits.four_lifetimes_ms);
  // With L of one day and two days of silence, an entry first sent three days ago stays and one
  // first sent five days ago goes.
  if (!first_limit || entry.first_sent_at > *first_limit) return true;
  return drop();
}

}  // namespace velkor::delivery
