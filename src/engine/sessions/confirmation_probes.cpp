// Confirmation probes: the frame that asks a peer holding our session to
// answer with an acknowledgement, its per-peer schedule and its backoff
// after failed sends.
#include <algorithm>
#include <vector>

#include "delivery/outbox.h"
#include "engine/sessions/session_layer_state.h"
#include "engine/velkor.h"
#include "platform/base/arith.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "protocol/session/welcome_backoff.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

// Sends probes and keeps the per-peer schedule in step with the probe ids on record. Each send
// moves the peer's previous probe from latest to superseded, sets the next due time, and records
// the new id both by peer and by message id. A failed delivery reported later reaches
// schedule_peer_backoff, which moves the due time. Clearing a peer removes its entries from all of
// these maps together.
constexpr std::string_view kConfirmProbeContent = "__MLS_CONFIRM_PROBE__";
// A probe holds the next one back at least this long.
constexpr std::int64_t kProbeSpacingNanos = 5'000'000'000;
// Turns the backoff delay from seconds into nanoseconds: a delay of 3 becomes 3'000'000'000.
constexpr std::int64_t kProbeBackoffUnitNanos = 1'000'000'000;

}  // namespace

void Velkor::send_confirmation_probe(std::string_view peer_id, std::string_view trigger) {
  SessionLayerState& s = *sessions_;
  if (auto last = s.last_probe_ids.find(peer_id); last != s.last_probe_ids.end()) {
    // The id is copied because erasing the entry destroys it, and it is still needed below.
    const platform::codec::Uuid replaced = last->second;
    s.last_probe_ids.erase(last);
    (void)settle_message(replaced);
    // Keeps two generations in flight. After probes A and B, sending C drops A from
    // probes_in_flight, makes B the superseded one and leaves B and C tracked.
    if (auto older = s.superseded_probe_ids.find(peer_id); older != s.superseded_probe_ids.end()) {
      s.probes_in_flight.erase(older->second);
    }
    s.superseded_probe_ids.insert_or_assign(std::string(peer_id), replaced);
  }
  // The due time is set before sending, so a failed send is spaced out too. If a backoff already
  // put the slot 30 s ahead, the later time wins over 5 s.
  const std::int64_t due = clock_->now_unix_nanos() + kProbeSpacingNanos;
  auto [slot, inserted] = s.next_probe_at.try_emplace(std::string(peer_id), due);
  if (!inserted) slot->second = std::max(slot->second, due);

  auto sent = send_internal_message(peer_id, std::string(kConfirmProbeContent), core::MessagePriority::High);
  if (sent) {
    s.last_probe_ids.insert_or_assign(std::string(peer_id), *sent);
    s.probes_in_flight.insert_or_assign(*sent, std::string(peer_id));
    log::info(kProtocolLogTarget, "session_confirmation_probe_sent",
              {log::field("event", "session_confirmation_probe_sent"), log::field("session_or_group_id", peer_id),
               log::field("source_event", trigger)});
    return;
  }
  // Probes of this peer still waiting in flight would only be retried.
  std::vector<platform::codec::Uuid> stale;
  // Ids are gathered first, since settling a message may change the outbox being walked.
  for (const auto& [id, entry] : outbox_->entries()) {
    if (entry.message.recipient == peer_id && entry.message.content.starts_with(kConfirmProbeContent)) {
      stale.push_back(id);
    }
  }
  for (const auto& id : stale) (void)settle_message(id);
  log::warn(kProtocolLogTarget, "session_confirmation_probe_failed",
            {log::field("event", "session_confirmation_probe_failed"), log::field("session_or_group_id", peer_id),
             log::field("source_event", trigger), log::field("error", sent.error().display())});
}

void Velkor::clear_confirmation_bookkeeping(std::string_view peer_id) {
  SessionLayerState& s = *sessions_;
  if (auto found = s.confirmation_retries.find(peer_id); found != s.confirmation_retries.end()) {
    s.confirmation_retries.erase(found);
  }
  if (auto found = s.next_probe_at.find(peer_id); found != s.next_probe_at.end()) s.next_probe_at.erase(found);
  if (auto found = s.probe_failures.find(peer_id); found != s.probe_failures.end()) s.probe_failures.erase(found);
  // The superseded probe was settled when it was replaced, so dropping its records is enough,
  // whereas the latest one below must still be settled.
  if (auto found = s.superseded_probe_ids.find(peer_id); found != s.superseded_probe_ids.end()) {
    s.probes_in_flight.erase(found->second);
    s.superseded_probe_ids.erase(found);
  }
  if (auto found = s.last_probe_ids.find(peer_id); found != s.last_probe_ids.end()) {
    const platform::codec::Uuid probe = found->second;
    s.last_probe_ids.erase(found);
    s.probes_in_flight.erase(probe);
    (void)settle_message(probe);
  }
}

void Velkor::schedule_peer_backoff(std::string_view peer_id) {
  SessionLayerState& s = *sessions_;
  auto next = s.next_probe_at.find(peer_id);
  // No slot means the peer has no probe schedule, for instance after its bookkeeping was cleared,
  // so a late failure report does not start one.
  if (next == s.next_probe_at.end()) return;
  std::uint32_t& failures = s.probe_failures[std::string(peer_id)];
  // The delay uses the count before this failure, so the first failure asks for
  // park_delay_secs(0). Saturating keeps the count at its maximum instead of wrapping to 0, which
  // would restart the backoff.
  const std::uint32_t earlier = failures;
  failures = saturating_add(failures, std::uint32_t{1});
  next->second = clock_->now_unix_nanos() + std::int64_t{protocol::park_delay_secs(earlier)} * kProbeBackoffUnitNanos;
}

}  // namespace velkor::engine
