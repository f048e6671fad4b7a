// What a failed Welcome leads to: a jittered retry, a wait for a carrier
// that does not spend the retry budget, a growing park while the peer is
// out of reach, or giving the Welcome up.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "delivery/send_failure_reasons.h"
#include "engine/sessions/session_layer_state.h"
#include "engine/velkor.h"
#include "platform/base/arith.h"
#include "platform/log/log.h"
#include "platform/time/clock.h"
#include "protocol/log_targets.h"
#include "protocol/session/welcome_backoff.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

using protocol::DeliveryFailureCode;
using protocol::WelcomeLifecycleRecord;
using protocol::WelcomeState;

constexpr std::int64_t kNanosPerSec = 1'000'000'000;
// A Welcome no link could carry is looked at again after this long, with a
// fresh deadline of kNoCarrierDeadlineSecs.
constexpr std::int64_t kNoCarrierRetrySecs = 15;
constexpr std::int64_t kNoCarrierDeadlineSecs = 300;
// Unreachable verdicts hand a timed-out Welcome to the park backoff only
// for sessions created within this window.
constexpr std::int64_t kUnreachableHandoverWindowSecs = 1'209'600;
// Shared by the failed messages and the SecureSessionFailed event, so both give the same reason.
constexpr std::string_view kWelcomeExhaustedReason = "Welcome delivery failed: RETRY_EXHAUSTED";

// Turns the caller's borrowed text into a string the record can keep after the call returns.
std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// Builds the failure event from the record as it stands, so the record must be updated first.
// Whether a retry time is given decides retryable.
ProtocolEvent welcome_send_failed(const WelcomeLifecycleRecord& record, DeliveryFailureCode reason,
                                  std::optional<std::int64_t> next_retry_at_ns) {
  std::optional<std::string> transport_error;
  if (record.last_transport_error) {
    transport_error = std::string(delivery::canonical_reason_code(*record.last_transport_error));
  }
  std::optional<std::int64_t> next_retry_at_ms;
  // The record counts in nanoseconds, the event in milliseconds. Division drops the remainder:
  // 2,500,000 ns becomes 2 ms.
  if (next_retry_at_ns) next_retry_at_ms = *next_retry_at_ns / platform::time::kNanosPerMilli;
  return ProtocolEvent::WelcomeSendFailed{.peer_id = record.peer_id,
                                          .message_id = record.welcome_message.id.to_string(),
                                          .group_id = record.group_id,
                                          .attempt = record.attempt,
                                          .reason_code = reason,
                                          .transport_error = std::move(transport_error),
                                          .retryable = next_retry_at_ns.has_value(),
                                          .next_retry_at = next_retry_at_ms};
}

}  // namespace

// Peer, attempt and current time in milliseconds all feed the delay, so two calls for the same
// attempt need not agree. Callers should compute it once and keep the result.
std::uint64_t Velkor::welcome_retry_delay_ms(std::string_view peer_id, std::uint32_t attempt) const {
  return protocol::welcome_retry_delay_ms(config_.retry, peer_id, attempt,
                                          clock_->now_unix_nanos() / platform::time::kNanosPerMilli);
}

// Returns true only if the Welcome already counts as Sent, in which case the late failure is
// ignored. False covers a scheduled retry, a park and a Welcome given up; errors come from a
// missing lifecycle, a forbidden move or the store.
std::expected<bool, ProtocolError> Velkor::handle_welcome_send_failure(std::string_view peer_id,
                                                                       DeliveryFailureCode reason,
                                                                       std::optional<std::string_view> reason_text,
                                                                       bool no_carrier, std::string_view source_event) {
  auto& lifecycles = sessions_->welcome_lifecycles;
  auto found = lifecycles.find(peer_id);
  if (found == lifecycles.end()) {
    return std::unexpected(ProtocolError::internal(fmt::format("Missing welcome lifecycle for {}", peer_id)));
  }
  WelcomeLifecycleRecord& record = found->second;
  if (record.state == WelcomeState::Sent) return true;
  if (record.state == WelcomeState::Expired) return false;

  const std::int64_t now = clock_->now_unix_nanos();
  // A timeout for a peer already found unreachable continues the park backoff instead of using up
  // normal retries. It needs at least one earlier park and a lifecycle younger than 1,209,600
  // seconds, which is 14 days; an older one goes through the normal retry budget and can expire.
  if (reason == DeliveryFailureCode::Timeout && !no_carrier && record.unreachable_parks > 0 &&
      record.created_at_ns > now - kUnreachableHandoverWindowSecs * kNanosPerSec) {
    if (auto handed = handle_recipient_unreachable(peer_id, reason_text); !handed) {
      return std::unexpected(std::move(handed.error()));
    }
    return false;
  }

  // Every outcome below moves the lifecycle to Failed; refuse a move the table
  // forbids before touching the record, so memory keeps matching the store.
  if (record.state != WelcomeState::Failed && !protocol::welcome_move_is_legal(record.state, WelcomeState::Failed)) {
    return std::unexpected(illegal_welcome_move(peer_id, record.state, WelcomeState::Failed));
  }

  std::optional<std::int64_t> next;
  // No link took the frame, so the attempt is given back: 3 becomes 2, and 0 stays 0. The deadline
  // moves along as well, to 300 seconds from now, so waiting for a carrier cannot exhaust the
  // Welcome by count or by time.
  if (no_carrier) {
    record.attempt = saturating_sub(record.attempt, std::uint32_t{1});
    record.expires_at_ns = now + kNoCarrierDeadlineSecs * kNanosPerSec;
    next = now + kNoCarrierRetrySecs * kNanosPerSec;
  } else if (record.attempt < std::max(config_.retry.max_retries, std::uint32_t{1}) && record.expires_at_ns > now) {
    const std::uint64_t delay_ms = welcome_retry_delay_ms(peer_id, record.attempt);
    constexpr std::uint64_t kLongestDelayMs = std::numeric_limits<std::int64_t>::max() / platform::time::kNanosPerMilli;
    // The delay is capped before it is turned into nanoseconds, because the product must fit a
    // signed 64-bit value; the sum with now saturates for the same reason. A delay of 1,500 ms
    // gives a retry 1,500,000,000 ns from now.
    const auto delay_ns = static_cast<std::int64_t>(std::min(delay_ms, kLongestDelayMs)) * platform::time::kNanosPerMilli;
    next = saturating_add(now, delay_ns);
  }

  record.last_transport_error = owned(reason_text);
  if (next) {
    record.last_reason_code = reason;
    record.next_retry_at_ns = next;
    // A transition from Failed to Failed returns without storing, so a record already in Failed is
    // persisted directly; otherwise the new retry time and reason would exist only in memory.
    auto moved = record.state == WelcomeState::Failed ? persist_welcome_lifecycle(record)
                                                      : transition_welcome_lifecycle(peer_id, WelcomeState::Failed,
                                                                                     source_event);
    if (!moved) return std::unexpected(std::move(moved.error()));
    // Sent only after the store accepted the change, with the same retry time the record holds.
    emit_event(welcome_send_failed(record, reason, next));
    return false;
  }

  // Neither budget nor time is left. The final reason is set before the moves so that they store
  // it with the state.
  record.last_reason_code = DeliveryFailureCode::RetryExhausted;
  record.next_retry_at_ns.reset();
  // The Welcome passes through Failed on its way to Expired, and each step is stored and logged by
  // itself.
  if (record.state != WelcomeState::Failed) {
    if (auto moved = transition_welcome_lifecycle(peer_id, WelcomeState::Failed, source_event); !moved) {
      return std::unexpected(std::move(moved.error()));
    }
  }
  if (auto moved = transition_welcome_lifecycle(peer_id, WelcomeState::Expired, "welcome_retry_exhausted"); !moved) {
    return std::unexpected(std::move(moved.error()));
  }
  // Passing no retry time marks this failure as final. The expiry event follows, and the peer's
  // waiting messages are failed last.
  emit_event(welcome_send_failed(record, DeliveryFailureCode::RetryExhausted, std::nullopt));
  emit_event(ProtocolEvent::WelcomeSendExpired{.peer_id = record.peer_id,
                                               .message_id = record.welcome_message.id.to_string(),
                                               .attempt = record.attempt,
                                               .reason_code = DeliveryFailureCode::RetryExhausted});
  fail_messages_after_welcome_exhausted(peer_id);
  return false;
}

// Starts or lengthens the park of a Welcome whose peer cannot be reached. A confirmed peer, a
// missing lifecycle and an expired one are left alone and count as success.
std::expected<void, ProtocolError> Velkor::handle_recipient_unreachable(std::string_view peer_id,
                                                                        std::optional<std::string_view> reason_text) {
  if (sessions_->confirmed_sessions.contains(peer_id)) return {};
  auto found = sessions_->welcome_lifecycles.find(peer_id);
  if (found == sessions_->welcome_lifecycles.end() || found->second.state == WelcomeState::Expired) return {};
  WelcomeLifecycleRecord& record = found->second;
  // Even a Sent Welcome goes back to Failed here, since the peer did not confirm it. The attempt
  // is given back so that an absent peer does not use up the retry budget; park_welcome then
  // stores the lowered count.
  if (record.state == WelcomeState::SendAttempted || record.state == WelcomeState::Sent) {
    if (auto moved = transition_welcome_lifecycle(peer_id, WelcomeState::Failed, "recipient_unreachable"); !moved) {
      return moved;
    }
    record.attempt = saturating_sub(record.attempt, std::uint32_t{1});
  }
  record.last_transport_error = owned(reason_text);
  // Counted first, so the counter is at least 1 and subtracting one cannot wrap. The first verdict
  // raises it from 0 to 1 and asks for the delay of step 0, the second for that of step 1.
  record.unreachable_parks = saturating_add(record.unreachable_parks, std::uint32_t{1});
  const std::uint32_t delay = protocol::park_delay_secs(record.unreachable_parks - 1);
  if (auto parked = park_welcome(peer_id, DeliveryFailureCode::PeerUnreachable, reason_text, delay); !parked) {
    return std::unexpected(std::move(parked.error()));
  }
  emit_event(welcome_send_failed(record, DeliveryFailureCode::PeerUnreachable, record.next_retry_at_ns));
  return {};
}

// Sets the next look and the deadline without changing state, attempt or park count. The result is
// false both when the Welcome was parked and when there is none, so callers can only learn of a
// store error.
std::expected<bool, ProtocolError> Velkor::park_welcome(std::string_view peer_id, DeliveryFailureCode reason,
                                                        std::optional<std::string_view> error_text,
                                                        std::uint32_t delay_secs) {
  auto found = sessions_->welcome_lifecycles.find(peer_id);
  if (found == sessions_->welcome_lifecycles.end()) return false;
  WelcomeLifecycleRecord& record = found->second;
  const std::int64_t now = clock_->now_unix_nanos();
  // Widened to 64 bits before the multiplications: 5 seconds in nanoseconds is already more than
  // 32 bits hold.
  const std::int64_t delay = delay_secs;
  record.next_retry_at_ns = now + delay * kNanosPerSec;
  // The deadline lies at twice the delay, but at least 300 seconds ahead, so it does not fall
  // before the retry. A delay of 60 seconds gives 300, one of 600 gives 1,200.
  record.expires_at_ns = now + std::max<std::int64_t>(2 * delay, kNoCarrierDeadlineSecs) * kNanosPerSec;
  record.last_reason_code = reason;
  record.last_transport_error = owned(error_text);
  if (auto stored = persist_welcome_lifecycle(record); !stored) return std::unexpected(std::move(stored.error()));
  log::debug(kProtocolLogTarget, "Welcome parked: no transport carrier, re-checking on slow interval",
             {log::field("peer_id", peer_id), log::field("state", protocol::state_name(record.state)),
              log::field("retry_in_secs", std::uint64_t{delay_secs})});
  return false;
}

// Ends what waited on the Welcome: pending messages fail first, with their result ignored, then
// the session failure is announced.
void Velkor::fail_messages_after_welcome_exhausted(std::string_view peer_id) {
  (void)fail_pending_session_messages(peer_id, kWelcomeExhaustedReason);
  emit_event(ProtocolEvent::SecureSessionFailed{.peer_id = std::string(peer_id),
                                                .reason = std::string(kWelcomeExhaustedReason)});
}

}  // namespace velkor::engine
