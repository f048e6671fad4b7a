/*
 * Looks up and stores the identity an acknowledgement went out with, keyed by the acknowledged
 * message's id. The other inputs are stored beside it and must match too.
 */
#include "delivery/sent_acks.h"

#include <utility>

#include "platform/base/bytes.h"
#include "platform/crypto/hash.h"

namespace velkor::delivery {

std::size_t SentAcks::KeyedHash::operator()(const std::string& id) const {
  return platform::crypto::process_keyed_hash(as_bytes(id));
}

std::optional<AckIdentity> SentAcks::find(const AckedFrom& from) const {
  const Sent* sent = sent_.find(from.ack_for);
  if (sent == nullptr || sent->recipient != from.recipient || sent->hop_count != from.hop_count ||
      sent->inbound != from.inbound) {
    return std::nullopt;
  }
  return sent->identity;
}

void SentAcks::remember(AckedFrom from, AckIdentity identity) {
  Sent made{.recipient = std::move(from.recipient),
            .hop_count = from.hop_count,
            .inbound = from.inbound,
            .identity = identity};
  // Replacing comes before the full check, so a message already in the table pushes no other one
  // out.
  if (Sent* sent = sent_.find(from.ack_for)) {
    *sent = std::move(made);
    return;
  }
  if (sent_.full()) sent_.pop_oldest();
  sent_.insert_newest(std::move(from.ack_for), std::move(made));
}

}  // namespace velkor::delivery
