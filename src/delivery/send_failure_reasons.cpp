/*
 * Reduces free text about a failed send to one of a fixed set of codes, and judges from that code
 * whether the send counts as failed.
 */
#include "delivery/send_failure_reasons.h"

#include <array>

namespace velkor::delivery {

namespace {

constexpr std::array<std::string_view, 17> kReasonCodes = {
    "recipient_unreachable", "relay_pushed",        "relay_stored",           "relay_pushed_stored",
    "transport_send_failed", "send_confirmation_timed_out", "transport_not_connected", "peer_not_reachable",
    "message_too_large",     "serialization_failed", "crypto_failed",          "session_not_ready",
    "recipient_blocked",     "media_transfer_limit", "group_not_found",        "invalid_request",
    "protocol_state_invalid",
};

}  // namespace

std::string_view canonical_reason_code(std::string_view text) {
  for (std::string_view code : kReasonCodes) {
    // Returns the table's entry, not the argument, so the result stays valid after the caller's
    // text is gone.
    if (text == code) return code;
  }
  if (text == "Welcome send confirmation timed out") return "send_confirmation_timed_out";
  return "transport_send_failed";
}

bool reason_is_delivery_failure(std::optional<std::string_view> reason) {
  if (!reason) return true;
  // "relay_stored" and unrecognised text, which becomes "transport_send_failed", both still count
  // as failures.
  const std::string_view code = canonical_reason_code(*reason);
  return code != "relay_pushed" && code != "relay_pushed_stored";
}

}  // namespace velkor::delivery
