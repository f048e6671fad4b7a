/*
 * Creates messages from a builder's choices and applies small changes to them later. A build
 * consumes its builder and draws the id and the time from the sources passed in, or from the
 * system ones in the short overload. The two operations that can fail check before they write, so
 * a refused call leaves the message as it was.
 */
#include "core/message.h"

#include <limits>

#include "platform/base/arith.h"
#include "platform/crypto/random.h"
#include "platform/time/clock.h"

namespace velkor::core {

MessageBuilder Message::builder(std::string sender, std::string recipient, std::string app_id) {
  return MessageBuilder(std::move(sender), std::move(recipient), std::move(app_id));
}

Message Message::build(MessageBuilder builder) {
  return build(std::move(builder), *platform::time::system_clock(), platform::crypto::system_random());
}

Message Message::build(MessageBuilder builder, const platform::time::Clock& clock,
                       platform::crypto::RandomSource& random) {
  // Hop count, binary content, peer id and the wire flag have no builder field and keep their
  // defaults here.
  Message m;
  m.id = platform::codec::Uuid::v4(random);
  // Integer division truncates toward zero, which is the rule for times
  // before the epoch too: the distance in whole milliseconds, negated.
  m.timestamp = clock.now_unix_nanos() / 1'000'000;
  m.sender = std::move(builder.sender_);
  m.recipient = std::move(builder.recipient_);
  m.app_id = std::move(builder.app_id_);
  m.priority = builder.priority_;
  m.ttl = builder.ttl_;
  m.lamport_clock = builder.lamport_clock_;
  m.content_type = builder.content_type_;
  m.content = std::move(builder.content_);
  m.media_metadata = std::move(builder.media_metadata_);
  m.metadata = std::move(builder.metadata_);
  m.requires_ack = builder.requires_ack_;
  m.reply_to_msg = builder.reply_to_msg_;
  m.forwarded_from = std::move(builder.forwarded_from_);
  m.reply_context = std::move(builder.reply_context_);
  return m;
}

std::expected<void, CoreError> Message::set_transport_peer_id(std::string peer_id) {
  if (peer_id.empty()) return std::unexpected(CoreError::invalid_message("transport_peer_id must not be empty"));
  transport_peer_id = std::move(peer_id);
  return {};
}

std::expected<void, CoreError> Message::increment_hop_count() {
  // The test comes first because ++ on an 8-bit 255 would wrap to 0.
  if (hop_count == std::numeric_limits<std::uint8_t>::max()) {
    return std::unexpected(CoreError::invalid_hop_count(hop_count));
  }
  ++hop_count;
  return {};
}

ForwardInfo Message::next_forward_info() const {
  // With no provenance this message is the original, so its own sender, id and time start the
  // chain at 1. Otherwise a stored count of 3 becomes 4 and the first author stays.
  if (!forwarded_from) return ForwardInfo{sender, id, timestamp, 1};
  ForwardInfo next = *forwarded_from;
  next.forward_count = saturating_add(next.forward_count, std::uint32_t{1});
  return next;
}

}  // namespace velkor::core
