/*
 * Sends one message over one of the registered links and tells the event emitter and the telemetry
 * hook how that link was picked. The main path asks the router for a link, reports the scores and
 * the choice, tries that link, then walks the remaining ranked links until one accepts the frame.
 * Two narrower paths bypass the router: one sends over a named link, the other hands a frame to a
 * directly linked mesh peer. The paths share the registry and the set of peers taking the binary
 * form, and a successful routed or named send updates `current_`, which the next routed send
 * reports as its previous link.
 */
#include <fmt/format.h>

#include "platform/log/log.h"
#include "protocol/protocol_event.h"
#include "transport/log_target.h"
#include "transport/transport_manager.h"

namespace velkor::transport {

using protocol::TransportType;

namespace log = platform::log;
using protocol::DorsReasonCode;
using protocol::EscalationPhase;
using protocol::EscalationReason;
using protocol::ProtocolError;
using protocol::ProtocolEvent;

namespace {

// The 64-bit type matters: 30 s times this is 30,000,000,000 ns, which does not fit in 32 bits.
constexpr std::uint64_t kNanosPerSec = 1'000'000'000;

std::optional<std::string> display_name(std::optional<TransportType> kind) {
  // Before the first successful send there is no previous link, and events then carry an empty
  // `from` instead of a made-up name.
  if (!kind) return std::nullopt;
  return std::string(transport_text(*kind));
}

ProtocolError not_found(TransportType kind) {
  return ProtocolError::internal(fmt::format("Transport {} not found", transport_variant_name(kind)));
}

std::uint8_t code(DorsReasonCode reason) { return static_cast<std::uint8_t>(reason); }

// Fills one telemetry record; an empty optional means the phase has no such value, as with the
// scored phase, which names no target, reason or single score.
DorsDecisionRecord decision(std::uint8_t phase, std::uint64_t at_ms, std::optional<TransportType> from,
                            std::optional<TransportType> to, std::optional<std::uint8_t> reason,
                            std::optional<float> score = std::nullopt, std::vector<router::TransportScore> scores = {}) {
  DorsDecisionRecord record;
  record.scores = std::move(scores);
  record.score = score;
  record.at_ms = at_ms;
  record.phase = phase;
  record.from = from;
  record.to = to;
  record.reason = reason;
  return record;
}

// "[BLE, WiFiDirect]"
std::string tried_list(const std::vector<TransportType>& tried) {
  std::string text = "[";
  for (std::size_t i = 0; i < tried.size(); ++i) {
    if (i > 0) text += ", ";
    text += transport_variant_name(tried[i]);
  }
  return text + "]";
}

}  // namespace

ProtocolResult TransportManager::send_via(const core::Message& message, TransportType kind) {
  const auto it = transports_.find(kind);
  if (it == transports_.end()) return std::unexpected(not_found(kind));
  // Registration alone is not enough: a link still connecting or in error is refused here, before
  // the message is copied or the link is asked to send.
  if (it->second->status() != TransportStatus::Available) {
    return std::unexpected(
        ProtocolError::internal(fmt::format("Transport {} is not available", transport_variant_name(kind))));
  }
  const std::optional<core::Message> upgraded = upgrade_wire_format(message);
  auto sent = it->second->send(upgraded ? *upgraded : message);
  if (!sent) return std::unexpected(to_protocol_error(sent.error()));
  // Set only after the link accepted the frame, so a failed send leaves the previous link in
  // place. The router is not told of this choice.
  current_ = kind;
  return {};
}

std::expected<TransportType, ProtocolError> TransportManager::send_to_mesh_neighbor(std::string_view peer,
                                                                                   const core::Message& message) {
  // Here the neighbour, not the recipient, decides the wire form.
  const bool takes_wire_v1 = wire_v1_peers_.contains(std::string(peer));
  std::optional<core::Message> reformed;
  // Works in both directions, unlike `upgrade_wire_format`, which only sets the flag: a flagged
  // message for a neighbour outside the set goes out with the flag cleared. The message is copied
  // only when the flag has to change.
  if (message.use_wire_v1 != takes_wire_v1) {
    reformed = message;
    reformed->use_wire_v1 = takes_wire_v1;
  }
  const core::Message& frame = reformed ? *reformed : message;

  std::optional<std::string> last_error;
  // Wi-Fi Direct goes first, and BLE is tried when it is absent, not Available or refuses. Success
  // returns the link used but leaves `current_` alone, since a hop to a neighbour is not a routing
  // choice.
  for (TransportType kind : {TransportType::WifiDirect, TransportType::Ble}) {
    const auto it = transports_.find(kind);
    if (it == transports_.end() || it->second->status() != TransportStatus::Available) continue;
    auto sent = it->second->send_to_peer(peer, frame);
    if (sent) return kind;
    last_error = sent.error().display();
  }
  // Holds the latest refusal: if both links refuse, the text is BLE's. With no link to try, the
  // suffix is empty.
  const std::string suffix = last_error ? " (" + *last_error + ")" : std::string();
  return std::unexpected(to_protocol_error(
      TransportError::peer_not_reachable(fmt::format("no mesh transport holds a link to {}{}", peer, suffix))));
}

void TransportManager::announce_escalation(std::uint64_t at_ms) {
  const std::optional<router::EscalationReason> trigger = router_.escalation_reason();
  if (!trigger) return;
  // The protocol enum is numbered one above the router's, so router value 0 becomes 1 here. The
  // two enums must keep the same order for this cast to hold.
  const auto reason = static_cast<EscalationReason>(static_cast<std::uint8_t>(*trigger) + 1);
  const platform::time::Instant now = clock_->now_monotonic();
  // The monotonic clock keeps wall-clock changes from stretching or cutting the window. A repeat
  // after 29 s is dropped, one after exactly 30 s is announced. A different reason is announced at
  // once and takes the stored place.
  if (last_escalation_ && last_escalation_->first == reason &&
      now.nanos_since(last_escalation_->second) < ESCALATION_REPEAT_WINDOW_SECS * kNanosPerSec) {
    return;
  }
  last_escalation_ = std::pair{reason, now};
  emit_event(ProtocolEvent::DorsEscalationTriggered{
      .phase = EscalationPhase::Triggered, .from = "ble", .to = "wifiDirect", .reason_code = reason});
  // Telemetry numbers escalation reasons after an offset of 5: router value 0 is protocol value 1
  // and is recorded as 6.
  hand_to_hook(decision(DorsDecisionRecord::kEscalation, at_ms, TransportType::Ble, TransportType::WifiDirect,
                        static_cast<std::uint8_t>(5 + static_cast<std::uint8_t>(reason))));
}

void TransportManager::announce_fallback_success(TransportType candidate, std::optional<TransportType> previous,
                                                 bool escalation, std::uint64_t at_ms,
                                                 const std::optional<std::vector<router::TransportScore>>& scores) {
  // An empty `previous` differs from any kind, so a first send that succeeds by fallback is also
  // announced as a switch.
  if (previous != candidate) {
    const DorsReasonCode reason = escalation ? DorsReasonCode::EscalationApplied : DorsReasonCode::FallbackSuccess;
    emit_event(ProtocolEvent::DorsTransportSwitched{.from = display_name(previous),
                                                    .to = std::string(transport_text(candidate)),
                                                    .reason_code = reason,
                                                    .reason_detail = "primary send failed, fallback succeeded"});
    hand_to_hook(decision(DorsDecisionRecord::kSwitched, at_ms, previous, candidate, code(reason)));
  }
  // Independent of the switch above: if Wi-Fi Direct was already current, the router chose BLE and
  // BLE failed, no switch is announced but the applied escalation still is.
  if (!escalation) return;
  emit_event(ProtocolEvent::DorsEscalationTriggered{.phase = EscalationPhase::Applied,
                                                    .from = "ble",
                                                    .to = "wifiDirect",
                                                    .reason_code = EscalationReason::FallbackSuccess,
                                                    .reason_detail = "primary BLE send failed, fallback to WiFi succeeded"});
  hand_to_hook(decision(DorsDecisionRecord::kEscalation, at_ms, TransportType::Ble, TransportType::WifiDirect,
                        code(DorsReasonCode::FallbackSuccess), std::nullopt,
                        router::DorsRouter::reported_scores(scores, telemetry_details_)));
}

ProtocolResult TransportManager::send_with_fallback(const core::Message& message) {
  const std::optional<core::Message> upgraded = upgrade_wire_format(message);
  const core::Message& msg = upgraded ? *upgraded : message;

  const router::MetricsTable available = available_transports();
  if (available.empty()) {
    return std::unexpected(to_protocol_error(TransportError::not_available("No available transport")));
  }
  // One wall-clock time is shared by all records of this send, so they can be matched up.
  const std::uint64_t at_ms = clock_->now_unix_millis_u64();
  // Taken before any attempt, because `current_` is overwritten on success while the switch events
  // still need the old link.
  const std::optional<TransportType> previous = current_;

  const std::optional<TransportType> chosen = router_.select_transport(msg, available);
  if (!chosen) {
    return std::unexpected(to_protocol_error(
        TransportError::not_available("No suitable transport selected from available transports")));
  }
  const TransportType selected = *chosen;

  std::optional<std::vector<router::TransportScore>> breakdowns;
  std::vector<router::RankedTransport> ranking;
  // The detailed breakdown is computed only when a hook is there to receive it. Either branch
  // fills `ranking`, which drives the fallback order below.
  if (telemetry_details_ && telemetry_hook_) {
    breakdowns = router_.score_all_detailed(msg, available);
    for (const router::TransportScore& s : *breakdowns) ranking.push_back({s.kind, s.total});
  } else {
    ranking = router_.score_all(msg, available);
  }

  std::vector<protocol::LinkScore> scores;
  scores.reserve(ranking.size());
  float selected_score = 0.0F;
  bool selected_ranked = false;
  for (const router::RankedTransport& entry : ranking) {
    const float normalized = router::normalized_score(entry.total);
    scores.push_back({std::string(transport_text(entry.kind)), normalized});
    // Takes the first entry for the selected link; if the ranking does not hold it, the reported
    // score stays 0.
    if (entry.kind == selected && !selected_ranked) {
      selected_score = normalized;
      selected_ranked = true;
    }
  }
  emit_event(ProtocolEvent::DorsScoreUpdated{.scores = std::move(scores)});
  hand_to_hook(decision(DorsDecisionRecord::kScored, at_ms, previous, std::nullopt, std::nullopt, std::nullopt,
                        router::DorsRouter::reported_scores(breakdowns, telemetry_details_)));

  const DorsReasonCode selection = previous ? DorsReasonCode::PrimarySelected : DorsReasonCode::InitialSelection;
  // Raised before the send, so it reports a choice and not a delivery.
  emit_event(ProtocolEvent::DorsTransportSelected{.from = display_name(previous),
                                                  .transport = std::string(transport_text(selected)),
                                                  .reason_code = selection,
                                                  .score = selected_score});
  hand_to_hook(
      decision(DorsDecisionRecord::kSelected, at_ms, previous, selected, code(selection), selected_score));

  // The shared pointer keeps the link alive for the whole send, even if its registry entry is
  // replaced.
  const std::shared_ptr<Transport> primary = get_transport(selected);
  if (!primary) return std::unexpected(not_found(selected));

  std::optional<TransportError> last_error;
  // A frame too large for a link is no fault of that link. A mesh link
  // refuses it for its size only for a peer in its range, or when even its
  // largest frames cannot carry it; then links that cannot reach the peer
  // change nothing, and the size is the answer. A relay's limit is its
  // own: a peer out of mesh range may come back within it, so a mesh link
  // that cannot reach the peer now leaves the message to wait for it.
  std::optional<TransportError> too_large;
  bool too_large_for_mesh = false;
  bool unreachable = false;
  bool failed_otherwise = false;
  // Keeps the first size refusal as the error to return, while the mesh flag is set if any of the
  // size refusals came from a mesh link.
  const auto refused_for_size = [&](TransportType kind, TransportError error) {
    too_large_for_mesh = too_large_for_mesh || is_mesh_kind(kind);
    if (!too_large) too_large = std::move(error);
  };
  auto sent = primary->send(msg);
  if (sent) {
    current_ = selected;
    if (previous == selected) return {};
    // `CurrentUnavailable` means the old link dropped out of the available set. With BLE previous
    // and Internet selected, it is given if BLE is missing from `available`; if BLE is still
    // there, the reason is `PrimarySuccess`.
    const DorsReasonCode reason = !previous || available.contains(*previous) ? DorsReasonCode::PrimarySuccess
                                                                            : DorsReasonCode::CurrentUnavailable;
    emit_event(ProtocolEvent::DorsTransportSwitched{
        .from = display_name(previous), .to = std::string(transport_text(selected)), .reason_code = reason});
    hand_to_hook(decision(DorsDecisionRecord::kSwitched, at_ms, previous, selected, code(reason), selected_score));
    return {};
  }
  if (sent.error().kind() == TransportError::Kind::MessageTooLarge) {
    log::debug(kManagerLogTarget, "Message too large for primary transport, trying fallback",
               {field("transport", transport_text(selected)), field("error", sent.error().display())});
    refused_for_size(selected, sent.error());
  } else if (sent.error().kind() == TransportError::Kind::PeerNotReachable) {
    log::debug(kManagerLogTarget, "Peer not reachable via primary transport, trying fallback",
               {field("transport", transport_text(selected)), field("error", sent.error().display())});
    last_error = sent.error();
    unreachable = true;
  } else {
    log::warn(kManagerLogTarget, "Primary transport send failed, trying fallback",
              {field("transport", transport_text(selected)), field("error", sent.error().display())});
    // Only this branch counts against the link at the router; a size refusal or an unreachable
    // peer says nothing about the link's health.
    router_.record_failure(selected);
    failed_otherwise = true;
  }

  std::vector<TransportType> tried{selected};
  for (const router::RankedTransport& entry : ranking) {
    const TransportType candidate = entry.kind;
    if (candidate == selected) continue;
    const bool escalation = selected == TransportType::Ble && candidate == TransportType::WifiDirect;
    // Announced before the attempt, so the triggered event precedes the applied one and is raised
    // even if Wi-Fi Direct then refuses.
    if (escalation) announce_escalation(at_ms);
    const std::shared_ptr<Transport> link = get_transport(candidate);
    if (!link) continue;
    tried.push_back(candidate);
    auto fallback = link->send(msg);
    if (fallback) {
      current_ = candidate;
      // The router picked `selected`, so it must be told which link really carried the message, or
      // its current link would disagree with `current_`.
      router_.override_current(candidate);
      announce_fallback_success(candidate, previous, escalation, at_ms, breakdowns);
      return {};
    }
    if (fallback.error().kind() == TransportError::Kind::MessageTooLarge) {
      refused_for_size(candidate, std::move(fallback.error()));
      continue;
    }
    if (fallback.error().kind() == TransportError::Kind::PeerNotReachable) {
      unreachable = true;
    } else {
      log::warn(kManagerLogTarget, "Fallback transport send failed, trying next",
                {field("transport", transport_text(candidate)), field("error", fallback.error().display())});
      router_.record_failure(candidate);
      failed_otherwise = true;
    }
    last_error = std::move(fallback.error());
  }

  // BLE too large and Internet unreachable gives the size error. Nostr too large and BLE
  // unreachable gives the unreachable one, since the mesh flag is unset. Any other kind of failure
  // rules the size error out, and the latest refusal not about size is returned.
  if (too_large && !failed_otherwise && (too_large_for_mesh || !unreachable)) {
    return std::unexpected(to_protocol_error(*too_large));
  }
  if (last_error) return std::unexpected(to_protocol_error(*last_error));
  return std::unexpected(to_protocol_error(
      TransportError::send_failed(fmt::format("All transports failed (tried {})", tried_list(tried)))));
}

}  // namespace velkor::transport
