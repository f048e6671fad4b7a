/*
 * Checks what a link inherits from Transport when it overrides only the required methods. Calls
 * that the base cannot serve fall into three groups: some return an error that names the link,
 * some return an empty success, and some do nothing but write a log record. The tests call these
 * defaults through small links that hold no messages or peers, so each result comes from the base
 * class. The last test covers finding the concrete class behind a Transport reference.
 */
#include "transport/transport.h"

#include <gtest/gtest.h>

#include "core/message_json.h"
#include "transport/transport_test_support.h"

namespace velkor::transport {

using protocol::TransportType;

namespace {

using testing::field_of;
using testing::message_to;

// A link that provides only what every link must.
class BareLink final : public Transport {
 public:
  // The kind reaches the base only through transport_type(), which is how one class can check the
  // link names in errors and logs for several kinds.
  explicit BareLink(TransportType kind) : kind_(kind) {}
  TransportType transport_type() const override { return kind_; }
  TransportStatus status() const override { return TransportStatus::Available; }
  TransportMetrics metrics() const override { return {}; }
  TransportResult<void> send(const core::Message&) override { return {}; }
  TransportResult<std::optional<core::Message>> receive() override { return std::nullopt; }
  TransportResult<void> stop() override { return {}; }
  void set_status(TransportStatus) override {}

 private:
  TransportType kind_;
};

// A second concrete class, needed so that the identity test has two different dynamic types to
// compare.
class OtherLink final : public Transport {
 public:
  TransportType transport_type() const override { return TransportType::Nostr; }
  TransportStatus status() const override { return TransportStatus::Unavailable; }
  TransportMetrics metrics() const override { return {}; }
  TransportResult<void> send(const core::Message&) override { return {}; }
  TransportResult<std::optional<core::Message>> receive() override { return std::nullopt; }
  TransportResult<void> stop() override { return {}; }
  void set_status(TransportStatus) override {}
};

// Each refusal is an `other` error carrying the link's lower-case name. Where another entry point
// fits, the text points to it, and the two fragment calls differ: the one with a peer id names
// on_data_received_from, the one without names on_data_received.
TEST(TransportDefaults, RefusalsNameTheLink) {
  BareLink internet(TransportType::Internet);
  const auto to_peer = internet.send_to_peer("p1", message_to("bob"));
  ASSERT_FALSE(to_peer);
  EXPECT_EQ(to_peer.error(),
            TransportError::other("internet transport cannot address peer p1 independently of the recipient"));
  EXPECT_EQ(to_peer.error().code(), "OTHER");

  BareLink ble(TransportType::Ble);
  const std::string whole =
      "ble transport does not accept whole-message data; use the transport's fragment/event ingress instead";
  EXPECT_EQ(ble.on_data_received(as_bytes("x")).error(), TransportError::other(whole));
  EXPECT_EQ(ble.on_data_received_from(as_bytes("x"), "p").error(), TransportError::other(whole));

  BareLink reticulum(TransportType::Reticulum);
  EXPECT_EQ(reticulum.on_fragment_received(as_bytes("x")).error(),
            TransportError::other("reticulum transport does not reassemble fragments; use on_data_received instead"));
  EXPECT_EQ(
      reticulum.on_fragment_received_from(as_bytes("x"), "p").error(),
      TransportError::other("reticulum transport does not reassemble fragments; use on_data_received_from instead"));
}

TEST(TransportDefaults, QuietDefaults) {
  BareLink link(TransportType::WifiDirect);
  EXPECT_TRUE(link.connected_peers().empty());
  EXPECT_EQ(link.connected_peer_count(), 0U);
  EXPECT_TRUE(link.start());
  // Nothing to send is a success that holds no value, not an error, so a polling caller can tell
  // an idle link from a failed one.
  EXPECT_EQ(link.get_next_message(), std::nullopt);
  EXPECT_EQ(link.get_next_fragment(), std::nullopt);
  const core::Message m = message_to("bob", 3);
  const auto back = link.deserialize_message(*core::message_to_json(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  // Truncated JSON must come back as an error value of the serialization kind.
  EXPECT_EQ(link.deserialize_message(as_bytes("{")).error().kind(), TransportError::Kind::SerializationError);
}

// Each of the five calls writes one record, and the expected rows follow the call order. Dropping
// a callback or an MTU value is a warning; the other three calls are logged at debug level.
TEST(TransportDefaults, LoggingDefaults) {
  platform::log::ScopedCapture capture;
  BareLink link(TransportType::Internet);
  int calls = 0;
  link.set_on_messages_available([&calls] { ++calls; });
  link.confirm_sent("m1");
  link.report_send_failure("m2");
  link.set_peer_mtu("p1", 200);
  link.clear_peer_mtu("p1");
  const auto records = capture.sink().records();
  // The loop below indexes `expected` by record number, so a different count must stop the test
  // here before it reads past the five rows.
  ASSERT_EQ(records.size(), 5U);
  const struct {
    platform::log::Level level;
    const char* message;
    const char* field;
    const char* value;
  } expected[] = {
      {platform::log::Level::Warn,
       "set_on_messages_available: transport has no outbound-available callback; callback dropped", "transport",
       "internet"},
      {platform::log::Level::Debug, "confirm_sent: transport has no confirmation loop; ignoring", "message_id", "m1"},
      {platform::log::Level::Debug, "report_send_failure: transport has no confirmation loop; ignoring", "message_id",
       "m2"},
      {platform::log::Level::Warn, "set_peer_mtu: transport is not MTU-aware; ignoring", "max_payload", "200"},
      {platform::log::Level::Debug, "clear_peer_mtu: transport is not MTU-aware; ignoring", "peer", "p1"},
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].level, expected[i].level);
    EXPECT_EQ(records[i].message, expected[i].message);
    EXPECT_EQ(field_of(records[i], expected[i].field), expected[i].value);
    EXPECT_EQ(field_of(records[i], "transport"), "internet");
  }
  // The callback was dropped instead of stored, so it has never run.
  EXPECT_EQ(calls, 0);
}

// The lookup goes by the dynamic type of the object, not the type of the reference. A match gives
// back the address of the same object, and a mismatch gives null instead of throwing.
TEST(TransportDefaults, TypeIdentityAndDowncast) {
  BareLink bare(TransportType::Ble);
  OtherLink other;
  Transport& a = bare;
  Transport& b = other;
  EXPECT_EQ(a.type_id(), std::type_index(typeid(BareLink)));
  EXPECT_NE(a.type_id(), b.type_id());
  EXPECT_EQ(a.as_any<BareLink>(), &bare);
  EXPECT_EQ(b.as_any<BareLink>(), nullptr);
}

}  // namespace
}  // namespace velkor::transport
