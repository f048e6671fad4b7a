// Sending a session's Welcome: the signed frame is built once, kept in the
// peer's lifecycle and handed to the links unchanged by every attempt.
#include <fmt/format.h>


#include "engine/sessions/session_layer_state.h"
#include "engine/velkor.h"
#include "mls/manager/welcome_message.h"
#include "platform/base/arith.h"
#include "transport/transport_manager.h"

namespace velkor::engine {

namespace {

using protocol::DeliveryFailureCode;
using protocol::WelcomeState;

// Turns a Welcome into a prefixed control message, signs it, files it in the peer's lifecycle
// record and drives each attempt from that record. The first send and the periodic retries share
// one attempt method, so state, attempt count and next check time live in the record and not with
// the caller. The record must exist before an attempt, or the attempt returns an error. A Welcome
// already Sent gives true, while one that has expired or was just handed over without confirmation
// gives false.
constexpr std::string_view kWelcomePrefix = "__MLS_WELCOME__";
constexpr std::int64_t kWelcomeSendNanosPerSec = 1'000'000'000;
// A Welcome no link can take is looked at again after this long.
constexpr std::uint32_t kNoTransportParkSecs = 15;
// How long a handed-over Welcome waits for the host's confirmation before
// the periodic pass counts it as timed out.
constexpr std::int64_t kInternetSendCheckSecs = 10;
constexpr std::int64_t kOtherSendCheckSecs = 15;
// The transport error code of a link that is not available.
constexpr std::string_view kTransportNotAvailableCode = "TRANSPORT_NOT_AVAILABLE";

ProtocolError missing_welcome_lifecycle(std::string_view peer_id) {
  return ProtocolError::internal(fmt::format("Missing welcome lifecycle for {}", peer_id));
}

}  // namespace

std::expected<bool, ProtocolError> Velkor::send_session_welcome(std::string_view peer_id,
                                                                const mls::WelcomeMessage& welcome) {
  std::string content(kWelcomePrefix);
  content += welcome.to_json();
  auto message = build_control_message(peer_id, std::move(content), core::MessagePriority::High, std::nullopt,
                                       std::nullopt);
  if (!message) return std::unexpected(std::move(message.error()));
  // Signing comes before the lifecycle is created because the lifecycle is given this message and
  // later attempts send what it holds. A signing error therefore returns before any lifecycle is
  // created here.
  if (auto signed_frame = sign_control_message(*message); !signed_frame) {
    return std::unexpected(std::move(signed_frame.error()));
  }
  if (auto created = create_welcome_lifecycle(peer_id, welcome.group_id, *message, "welcome_created"); !created) {
    return std::unexpected(std::move(created.error()));
  }
  return attempt_welcome_send(peer_id, "welcome_initial_send");
}

std::expected<bool, ProtocolError> Velkor::attempt_welcome_send(std::string_view peer_id,
                                                                std::string_view source_event) {
  const std::int64_t now = clock_->now_unix_nanos();
  auto& lifecycles = sessions_->welcome_lifecycles;
  auto found = lifecycles.find(peer_id);
  if (found == lifecycles.end()) return std::unexpected(missing_welcome_lifecycle(peer_id));
  protocol::WelcomeLifecycleRecord& record = found->second;
  // Both end states return before anything is counted, stored or sent, so a late retry changes
  // nothing.
  if (record.state == WelcomeState::Sent) return true;
  if (record.state == WelcomeState::Expired) return false;

  // Checked ahead of the deadline: with no link up, even a Welcome past its expiry is parked, and
  // the attempt count does not rise.
  if (transports_->available_transports().empty()) {
    return park_welcome(peer_id, DeliveryFailureCode::TransportUnavailable, std::nullopt, kNoTransportParkSecs);
  }

  // The deadline is inclusive, so a record whose expiry equals now is expired. The waiting
  // messages are failed only once the move to Expired has succeeded.
  if (record.expires_at_ns <= now) {
    if (auto moved = transition_welcome_lifecycle(peer_id, WelcomeState::Expired, source_event); !moved) {
      return std::unexpected(std::move(moved.error()));
    }
    emit_event(ProtocolEvent::WelcomeSendExpired{.peer_id = record.peer_id,
                                                 .message_id = record.welcome_message.id.to_string(),
                                                 .attempt = record.attempt,
                                                 .reason_code = DeliveryFailureCode::RetryExhausted});
    fail_messages_after_welcome_exhausted(peer_id);
    return false;
  }

  // Counted and stored before the hand-over, so a refused attempt counts as well. The addition
  // saturates, which keeps a full counter from wrapping to zero.
  record.attempt = saturating_add(record.attempt, std::uint32_t{1});
  if (auto stored = persist_welcome_lifecycle(record); !stored) return std::unexpected(std::move(stored.error()));
  if (auto moved = transition_welcome_lifecycle(peer_id, WelcomeState::SendAttempted, source_event); !moved) {
    return std::unexpected(std::move(moved.error()));
  }
  emit_event(ProtocolEvent::WelcomeSendAttempted{.peer_id = record.peer_id,
                                                 .message_id = record.welcome_message.id.to_string(),
                                                 .group_id = record.group_id,
                                                 .attempt = record.attempt});

  // The frame is copied: a failure handler below may replace the record.
  const core::Message frame = record.welcome_message;
  auto handed = hand_over(frame, HandOver{});
  if (!handed) return std::unexpected(std::move(handed.error()));
  if (handed->taken()) {
    // Looked up afresh so that nothing here relies on the earlier reference having survived the
    // hand-over.
    auto again = lifecycles.find(peer_id);
    if (again == lifecycles.end()) return std::unexpected(missing_welcome_lifecycle(peer_id));
    const bool over_internet = handed->link == protocol::TransportType::Internet;
    const std::int64_t check_secs = over_internet ? kInternetSendCheckSecs : kOtherSendCheckSecs;
    // The clock is read again so that time spent in the hand-over does not shorten the wait. A
    // frame taken at second 100 falls due at 110 over the internet and at 115 over another link;
    // process_welcome_timeouts then fails it if it is still SendAttempted and the session is
    // unconfirmed.
    const std::int64_t after = clock_->now_unix_nanos();
    again->second.next_retry_at_ns = saturating_add(after, check_secs * kWelcomeSendNanosPerSec);
    again->second.last_reason_code.reset();
    again->second.last_transport_error.reset();
    if (auto stored = persist_welcome_lifecycle(again->second); !stored) {
      return std::unexpected(std::move(stored.error()));
    }
    sessions_->next_probe_at.insert_or_assign(std::string(peer_id), clock_->now_unix_nanos());
    return false;
  }

  const ProtocolError& error = *handed->refusal;
  const bool transport_error = error.kind() == ProtocolError::Kind::Transport;
  const DeliveryFailureCode reason =
      transport_error ? DeliveryFailureCode::TransportUnavailable : DeliveryFailureCode::InternalError;
  // Any transport error gives TransportUnavailable as the reason, but only this one code also sets
  // the no-carrier flag. Errors of another kind are reported as InternalError with the flag false.
  const bool no_carrier = transport_error && error.transport_code() == kTransportNotAvailableCode;
  return handle_welcome_send_failure(peer_id, reason, error.reason_code(), no_carrier, source_event);
}

}  // namespace velkor::engine
