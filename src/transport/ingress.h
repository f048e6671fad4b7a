// The routines the links share: the whole-message ingress into a link's
// inbound queue and the outbound encoder that never lets media key material
// leave. Thread-safe: the queue is locked only while appending.
#pragma once

#include <deque>
#include <string_view>

#include "core/message.h"
#include "core/sync.h"
#include "platform/base/bytes.h"
#include "transport/transport.h"

namespace velkor::transport {

using InboundQueue = core::PoisonableMutex<std::deque<core::Message>>;

// Refuses more than MAX_INGRESS_BYTES (MessageTooLarge); bytes that decode
// as neither form are logged and dropped with success.
TransportResult<void> push_received_bytes(InboundQueue& queue, ByteView bytes);

// The same, recording `peer_id` as the message's transport peer id; an
// empty peer id is the Core error of Message::set_transport_peer_id.
TransportResult<void> push_received_bytes_from(InboundQueue& queue, ByteView bytes, std::string_view peer_id);

// JSON unless the message asks for the binary wire form; either way without
// the media metadata's encryption key and iv.
TransportResult<Bytes> serialize_for_transport(const core::Message& message);

// The JSON form alone (media key material removed), whatever the message's
// wire-form flag says.
TransportResult<Bytes> json_for_transport(const core::Message& message);

// Removes and returns the front of the queue, or none.
std::optional<core::Message> pop_front(InboundQueue& queue);

}  // namespace velkor::transport
