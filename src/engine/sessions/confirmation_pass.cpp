// The periodic confirmation pass: confirmations whose storing failed are
// redone, every pending session is probed at most every 5 s (one joined
// from the peer's Welcome is settled again instead), and peers whose
// messages still wait for a session, or neighbours that never answered the
// key package, get it again.
#include <set>
#include <vector>

#include "engine/mls/mls_errors.h"
#include "engine/mls/mls_state.h"
#include "engine/sessions/session_layer_state.h"
#include "delivery/outbox.h"
#include "engine/velkor.h"
#include "mls/manager/mls_manager.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

constexpr std::int64_t kRetryRescheduleNanos = 5'000'000'000;
// The pass runs at most this often on the monotonic clock.
constexpr std::uint64_t kConfirmationScanGapNanos = 2'000'000'000;

template <typename Map>
void keep_only(Map& map, const std::set<std::string, std::less<>>& pending) {
  std::erase_if(map, [&](const auto& entry) { return !pending.contains(entry.first); });
}

}  // namespace

void Velkor::process_session_confirmations(std::string_view trigger) {
  repush_key_package_to_silent_neighbors();
  SessionLayerState& s = *sessions_;
  const std::vector<std::string> waiting = peers_with_pending_messages();
  if (waiting.empty() && s.next_probe_at.empty() && s.confirmation_retries.empty()) return;

  const platform::time::Instant now_mono = clock_->now_monotonic();
  if (s.last_confirmation_scan && now_mono.nanos_since(*s.last_confirmation_scan) < kConfirmationScanGapNanos) {
    return;
  }
  s.last_confirmation_scan = now_mono;

  const std::int64_t now = clock_->now_unix_nanos();
  std::vector<std::string> due;
  for (const auto& [peer, at] : s.confirmation_retries) {
    if (at <= now) due.push_back(peer);
  }
  for (const std::string& peer : due) {
    auto session = mls_has_session(peer);
    if (!session) {
      log::warn(kProtocolLogTarget, "session_confirmation_retry_scan_failed",
                {log::field("event", "session_confirmation_retry_scan_failed"), log::field("session_or_group_id", peer),
                 log::field("error", session.error().display())});
      s.confirmation_retries.insert_or_assign(peer, now + kRetryRescheduleNanos);
      continue;
    }
    if (!*session) {
      s.confirmation_retries.erase(peer);
      continue;
    }
    // Whatever became of this side's own Welcome, a session joined from
    // the peer's is redone as that Welcome settled it.
    if (session_joined_by_welcome(peer)) {
      if (!resettle_joined_session(peer)) s.confirmation_retries.insert_or_assign(peer, now + kRetryRescheduleNanos);
      continue;
    }
    if (!source_event_may_confirm(peer, "confirmation_retry")) {
      log::debug(kProtocolLogTarget, "Skipping confirmation retry until welcome send is at least attempted",
                 {log::field("peer_id", peer)});
      continue;
    }
    if (auto confirmed = transition_session_state(peer, "confirmation_retry"); !confirmed) {
      log::warn(kProtocolLogTarget, "session_confirmation_retry_failed",
                {log::field("event", "session_confirmation_retry_failed"), log::field("session_or_group_id", peer),
                 log::field("error", confirmed.error().display())});
      s.confirmation_retries.insert_or_assign(peer, now + kRetryRescheduleNanos);
      continue;
    }
    flush_pending_messages(peer);
    drain_pending_decrypts(peer);
  }

  send_confirmation_probes(trigger);
  for (const std::string& peer : peers_with_pending_messages()) repush_key_package(peer);
}

void Velkor::send_confirmation_probes(std::string_view trigger) {
  SessionLayerState& s = *sessions_;
  const std::int64_t now = clock_->now_unix_nanos();
  std::vector<std::string> pending;
  if (const MlsManagerHandle manager = mls_->manager) {
    std::expected<std::vector<std::string>, ProtocolError> listed = std::vector<std::string>{};
    {
      auto guard = manager->read();
      if (!guard) {
        listed = std::unexpected(ProtocolError::internal("MLS lock poisoned"));
      } else if (auto sessions = (**guard)->list_sessions(); !sessions) {
        listed = std::unexpected(protocol_error_from_mls(sessions.error()));
      } else {
        listed = std::move(*sessions);
      }
    }
    // Reconciling takes the MLS read lock itself for peers not yet cached,
    // so it runs after the listing released it.
    std::optional<ProtocolError> failed;
    if (!listed) failed = listed.error();
    for (std::size_t i = 0; listed && i < listed->size() && !failed; ++i) {
      auto confirmed = reconcile_persisted_session((*listed)[i]);
      if (!confirmed) {
        failed = confirmed.error();
      } else if (!*confirmed) {
        pending.push_back((*listed)[i]);
      }
    }
    if (failed) {
      log::warn(kProtocolLogTarget, "session_confirmation_probe_scan_failed",
                {log::field("event", "session_confirmation_probe_scan_failed"), log::field("source_event", trigger),
                 log::field("error", failed->display())});
      return;
    }
  }

  const std::set<std::string, std::less<>> pending_set(pending.begin(), pending.end());
  keep_only(s.next_probe_at, pending_set);
  keep_only(s.probe_failures, pending_set);
  for (auto it = s.superseded_probe_ids.begin(); it != s.superseded_probe_ids.end();) {
    if (pending_set.contains(it->first)) {
      ++it;
      continue;
    }
    s.probes_in_flight.erase(it->second);
    it = s.superseded_probe_ids.erase(it);
  }
  for (auto it = s.last_probe_ids.begin(); it != s.last_probe_ids.end();) {
    if (pending_set.contains(it->first)) {
      ++it;
      continue;
    }
    const platform::codec::Uuid probe = it->second;
    s.probes_in_flight.erase(probe);
    it = s.last_probe_ids.erase(it);
    (void)settle_message(probe);
  }

  for (const std::string& peer : pending) {
    if (auto next = s.next_probe_at.find(peer); next != s.next_probe_at.end() && next->second > now) continue;
    if (!session_joined_by_welcome(peer)) {
      send_confirmation_probe(peer, trigger);
      continue;
    }
    // A probe settles nothing here: the peer that made the session waits
    // for proof this side holds it, which only settling the join sends.
    s.next_probe_at.insert_or_assign(peer, now + kRetryRescheduleNanos);
    (void)resettle_joined_session(peer);
  }
}

bool Velkor::resettle_joined_session(std::string_view peer) {
  auto group_id = mls::session_group_id(local_user_id_, peer);
  if (!group_id) return false;
  log::info(kProtocolLogTarget, "Settling a session joined from the peer's Welcome again",
            {log::field("peer_id", peer)});
  return settle_joined_session(peer, group_id->text());
}

}  // namespace velkor::engine
