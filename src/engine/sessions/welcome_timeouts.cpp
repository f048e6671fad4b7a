// The periodic Welcome pass (sends the host never confirmed time out, due
// retries go out) and the re-push of the local key package to a peer that
// never answered with a Welcome, or, in reach, never answered at all; a
// peer heard from since a push it did not acknowledge gets it again soon.
#include <algorithm>
#include <vector>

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

using protocol::WelcomeState;

// Each step of the pass handles at most this many lifecycles per call.
constexpr std::size_t kWelcomesPerPass = 20;
constexpr std::uint64_t kRepushNanosPerSec = 1'000'000'000;

// A neighbour answers a key package the moment it arrives (with its own or
// a Welcome), so one unanswered this long was lost on the way. Each push is
// a frame of its own that must arrive whole, which over a lossy radio takes
// a few tries: the first eight come 5 s apart, then the wait doubles with
// every push: 10 s, 20 s ... up to 600 s for a neighbour that never answers.
constexpr std::uint64_t kNeighborAnswerWaitSecs = 5;
constexpr std::uint32_t kQuickPushes = 8;
constexpr std::uint64_t kNeighborAnswerWaitCapSecs = 600;

std::uint64_t neighbor_answer_wait_nanos(std::uint32_t pushes) {
  const std::uint32_t doublings = pushes < kQuickPushes ? 0 : std::min(pushes - kQuickPushes + 1, 7U);
  const std::uint64_t secs = std::min(kNeighborAnswerWaitSecs << doublings, kNeighborAnswerWaitCapSecs);
  return secs * kRepushNanosPerSec;
}

// A peer that sent a frame after the last push is in reach again, or was all
// along over a lossy air that swallowed the push: the push is repeated after
// at most this long, however far the wait had doubled. A peer that
// acknowledged the push heard it and does not answer (its engine runs
// without encryption): talking does not hurry its pushes.
constexpr std::uint64_t kHeardPeerWaitSecs = 10;

std::uint64_t repush_wait_nanos(const KeyPackagePush& push, std::uint64_t backoff_nanos) {
  if (!push.heard_at || *push.heard_at <= push.pushed_at || push.frame_acknowledged) return backoff_nanos;
  return std::min(backoff_nanos, kHeardPeerWaitSecs * kRepushNanosPerSec);
}

}  // namespace

std::expected<void, ProtocolError> Velkor::process_welcome_timeouts() {
  const std::int64_t now = clock_->now_unix_nanos();
  const SessionLayerState& s = *sessions_;

  std::vector<std::string> timed_out;
  for (const auto& [peer, record] : s.welcome_lifecycles) {
    if (timed_out.size() == kWelcomesPerPass) break;
    if (record.state == WelcomeState::SendAttempted && record.next_retry_at_ns && *record.next_retry_at_ns <= now &&
        !s.confirmed_sessions.contains(peer)) {
      timed_out.push_back(peer);
    }
  }
  for (const std::string& peer : timed_out) {
    auto handled = handle_welcome_send_failure(peer, protocol::DeliveryFailureCode::Timeout,
                                               "send_confirmation_timed_out", false, "welcome_confirm_timeout");
    if (!handled) return std::unexpected(std::move(handled.error()));
  }

  std::vector<std::string> due;
  for (const auto& [peer, record] : s.welcome_lifecycles) {
    if (due.size() == kWelcomesPerPass) break;
    if ((record.state == WelcomeState::Created || record.state == WelcomeState::Failed) && record.next_retry_at_ns &&
        *record.next_retry_at_ns <= now && !s.confirmed_sessions.contains(peer)) {
      due.push_back(peer);
    }
  }
  for (const std::string& peer : due) {
    if (auto attempted = attempt_welcome_send(peer, "welcome_retry"); !attempted) {
      log::warn(kProtocolLogTarget, "Failed to process welcome retry",
                {log::field("peer_id", peer), log::field("error", attempted.error().display())});
    }
  }
  return {};
}

void Velkor::repush_key_package(std::string_view peer_id) {
  if (!config_.encryption.enabled || !config_.encryption.auto_key_exchange) return;
  if (sessions_->confirmed_sessions.contains(peer_id) || is_user_blocked(peer_id)) return;
  auto push = mls_->key_package_pushes.find(peer_id);
  if (push == mls_->key_package_pushes.end()) return;
  const platform::time::Instant now = clock_->now_monotonic();
  const std::uint64_t threshold = repush_wait_nanos(
      push->second,
      std::uint64_t{protocol::key_package_repush_interval_secs(push->second.repush_count)} * kRepushNanosPerSec);
  if (now.nanos_since(push->second.pushed_at) < threshold) return;
  push->second.pushed_at = now;

  auto session = mls_has_session(peer_id);
  if (!session || *session) {
    push->second.repush_count = saturating_add(push->second.repush_count, std::uint32_t{1});
    return;
  }
  log::debug(kProtocolLogTarget, "Key package produced no session, pushing it again", {log::field("peer_id", peer_id)});
  push_key_package_again(peer_id);
}

void Velkor::repush_key_package_to_silent_neighbors() {
  if (!config_.encryption.enabled || !config_.encryption.auto_key_exchange || !mls_->manager) return;
  const platform::time::Instant now = clock_->now_monotonic();
  for (const transport::MeshNeighbor& neighbor : transports_->mesh_neighbors()) {
    const std::string& peer = neighbor.peer_id;
    const auto push = mls_->key_package_pushes.find(peer);
    if (push == mls_->key_package_pushes.end()) continue;
    // This check runs at every received frame: a neighbour's state is read
    // once per wait, not once per frame.
    const KeyPackagePush& entry = push->second;
    const platform::time::Instant waited_from = std::max(entry.pushed_at, entry.judged_at.value_or(entry.pushed_at));
    if (now.nanos_since(waited_from) < repush_wait_nanos(entry, neighbor_answer_wait_nanos(entry.repush_count))) {
      continue;
    }
    if (sessions_->confirmed_sessions.contains(peer) || is_user_blocked(peer)) continue;
    // Its key package or a session would be its answer.
    auto state = classify_peer_session(peer);
    if (!state || *state != protocol::EstablishmentState::NoKeyPackage) {
      push->second.judged_at = now;
      continue;
    }
    log::debug(kProtocolLogTarget, "Key package unanswered by a neighbour, pushing it again",
               {log::field("peer_id", peer)});
    push_key_package_again(peer);
  }
}

void Velkor::push_key_package_again(std::string_view peer_id) {
  if (auto sent = push_key_package(peer_id, false, KeyPackageFrameUse::SameWhileUnchanged); !sent) {
    log::debug(kProtocolLogTarget, "Key package re-push deferred",
               {log::field("peer_id", peer_id), log::field("error", sent.error().display())});
    return;
  }
  if (auto again = mls_->key_package_pushes.find(peer_id); again != mls_->key_package_pushes.end()) {
    again->second.repush_count = saturating_add(again->second.repush_count, std::uint32_t{1});
  }
}

}  // namespace velkor::engine
