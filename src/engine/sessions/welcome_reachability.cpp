// What a peer's reachability does to its Welcome: discovery, or a frame
// from the peer, re-arms a parked one and rebuilds an expired one, an online
// report re-sends one that was delivered but never confirmed (throttled),
// and an absence report parks a waiting one when no mesh link is up.
#include "engine/mls/mls_state.h"
#include "engine/sessions/session_layer_state.h"
#include "engine/velkor.h"
#include "platform/base/arith.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "protocol/session/welcome_backoff.h"
#include "transport/transport_manager.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

using protocol::DeliveryFailureCode;
using protocol::WelcomeState;

constexpr std::int64_t kReachNanosPerSec = 1'000'000'000;
// A re-armed or parked Welcome gets a fresh deadline this far ahead.
constexpr std::int64_t kReachDeadlineSecs = 300;
// A frame from the peer leaves a Welcome alone whose retry comes within
// this long anyway, so the first retries keep their short backoff and a
// peer heard on every frame gets the Welcome at most about twice a minute.
constexpr std::int64_t kFrameRearmWithinSecs = 15;

}  // namespace

// Ignores frames without a sender, our own, those of confirmed peers, who need no Welcome, and
// those of blocked users, who must not trigger one.
void Velkor::note_frame_from_peer(std::string_view peer_id) {
  if (peer_id.empty() || peer_id == local_user_id_ || sessions_->confirmed_sessions.contains(peer_id) ||
      is_user_blocked(peer_id)) {
    return;
  }
  rearm_welcome_on_frame(peer_id);
  // Its answer to the key package is overdue from now on (the re-push waits).
  if (const auto push = mls_->key_package_pushes.find(peer_id); push != mls_->key_package_pushes.end()) {
    // Uses the monotonic clock, unlike the Welcome times, which are in Unix nanoseconds; the two
    // must not be compared.
    push->second.heard_at = clock_->now_monotonic();
  }
}

// Goes straight to the re-arm without the 15-second test for frames, so a discovery also brings
// forward a retry that is nearly due.
void Velkor::rearm_welcome_on_discovery(std::string_view peer_id) { rearm_welcome(peer_id, "peer_rediscovered"); }

// The peer sends, so a Welcome it never got is not given up and not left to
// a backoff made for a peer out of reach.
void Velkor::rearm_welcome_on_frame(std::string_view peer_id) {
  const auto found = sessions_->welcome_lifecycles.find(peer_id);
  if (found == sessions_->welcome_lifecycles.end()) return;
  const protocol::WelcomeLifecycleRecord& record = found->second;
  const std::int64_t soon = clock_->now_unix_nanos() + kFrameRearmWithinSecs * kReachNanosPerSec;
  // An overdue retry also counts as soon. A retry 10 seconds away is left alone, while one 40
  // seconds away is brought forward. A record without a retry time, as park_welcome_on_absence
  // leaves it, is not soon and gets re-armed.
  const bool retry_soon = record.next_retry_at_ns && *record.next_retry_at_ns <= soon;
  if ((record.state == WelcomeState::Created || record.state == WelcomeState::Failed) && retry_soon) return;
  rearm_welcome(peer_id, "peer_frame_received");
}

// Gives the Welcome a fresh start and tries it at once. Failures are logged and not returned, as
// the caller only reports that the peer was noticed.
void Velkor::rearm_welcome(std::string_view peer_id, std::string_view source_event) {
  if (sessions_->confirmed_sessions.contains(peer_id)) return;
  auto found = sessions_->welcome_lifecycles.find(peer_id);
  if (found == sessions_->welcome_lifecycles.end()) return;
  protocol::WelcomeLifecycleRecord& record = found->second;
  const std::int64_t now = clock_->now_unix_nanos();
  switch (record.state) {
    // A send under way or already made is left to its confirmation or failure; sending again here
    // would duplicate it.
    case WelcomeState::SendAttempted:
    case WelcomeState::Sent:
      return;
    case WelcomeState::Expired: {
      // Copied because the rebuild replaces the record they come from.
      const std::string group_id = record.group_id;
      const core::Message frame = record.welcome_message;
      // An expired lifecycle is replaced by a new one in Created before the send; if that fails,
      // no send is tried.
      if (auto rebuilt = create_welcome_lifecycle(peer_id, group_id, frame, source_event); !rebuilt) {
        log::warn(kSessionLogTarget, "Failed to rebuild expired welcome on peer reachability",
                  {log::field("peer_id", peer_id), log::field("error", rebuilt.error().display())});
        return;
      }
      if (auto sent = attempt_welcome_send(peer_id, source_event); !sent) {
        log::warn(kSessionLogTarget, "Failed to re-arm expired welcome on peer reachability",
                  {log::field("peer_id", peer_id), log::field("error", sent.error().display())});
      }
      return;
    }
    case WelcomeState::Created:
    case WelcomeState::Failed:
      // Attempts and parks gathered while the peer was away no longer count, and the retry is due
      // now.
      record.attempt = 0;
      record.unreachable_parks = 0;
      record.next_retry_at_ns = now;
      record.last_reason_code.reset();
      record.last_transport_error.reset();
      // Without a later deadline, a Welcome whose old one has passed would be given up at its next
      // failure, however few attempts it had made.
      record.expires_at_ns = now + kReachDeadlineSecs * kReachNanosPerSec;
      if (auto sent = attempt_welcome_send(peer_id, source_event); !sent) {
        log::warn(kSessionLogTarget, "Failed to re-arm welcome on peer reachability",
                  {log::field("peer_id", peer_id), log::field("error", sent.error().display())});
      }
      return;
  }
}

// Tells whether the peer's resend window is still open, and tidies up on the way: an entry for a
// peer that is confirmed or has no Welcome is erased. A peer without an entry is not throttled,
// and one exactly at not_before_ns is free again.
bool Velkor::presence_resend_throttled(std::string_view peer_id) {
  SessionLayerState& s = *sessions_;
  const bool watched = s.welcome_lifecycles.contains(peer_id) && !s.confirmed_sessions.contains(peer_id);
  auto backoff = s.presence_resend_backoff.find(peer_id);
  if (backoff == s.presence_resend_backoff.end()) return false;
  if (!watched) {
    s.presence_resend_backoff.erase(backoff);
    return false;
  }
  return backoff->second.not_before_ns > clock_->now_unix_nanos();
}

// Does not check the throttle itself; presence_resend_throttled answers that separately. Once the
// session is confirmed, the backoff entry has served its purpose and is removed.
void Velkor::resend_unconfirmed_welcome_on_presence(std::string_view peer_id) {
  SessionLayerState& s = *sessions_;
  if (s.confirmed_sessions.contains(peer_id)) {
    if (auto backoff = s.presence_resend_backoff.find(peer_id); backoff != s.presence_resend_backoff.end()) {
      s.presence_resend_backoff.erase(backoff);
    }
    return;
  }
  auto found = s.welcome_lifecycles.find(peer_id);
  // Only a Sent Welcome is sent again. In other states the record is left as it is, though the
  // window below still grows as long as a lifecycle exists.
  if (found != s.welcome_lifecycles.end() && found->second.state == WelcomeState::Sent) {
    const std::string group_id = found->second.group_id;
    const core::Message frame = found->second.welcome_message;
    // The rebuild is allowed because Sent is not active, and it takes the Welcome back to Created
    // so that it can be attempted afresh.
    if (auto rebuilt = create_welcome_lifecycle(peer_id, group_id, frame, "peer_presence_online"); !rebuilt) {
      log::warn(kProtocolLogTarget, "Failed to rebuild unconfirmed sent welcome on presence",
                {log::field("peer_id", peer_id), log::field("error", rebuilt.error().display())});
    } else if (auto sent = attempt_welcome_send(peer_id, "peer_presence_online"); !sent) {
      log::warn(kProtocolLogTarget, "Failed to re-send unconfirmed welcome on presence",
                {log::field("peer_id", peer_id), log::field("error", sent.error().display())});
    }
  }
  if (!s.welcome_lifecycles.contains(peer_id)) {
    if (auto backoff = s.presence_resend_backoff.find(peer_id); backoff != s.presence_resend_backoff.end()) {
      s.presence_resend_backoff.erase(backoff);
    }
    return;
  }
  const std::int64_t now = clock_->now_unix_nanos();
  // A first report creates the entry with count 0, uses the window for 0 and leaves count at 1, so
  // the next report uses the window for 1. This also happens when the resend failed, which keeps a
  // peer that flaps online from causing a send each time.
  auto& backoff = s.presence_resend_backoff.try_emplace(std::string(peer_id), SessionLayerState::PresenceResend{
                                                                                   .not_before_ns = now, .count = 0})
                      .first->second;
  backoff.not_before_ns =
      now + std::int64_t{protocol::presence_resend_window_secs(backoff.count)} * kReachNanosPerSec;
  backoff.count = saturating_add(backoff.count, std::uint32_t{1});
}

// Makes a scheduled probe due now and forgets earlier failures, so the backoff starts over. A peer
// with no probe scheduled stays without one.
void Velkor::reset_probe_schedule_on_presence(std::string_view peer_id) {
  SessionLayerState& s = *sessions_;
  auto next = s.next_probe_at.find(peer_id);
  if (next == s.next_probe_at.end()) return;
  if (auto failures = s.probe_failures.find(peer_id); failures != s.probe_failures.end()) s.probe_failures.erase(failures);
  next->second = clock_->now_unix_nanos();
}

void Velkor::park_welcome_on_absence(std::string_view peer_id) {
  if (sessions_->confirmed_sessions.contains(peer_id)) return;
  auto found = sessions_->welcome_lifecycles.find(peer_id);
  if (found == sessions_->welcome_lifecycles.end()) return;
  protocol::WelcomeLifecycleRecord& record = found->second;
  // Only a Welcome that waits can be parked; one being sent, sent or expired is not touched.
  if (record.state != WelcomeState::Created && record.state != WelcomeState::Failed) return;
  // A park made by an unreachable verdict already has its own growing delay. Parking it again here
  // would wipe the retry time and stall that backoff.
  const bool parked_unreachable = record.last_reason_code == DeliveryFailureCode::PeerUnreachable &&
                                  record.unreachable_parks > 0 && record.next_retry_at_ns.has_value();
  if (parked_unreachable) return;
  const auto available = transports_->available_transports();
  // While either of these links is available, the peer may still be reached directly, so an
  // absence report is not decisive.
  if (available.contains(protocol::TransportType::Ble) || available.contains(protocol::TransportType::WifiDirect)) {
    return;
  }
  // With no retry time set, the Welcome waits for rearm_welcome to set a new one. The park counter
  // is not raised, so a later unreachable verdict starts from the delay it would have had anyway.
  record.next_retry_at_ns.reset();
  record.expires_at_ns = clock_->now_unix_nanos() + kReachDeadlineSecs * kReachNanosPerSec;
  record.last_reason_code = DeliveryFailureCode::PeerUnreachable;
  if (!persist_welcome_lifecycle(record)) return;
  log::debug(kProtocolLogTarget, "Welcome parked: peer unreachable on carrier, awaiting reachability edge",
             {log::field("peer_id", peer_id), log::field("state", protocol::state_name(record.state))});
}

}  // namespace velkor::engine
