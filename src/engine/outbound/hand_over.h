// How a finished frame is handed to the links, and what came of it. The
// senders differ only in which steps around the hand-over they want, so
// every step is off unless asked for.
#pragma once

#include <optional>

#include "protocol/protocol_error.h"
#include "protocol/transport_type.h"

namespace velkor::engine {

struct HandOver {
  // Refuses an id already sent ("Duplicate message") and, when the
  // acceptance is settled, a message whose acknowledgement wait would not
  // fit (its resend record is dropped); then records the id as sent.
  bool claim_new_id = false;
  // With a new id: the outbox record is stored before any link sees the
  // frame, and a failure to store it refuses the send (its resend record
  // is dropped), so no accepted message lives in memory alone.
  bool record_first = false;
  // This link only; otherwise transport selection decides.
  std::optional<protocol::TransportType> link{};
  // Without a named link: the recipient's direct mesh link first.
  bool direct_first = false;
  // On acceptance: outbox entry, acknowledgement wait, neighbour carry.
  bool settle_acceptance = false;
  // On acceptance: "protocol.transport.switched" when the link changed.
  bool report_switch = false;
  // On acceptance: "protocol.message.sent".
  bool sent_event = false;
  // On refusal: one failure counted against the named link.
  bool blame_named_link = false;
  // On refusal for the size by every link that could take the frame: the
  // send is refused and nothing of it kept, rather than deferred to
  // retries that could only fail.
  bool refuse_too_large = false;
  // On refusal: outbox entry, neighbour carry and a retry.
  bool defer_refused = false;
  // On refusal: the host send's warning and "protocol.message.deferred".
  bool announce_deferral = false;
};

// Every link that could have taken the frame refused it as too large: a
// retry would fare no better.
inline bool too_large_for_every_link(const protocol::ProtocolError& refusal) {
  return refusal.transport_code() == "MESSAGE_TOO_LARGE";
}

struct HandedOver {
  // The link that took the frame; on a refusal the link the refusal names,
  // if any.
  std::optional<protocol::TransportType> link;
  // Why the links refused the frame; none when one took it.
  std::optional<protocol::ProtocolError> refusal;

  bool taken() const { return !refusal; }
};

}  // namespace velkor::engine
