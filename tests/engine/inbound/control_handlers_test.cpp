// The dispatch's routes and the control handlers it runs itself, as tables
// over signed frames (so every frame passes the gates).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/sent_connection_requests.h"
#include "engine/fixtures.h"
#include "engine/outbound_fixture.h"
#include "engine/support/signed_frames.h"

namespace velkor::engine::testing {
namespace {

using protocol::TransportType;
using Outcome = DispatchOutcome::Kind;

struct HandlerFixture : EngineFixture {
  // Mutable because logged() and field() are const yet reach the records through sink(). It is
  // built after the EngineFixture base, so it misses anything logged while that base is
  // constructed.
  mutable platform::log::ScopedCapture capture;
  // The address of the test key, and so the sender the engine sees on the frames dispatch() signs.
  std::string peer = test_key_address();

  explicit HandlerFixture(EngineConfig config = valid_config()) : EngineFixture(std::move(config)) {}

  // Signs at the fixture clock's current time, so that a frame isn't refused for its age before it
  // reaches its handler.
  DispatchOutcome dispatch(std::string content) {
    return engine->dispatch_inbound_message(signed_control_frame(std::move(content), "alice", clock->now_unix_millis()),
                                            TransportType::Ble);
  }
  std::size_t count(std::string_view name) const { return count_events(*events, name); }
  template <typename T>
  const T* first() const {
    return first_event<T>(*events);
  }
  bool logged(std::string_view message) const { return count_logs(capture.sink(), message) > 0; }
  std::string field(std::string_view message, std::string_view name) const {
    for (const auto& record : capture.sink().records()) {
      if (record.message != message) continue;
      for (const auto& f : record.fields) {
        if (f.name == name) return f.value;
      }
    }
    return "<none>";
  }
};

std::string receipt_with(std::size_t ids) {
  std::string json = R"(__READ_RECEIPT__{"message_ids":[)";
  // A comma goes before each id but the first: for two ids the array reads ["m0","m1"], and for
  // none it stays empty.
  for (std::size_t i = 0; i < ids; ++i) json += (i ? ",\"m" : "\"m") + std::to_string(i) + "\"";
  return json + R"(],"timestamp_ms":1})";
}

// The log line tells apart the rows that raise no event, since an unreadable payload and a refused
// value otherwise end alike.
struct HandlerCase {
  std::string name;
  std::string content;
  std::string event;     // the event raised, or "" for none
  std::string log_line;  // a line that must be written, or ""
};

TEST(ControlHandlers, InlineHandlerTable) {
  // Some rows pin down the order and limits of the checks. A typing frame that is both negative
  // and empty is reported as negative, so the timestamp is checked first, and 0 is a valid time. A
  // receipt may name 256 messages but not 257. Presence can be read from an array while typing
  // can't; an unknown key is ignored, a repeated one refused. A cancellation is recognised by its
  // prefix, whatever text follows.
  const std::vector<HandlerCase> cases = {
      {"typing", R"(__TYPING__{"conversation_id":"c","is_typing":true,"timestamp_ms":3})", "protocol.typing.received",
       "Received typing indicator"},
      {"typing negative and empty", R"(__TYPING__{"conversation_id":"","is_typing":true,"timestamp_ms":-1})", "",
       "Dropping typing indicator with negative timestamp"},
      {"typing empty conversation", R"(__TYPING__{"conversation_id":"","is_typing":true,"timestamp_ms":0})", "",
       "Dropping typing indicator with empty conversation_id"},
      {"typing without is_typing", R"(__TYPING__{"conversation_id":"c","timestamp_ms":3})", "",
       "Failed to parse TypingIndicator payload"},
      {"typing in array form", R"(__TYPING__["c",true,3])", "", "Failed to parse TypingIndicator payload"},
      {"typing with trailing text", R"(__TYPING__{"conversation_id":"c","is_typing":true,"timestamp_ms":3} x)", "",
       "Failed to parse TypingIndicator payload"},
      {"read receipt 256", receipt_with(256), "protocol.read_receipt.received", "Received read receipt"},
      {"read receipt 257", receipt_with(257), "", "Dropping read receipt exceeding max message_ids"},
      {"read receipt empty", R"(__READ_RECEIPT__{"message_ids":[],"timestamp_ms":1})", "",
       "Dropping read receipt with empty message_ids"},
      {"read receipt negative", R"(__READ_RECEIPT__{"message_ids":["a"],"timestamp_ms":-5})", "",
       "Dropping read receipt with negative timestamp"},
      {"read receipt repeated key", R"(__READ_RECEIPT__{"message_ids":["a"],"message_ids":["b"],"timestamp_ms":1})", "",
       "Failed to parse ReadReceipt payload"},
      {"connection request bare", R"(__CONN_REQ__{"sender_name":"Bob","timestamp_ms":9})",
       "protocol.connection.request_received", "Received connection request"},
      {"connection request unreadable", R"(__CONN_REQ__{"timestamp_ms":9})", "",
       "Failed to parse connection request payload"},
      {"connection accepted", R"(__CONN_ACC__{"accepted_by_name":"Bob","timestamp_ms":9,"key_package":null})",
       "protocol.connection.accepted", "Connection request accepted"},
      {"connection accepted unreadable", "__CONN_ACC__{", "", "Failed to parse connection accepted payload"},
      {"connection cancelled with text", "__CONN_CAN__whatever", "protocol.connection.request_cancelled",
       "Connection request cancelled"},
      {"connection cancelled bare", "__CONN_CAN__", "protocol.connection.request_cancelled",
       "Connection request cancelled"},
      {"presence away at 0", R"(__PRESENCE__{"status":"away","timestamp_ms":0})", "protocol.presence.updated",
       "Received presence update"},
      {"presence array form", R"(__PRESENCE__["online",5])", "protocol.presence.updated", "Received presence update"},
      {"presence extra key", R"(__PRESENCE__{"status":"offline","timestamp_ms":5,"mood":"ok"})",
       "protocol.presence.updated", "Received presence update"},
      {"presence status twice", R"(__PRESENCE__{"status":"away","status":"away","timestamp_ms":5})", "",
       "Failed to parse Presence payload"},
      {"presence capitalised", R"(__PRESENCE__{"status":"Online","timestamp_ms":5})", "",
       "Failed to parse Presence payload"},
      {"presence negative", R"(__PRESENCE__{"status":"online","timestamp_ms":-1})", "",
       "Dropping presence update with negative timestamp"},
      {"presence empty", "__PRESENCE__", "", "Failed to parse Presence payload"},
      {"probe without session", "__MLS_CONFIRM_PROBE__", "", "Ignoring confirmation probe without local MLS session"},
      {"ack without session", "__MLS_CONFIRM_ACK__x", "", "Ignoring confirmation ack without local MLS session"},
      {"unknown service frame", "__SVC_NOPE__{}", "", "Received unknown service message prefix, consuming"},
  };
  for (const HandlerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row keeps one row's events and log lines from satisfying the next.
    HandlerFixture f;
    // Even a payload that can't be read counts as handled: the frame is consumed and doesn't go on
    // as a chat message.
    EXPECT_EQ(f.dispatch(c.content).kind, Outcome::Handled);
    if (c.event.empty()) {
      // The streamed text is evaluated only when the check fails, that is, when there is an event,
      // so front() is never called on an empty list.
      EXPECT_TRUE(f.events->empty()) << f.events->front().name();
    } else {
      // Must be an ASSERT: it stops the test before front() could be called on an empty list.
      ASSERT_EQ(f.events->size(), 1U);
      EXPECT_EQ(f.events->front().name(), c.event);
    }
    if (!c.log_line.empty()) {
      EXPECT_TRUE(f.logged(c.log_line));
    }
  }
}

TEST(ControlHandlers, EventsCarryThePayloadAsRead) {
  HandlerFixture f;
  f.dispatch(R"(__PRESENCE__{"status":"away","timestamp_ms":0})");
  f.dispatch(R"(__CONN_REQ__{"sender_name":"Bob","timestamp_ms":9,"key_package":[1,2,255],"initial_message":"hi"})");
  f.dispatch(receipt_with(2));
  const auto* presence = f.first<ProtocolEvent::PresenceUpdated>();
  ASSERT_NE(presence, nullptr);
  // The payload names no peer; the id comes from the frame's sender.
  EXPECT_EQ(presence->peer_id, f.peer);
  EXPECT_EQ(presence->status, protocol::PresenceStatus::Away);
  EXPECT_EQ(presence->timestamp, 0);
  // The payload carries no last-seen time, and the event leaves it empty instead of filling in the
  // timestamp.
  EXPECT_EQ(presence->last_seen_ms, std::nullopt);
  EXPECT_EQ(presence->source, protocol::PresenceSource::Peer);
  const auto* request = f.first<ProtocolEvent::ConnectionRequestReceived>();
  ASSERT_NE(request, nullptr);
  // The JSON array holds one number per byte, here up to the largest, 255.
  EXPECT_EQ(request->key_package, (Bytes{1, 2, 255}));
  EXPECT_EQ(request->initial_message, "hi");
  const auto* receipt = f.first<ProtocolEvent::ReadReceiptReceived>();
  ASSERT_NE(receipt, nullptr);
  EXPECT_EQ(receipt->message_ids, (std::vector<std::string>{"m0", "m1"}));
  // Shows that the field is absent before the oversized receipt is sent, so the 257 read
  // afterwards must come from that frame.
  EXPECT_EQ(f.field("Dropping read receipt exceeding max message_ids", "count"), "<none>");
  f.dispatch(receipt_with(257));
  EXPECT_EQ(f.field("Dropping read receipt exceeding max message_ids", "count"), "257");

  // first() returns the earliest match, so without this it would find the fuller request above
  // again. Pointers taken from the events before this line must not be used after it.
  f.events->clear();
  f.dispatch(R"(__CONN_REQ__{"sender_name":"Bob","timestamp_ms":9})");
  const auto* bare = f.first<ProtocolEvent::ConnectionRequestReceived>();
  ASSERT_NE(bare, nullptr);
  // Keys missing from the payload arrive as empty optionals, not as empty bytes or text.
  EXPECT_EQ(bare->key_package, std::nullopt);
  EXPECT_EQ(bare->initial_message, std::nullopt);
}

TEST(ControlHandlers, ARejectionForgetsEveryRequestSentToThatPeer) {
  HandlerFixture f;
  // The trailing underscore is there because register is a reserved word in C++.
  auto& register_ = f.engine->sent_connection_requests();
  const auto now = f.clock->now_monotonic();
  register_.record("11111111-1111-4111-8111-111111111111", f.peer, now);
  register_.record("22222222-2222-4222-8222-222222222222", f.peer, now);
  // Belongs to another peer and has to survive, which shows that requests are forgotten by peer
  // and not all at once.
  register_.record("33333333-3333-4333-8333-333333333333", "someone-else", now);

  EXPECT_EQ(f.dispatch("__CONN_REJ__ and some text").kind, Outcome::Handled);
  EXPECT_EQ(register_.size(), 1U);
  EXPECT_NE(register_.find("33333333-3333-4333-8333-333333333333"), nullptr);
  // Nothing is left to forget for this peer, yet the rejection still raises its event, hence the
  // count of two.
  EXPECT_EQ(f.dispatch("__CONN_REJ__").kind, Outcome::Handled);
  ASSERT_EQ(f.count("protocol.connection.rejected"), 2U);
  EXPECT_EQ(f.first<ProtocolEvent::ConnectionRejected>()->rejected_by, f.peer);
  EXPECT_TRUE(f.logged("Connection request rejected"));
}

TEST(ControlHandlers, AnUnreadableAcceptanceStillSettlesTheRequest) {
  HandlerFixture f;
  f.engine->sent_connection_requests().record("11111111-1111-4111-8111-111111111111", f.peer,
                                              f.clock->now_monotonic());
  // The recorded request goes although the payload can't be read: the prefix alone shows that the
  // peer answered. Only the event is lost, since it would need the payload's contents.
  EXPECT_EQ(f.dispatch("__CONN_ACC__not json").kind, Outcome::Handled);
  EXPECT_EQ(f.engine->sent_connection_requests().size(), 0U);
  EXPECT_TRUE(f.events->empty());
}

TEST(Dispatch, RoutesAndGatesTable) {
  struct Row {
    std::string name;
    std::string content;
    bool sign;
    Outcome expected;
  };
  // NotControl means the dispatch leaves the frame to ordinary message handling, which isn't the
  // same as skipping the signature check: rich bodies and data frames end up there only when
  // signed and are rejected otherwise. Encrypted payloads and relay group messages are handled
  // without a signature. A reserved-looking prefix that isn't reserved is plain text.
  const std::vector<Row> rows = {
      {"empty content", "", false, Outcome::NotControl},
      {"plain text", "hello", false, Outcome::NotControl},
      {"prefix-shaped but not reserved", "__HELLO__ there", false, Outcome::NotControl},
      {"encrypted payload, unsigned and unattributed", "__MLS_ENC__!!", false, Outcome::Handled},
      {"relay group message, unsigned", R"(__GROUP_MSG__{})", false, Outcome::Handled},
      {"rich body unsigned", R"(__RICH_V1__{"text":"x"})", false, Outcome::Rejected},
      {"rich body signed", R"(__RICH_V1__{"text":"x"})", true, Outcome::NotControl},
      {"data frame unsigned", "__DATA_V1__x", false, Outcome::Rejected},
      {"data frame signed", "__DATA_V1__x", true, Outcome::NotControl},
      {"encrypted confirmation signed", "__MLS_ENC_CONFIRM__", true, Outcome::NotControl},
      {"relay registration signed", "__GRP_RELAY_REG__{}", true, Outcome::NotControl},
      {"key package signed", "__MLS_KEY_PKG__{}", true, Outcome::Handled},
      {"welcome signed", "__MLS_WELCOME__{}", true, Outcome::Handled},
      {"group commit signed", "__GRP_MLS_COMMIT__{}", true, Outcome::Handled},
      {"group error signed", R"(__GROUP_ERROR__{"reason":"x"})", true, Outcome::Handled},
      {"custody receipt signed", R"(__CUSTODY_RECEIPT__{"v":1,"id":"x","hold_ms":5})", true, Outcome::Handled},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HandlerFixture f;
    // Each frame is signed first, and unsigned rows are then stripped, so both kinds are otherwise
    // built alike.
    core::Message m = signed_control_frame(row.content, "alice", f.clock->now_unix_millis());
    if (!row.sign) {
      // Drops the signature metadata, and the next line drops the transport peer, so nothing is
      // left that ties the frame to its sender.
      m.metadata.clear();
      m.transport_peer_id.reset();
    }
    EXPECT_EQ(f.engine->dispatch_inbound_message(m, TransportType::Ble).kind, row.expected);
  }
}

TEST(Dispatch, EncryptedPayloadsWithoutMlsAreConsumedOrWithheld) {
  for (const bool withhold : {false, true}) {
    SCOPED_TRACE(withhold ? "withheld" : "consumed");
    EngineConfig config = valid_config();
    // With recovery on, a payload that can't be read is left unacknowledged so that the sender
    // sends it again; with it off, the frame is consumed. The failure event is raised either way,
    // and only its wording differs.
    config.protocol.encryption.decrypt_failure_recovery = withhold;
    HandlerFixture f(std::move(config));
    // The prefix with nothing after it, so there is no payload to parse and the failure is
    // InvalidPayload.
    core::Message m = signed_control_frame("__MLS_ENC__", "alice", 0);
    EXPECT_EQ(f.engine->dispatch_inbound_message(m, TransportType::Ble).kind,
              withhold ? Outcome::Unacknowledged : Outcome::Handled);
    ASSERT_EQ(f.count("protocol.message.decryption_failed"), 1U);
    const auto* failed = f.first<ProtocolEvent::MessageDecryptionFailed>();
    EXPECT_EQ(failed->code, protocol::DecryptionFailureCode::InvalidPayload);
    EXPECT_EQ(failed->reason, withhold ? "Invalid encrypted payload; not acknowledged, so the sender's resend can "
                                         "still deliver it"
                                       : "Invalid encrypted payload");
    EXPECT_TRUE(f.logged("Invalid encrypted payload"));

    // Needed so that the next count and first() see only the second failure; the pointer in failed
    // is stale from here until it is read again.
    f.events->clear();
    // The content changes after signing and isn't signed again, which doesn't matter here because
    // encrypted payloads are handled without a signature.
    m.content = R"(__MLS_ENC__{"group_id":"session:a:b","sender_id":"b","message_type":"Application","epoch":1,)"
                R"("timestamp_ms":2,"ciphertext":[1,2,3]})";
    // This payload can be parsed, but there is no MLS to decrypt it. It is expected to be consumed
    // in both passes, even with recovery on.
    EXPECT_EQ(f.engine->dispatch_inbound_message(m, std::nullopt).kind, Outcome::Handled);
    ASSERT_EQ(f.count("protocol.message.decryption_failed"), 1U);
    failed = f.first<ProtocolEvent::MessageDecryptionFailed>();
    EXPECT_EQ(failed->code, protocol::DecryptionFailureCode::NotInitialized);
    EXPECT_EQ(failed->reason, "Failed to decrypt MLS message (not initialized)");
  }
}

// Uses OutboundFixture because the test has to look at what a link was actually given to send.
TEST(Dispatch, AServiceQueryIsForwardedToTheKnownPeersOtherThanItsSender) {
  OutboundFixture f;
  auto ble = f.add_link(TransportType::Ble);
  f.start();
  const std::string sender = test_key_address();
  // The sender is put among the known peers on purpose; otherwise leaving it out of the forwarding
  // would prove nothing. c_str() gives all three list items the same type.
  for (const std::string peer : {"carol", "dave", sender.c_str()}) {
    f.engine->known_peers().emplace(peer, f.clock->now_monotonic());
  }
  // The originator in the payload is the signer itself, and three hops remain, so the query may
  // still travel on.
  const core::Message query = signed_control_frame(
      R"(__SVC_DISC_Q__{"query_id":"q-1","originator":")" + sender + R"(","remaining_hops":3})", "alice",
      f.clock->now_unix_millis());
  EXPECT_EQ(f.engine->dispatch_inbound_message(query, TransportType::Ble).kind, Outcome::Handled);
  std::vector<std::string> recipients;
  for (const core::Message& sent : ble->sent) {
    EXPECT_TRUE(sent.content.starts_with("__SVC_DISC_Q__"));
    recipients.push_back(sent.recipient);
  }
  // Sorted because the order in which the peers are served isn't part of what is tested.
  std::sort(recipients.begin(), recipients.end());
  // An exact comparison, so a copy sent back to the sender or a second copy to the same peer would
  // fail as well.
  EXPECT_EQ(recipients, (std::vector<std::string>{"carol", "dave"}));
}

}  // namespace
}  // namespace velkor::engine::testing
