// The records of the five events that tell the host what became of an
// outbound message, filled the same way by every sender. Pure functions;
// raising the event is the caller's step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/message.h"
#include "platform/codec/uuid.h"
#include "protocol/protocol_event.h"
#include "protocol/transport_type.h"

namespace velkor::delivery {

// "protocol.message.sent": the message as carried (a sealed frame stays a
// frame); forward_info only when the message has provenance.
protocol::ProtocolEvent event_message_sent(const core::Message& message);

// "protocol.message.deferred": next_retry_at null without a retry time.
protocol::ProtocolEvent event_message_deferred(const platform::codec::Uuid& message_id, std::string recipient,
                                               std::string_view reason, std::uint32_t retry_count,
                                               std::optional<std::int64_t> next_retry_at);

// "protocol.transport.switched": from null without a previous transport.
protocol::ProtocolEvent event_transport_switched(std::optional<protocol::TransportType> from,
                                                 protocol::TransportType to, std::string reason);

// "protocol.message.undeliverable": file_id omitted when none is given.
protocol::ProtocolEvent event_message_undeliverable(const platform::codec::Uuid& message_id, std::string recipient,
                                                    std::string_view reason, std::optional<std::string> file_id);

// "protocol.connection.request_undeliverable".
protocol::ProtocolEvent event_connection_request_undeliverable(std::string recipient, std::string message_id,
                                                               std::string_view reason);

}  // namespace velkor::delivery
