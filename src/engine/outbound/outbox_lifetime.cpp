// The outbox lifetime: entries not sent again within the configured
// lifetime, or first sent more than four lifetimes ago, are given up
// unless their acknowledgement is still awaited; a relay-pushed message is
// dropped silently a week after its first send.
#include <limits>
#include <tuple>
#include <vector>

#include "delivery/outbox.h"
#include "engine/velkor.h"
#include "platform/base/arith.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "reliability/ack_manager.h"

namespace velkor::engine {

namespace log = platform::log;
using platform::codec::Uuid;

namespace {

// Seven days: 7 × 86,400 s × 1,000 ms = 604,800,000.
constexpr std::uint64_t kRelayPushedLifetimeMs = 604'800'000;
constexpr std::int64_t kNanosPerMilli = 1'000'000;

// now − `age_ms` in Unix nanoseconds; none when it cannot be represented,
// which selects nothing.
std::optional<std::int64_t> instant_before(std::int64_t now_ns, std::uint64_t age_ms) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The largest age that passes is 9,223,372,036,854 ms, about 292 years; one more millisecond
  // would overflow the multiplication below.
  if (age_ms > static_cast<std::uint64_t>(kMax / kNanosPerMilli)) return std::nullopt;
  const std::int64_t age_ns = static_cast<std::int64_t>(age_ms) * kNanosPerMilli;
  // Compared by adding to the minimum, since computing now_ns - age_ns to test it could itself
  // overflow.
  if (now_ns < std::numeric_limits<std::int64_t>::min() + age_ns) return std::nullopt;
  return now_ns - age_ns;
}

// Inclusive, so an entry exactly as old as the limit counts as expired. Without a limit nothing
// does.
bool at_or_before(std::int64_t instant, std::optional<std::int64_t> limit) { return limit && instant <= *limit; }

}  // namespace

// Works in two phases for each map, first collecting ids and then retiring them, because retiring
// removes entries from the very map being walked.
void Velkor::expire_outbox_lifetimes() {
  const std::int64_t now_ns = clock_->now_unix_nanos();
  const std::uint64_t lifetime_ms = config_.retry.outbox_max_lifetime_ms;
  const std::optional<std::int64_t> last_sent_limit = instant_before(now_ns, lifetime_ms);
  // With a lifetime of one hour, an entry resent every 30 minutes never meets the last-sent limit,
  // but meets this one four hours after its first send. A product too large for the clock's range
  // yields no limit, which switches this rule off.
  const std::uint64_t first_sent_age_ms = saturating_mul<std::uint64_t>(lifetime_ms, 4);
  const std::optional<std::int64_t> first_sent_limit =
      first_sent_age_ms <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
          ? instant_before(now_ns, first_sent_age_ms)
          : std::nullopt;
  const std::optional<std::int64_t> relay_pushed_limit = instant_before(now_ns, kRelayPushedLifetimeMs);
  // An entry still awaited is only passed over now; a later call judges it again.
  const auto awaited = [&](const delivery::OutboxEntry& entry) {
    return entry.message.requires_ack && ack_manager_->is_pending(entry.message.id);
  };

  std::vector<std::tuple<Uuid, std::uint32_t, bool>> expired;
  for (const auto& [id, entry] : outbox_->entries()) {
    // This window applies even while an acknowledgement is awaited. The continue keeps the entry
    // from being listed twice.
    if (entry.relay_pushed && at_or_before(entry.first_sent_at, relay_pushed_limit)) {
      expired.emplace_back(id, entry.attempt_count, true);
      continue;
    }
    const bool candidate =
        at_or_before(entry.last_sent_at, last_sent_limit) || at_or_before(entry.first_sent_at, first_sent_limit);
    // The flag travels along, so a relay-pushed entry that meets the ordinary limits first is
    // dropped just as silently.
    if (candidate && !awaited(entry)) expired.emplace_back(id, entry.attempt_count, entry.relay_pushed);
  }
  for (const auto& [id, attempts, relay_pushed] : expired) {
    (void)retire_outbound_message(id, "outbox lifetime exceeded");
    if (relay_pushed) {
      log::debug(kProtocolLogTarget, "Relay-pushed DM reached its redelivery window; dropping it silently",
                 {log::field("message_id", id.to_string())});
      continue;
    }
    emit_event(ProtocolEvent::MessageFailed{
        .message_id = id.to_string(), .reason = "Outbox lifetime exceeded", .retry_count = attempts});
    if (std::optional<std::string> recipient = take_sent_record(id)) {
      report_undeliverable_connection_request(std::move(*recipient), id.to_string(), "outbox_lifetime_exceeded",
                                              "Connection request undeliverable: outbox lifetime exceeded");
    }
  }
  // Runs after the retirements, so that it sees the outbox without the expired entries.
  prune_parked_peers();

  std::vector<Uuid> expired_chunks;
  for (const auto& [id, entry] : outbox_->chunk_entries()) {
    // Chunks are judged by their last send alone, and no event is emitted for them here.
    if (at_or_before(entry.last_sent_at, last_sent_limit) && !awaited(entry)) expired_chunks.push_back(id);
  }
  // Retiring one chunk retires its file's transfer, so a later id in the list may already be
  // settled; the returned entry is therefore not relied on.
  for (const Uuid& id : expired_chunks) (void)retire_outbound_message(id, "outbox lifetime exceeded");
}

}  // namespace velkor::engine
