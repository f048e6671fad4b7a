/*
 * Checks the exact JSON text that the send event builders produce, so a renamed, reordered or
 * dropped member fails here. A fixed message and a fixed id go into the builders, and a table
 * pairs each resulting event with the full string expected from to_json. Forwarding provenance
 * takes a second path: it is read back from the typed payload of the event instead of from its
 * JSON.
 */
#include "delivery/send_events.h"

#include <gtest/gtest.h>

namespace velkor::delivery {
namespace {

using protocol::TransportType;

constexpr const char* kIdText = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The parse result is dereferenced without a check, so kIdText has to stay a well-formed UUID.
platform::codec::Uuid fixed_id() { return *platform::codec::Uuid::parse(kIdText); }

// Sets no requires_ack and no forwarded_from. The expected JSON still has requires_ack true, and
// the forwarding test adds its provenance to a copy.
core::Message sent_message() {
  core::Message m;
  m.id = fixed_id();
  m.sender = "alice";
  m.recipient = "bob";
  m.content = "__MLS_ENC__frame";
  m.priority = core::MessagePriority::Critical;
  m.timestamp = 1700000000000;
  m.lamport_clock = 42;
  return m;
}

// The five records as the host reads them: null and omitted members where
// their values are absent.
TEST(SendEvents, RecordsCarryTheirValuesInJsonOrder) {
  // A std::string rather than the bare pointer, because the expected texts are joined with + and
  // two string literals cannot be added.
  const std::string id = kIdText;
  core::Message forwarded = sent_message();
  forwarded.forwarded_from = core::ForwardInfo{.original_sender = "carol",
                                               .original_message_id = fixed_id(),
                                               .original_timestamp = 5,
                                               .forward_count = 1};
  struct Case {
    protocol::ProtocolEvent event;
    std::string json;
  };
  // An absent value is written in two ways: a missing retry time or previous transport stays as a
  // null member, while a missing file_id leaves its member out. The host can tell these apart, so
  // neither form may be swapped for the other.
  const Case cases[] = {
      {event_message_sent(sent_message()),
       R"({"type":"message_sent","message_id":")" + id +
           R"(","sender":"alice","recipient":"bob","content":"__MLS_ENC__frame","priority":"critical",)"
           R"("requires_ack":true,"timestamp":1700000000000,"lamport_clock":42})"},
      {event_message_deferred(fixed_id(), "bob", "transport_send_failed", 0, std::nullopt),
       R"({"type":"message_deferred","message_id":")" + id +
           R"(","recipient":"bob","reason":"transport_send_failed","retry_count":0,"next_retry_at":null})"},
      {event_message_deferred(fixed_id(), "bob", "no_route", 0, 1700000001000),
       R"({"type":"message_deferred","message_id":")" + id +
           R"(","recipient":"bob","reason":"no_route","retry_count":0,"next_retry_at":1700000001000})"},
      {event_transport_switched(std::nullopt, TransportType::Ble, "DORS selected better transport"),
       R"({"type":"transport_switched","from":null,"to":"ble","reason":"DORS selected better transport"})"},
      {event_transport_switched(TransportType::Internet, TransportType::WifiDirect, "r"),
       R"({"type":"transport_switched","from":"internet","to":"wifiDirect","reason":"r"})"},
      {event_message_undeliverable(fixed_id(), "bob", "recipient_unreachable", std::nullopt),
       R"({"type":"message_undeliverable","message_id":")" + id +
           R"(","recipient":"bob","reason":"recipient_unreachable"})"},
      {event_message_undeliverable(fixed_id(), "bob", "recipient_unreachable", "file-1"),
       R"({"type":"message_undeliverable","message_id":")" + id +
           R"(","recipient":"bob","reason":"recipient_unreachable","file_id":"file-1"})"},
      {event_connection_request_undeliverable("bob", id, "outbox_capacity_exceeded"),
       R"({"type":"connection_request_undeliverable","recipient":"bob","message_id":")" + id +
           R"(","reason":"outbox_capacity_exceeded"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.event.to_json(), c.json);

  const protocol::ProtocolEvent forwarded_event = event_message_sent(forwarded);
  const auto* with_provenance = forwarded_event.get_if<protocol::ProtocolEvent::MessageSent>();
  // Must be an ASSERT: get_if gives null for another event kind, and the next line dereferences
  // it.
  ASSERT_NE(with_provenance, nullptr);
  EXPECT_EQ(with_provenance->forward_info, forwarded.forwarded_from);
}

}  // namespace
}  // namespace velkor::delivery
