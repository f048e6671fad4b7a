/*
 * Follows a text message from the send call to the link that carries it. The tests cover the
 * checks that refuse a send, the plaintext path, the choice between a direct mesh link, transport
 * selection and a forced link, and the deferral when no link takes the message. A refused argument
 * or state returns an error, while a link failure still returns an id and leaves the message
 * queued for retry. Test links record what they were given and can be told to refuse; the last
 * test uses a real BLE transport and reassembles its fragments.
 */
#include <gtest/gtest.h>

#include <string>

#include "delivery/outbox.h"
#include "outbound_fixture.h"
#include "reliability/ack_manager.h"
#include "reliability/retry_queue.h"
#include "transport/ble/ble_transport.h"

namespace velkor::engine {
namespace {

using testing::count_logs;
using testing::OutboundFixture;
using protocol::TransportType;
using E = ProtocolEvent;

// The sender is fixed, so the serialized size of a reply depends on its text alone.
core::ReplyContext reply_of(std::string text) {
  core::ReplyContext reply;
  reply.sender = "dave";
  reply.text = std::move(text);
  return reply;
}

// Extras whose JSON form takes exactly `size` bytes.
SendMessageOptions extras_of_size(std::size_t size) {
  protocol::RichSendExtras extras;
  extras.reply_context = reply_of("");
  const std::size_t overhead = extras.to_json().size();
  SendMessageOptions options;
  options.reply_context = reply_of(std::string(size - overhead, 'a'));
  return options;
}

// The checks run in their order and a refusal changes nothing: no clock
// tick, no event, nothing on the link.
TEST(SendMessageCore, RefusalsInTheirOrderChangeNothing) {
  struct Case {
    std::string name;
    std::string recipient;
    std::string content;
    SendMessageOptions options;
    // Only the start of the text is compared, so a row can leave out the detail that follows the
    // last colon.
    std::string text_prefix;  // empty: accepted
  };
  SendMessageOptions empty_app;
  empty_app.app_id = "";
  SendMessageOptions chunk;
  chunk.content_type = core::ContentType::FileChunk;
  SendMessageOptions bad_reply;
  bad_reply.reply_to = "not-a-uuid";
  // The limit is 256 x 1024 = 262144 bytes. Rows on the limit and one byte past it pin down that
  // the limit itself is allowed.
  const std::string too_large =
      "Message content too large: 262145 bytes (max 262144); use send_media for large payloads";
  // The first row breaks two rules at once, an empty recipient and oversized content, and expects
  // the recipient error, which fixes the order of those checks. The other refused rows break one
  // rule each.
  const Case cases[] = {
      {"invalid recipient before size", "", std::string(262145, 'a'), {}, "Invalid recipient user ID: Invalid user ID: "},
      {"empty app id", "bob", "hi", empty_app, "Invalid app_id: Invalid app ID: "},
      {"content at the limit", "bob", std::string(262144, 'a'), {}, ""},
      {"content past the limit", "bob", std::string(262145, 'a'), {}, too_large},
      {"reserved prefix", "bob", "__TYPING__", {}, "Message content must not start with a reserved internal prefix"},
      {"prefix mid-content", "bob", "say __TYPING__", {}, ""},
      {"empty content", "bob", "", {}, ""},
      {"file chunk", "bob", "x", chunk, "FileChunk is an internal content type and cannot be sent directly"},
      {"reply target", "bob", "x", bad_reply, "Invalid reply_to_msg: Invalid message: Invalid message id: "},
      {"extras at the limit", "bob", "x", extras_of_size(32768), ""},
      {"extras past the limit", "bob", "x", extras_of_size(32769),
       "Rich extras too large: 32769 bytes serialized (max 32768)"},
  };
  for (const Case& c : cases) {
    // A new engine for each row keeps an accepted send from moving the clock or adding events that
    // a later refusal would be blamed for.
    OutboundFixture f;
    auto link = f.add_link(TransportType::Internet);
    f.start();
    auto sent = f.engine->send_message_core(c.recipient, c.content, c.options);
    if (c.text_prefix.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(sent.has_value()) << c.name << ": " << sent.error().display();
      EXPECT_EQ(link->sent.size(), 1U) << c.name;
      continue;
    }
    ASSERT_FALSE(sent.has_value()) << c.name;
    EXPECT_EQ(sent.error().kind(), ProtocolError::Kind::InvalidArgument) << c.name;
    EXPECT_TRUE(sent.error().text().starts_with(c.text_prefix)) << c.name << ": " << sent.error().text();
    // The first accepted message is stamped 1, so 0 shows that the refusal came before the clock
    // was advanced.
    EXPECT_EQ(f.engine->lamport_clock(), 0U) << c.name;
    EXPECT_TRUE(f.events->empty()) << c.name;
    EXPECT_TRUE(link->sent.empty()) << c.name;
  }
}

TEST(SendMessageCore, OnlyARunningEngineSends) {
  OutboundFixture f;
  // The recipient is empty on purpose: the state check has to win over the argument check, or this
  // would be an invalid argument.
  auto stopped = f.engine->send_message_core("", "hi", {});
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().display(), "Protocol not started");
  f.start();
  ASSERT_TRUE(f.engine->pause().has_value());
  // A paused engine gives the same error kind as one that was never started.
  auto paused = f.engine->send_message_core("bob", "hi", {});
  ASSERT_FALSE(paused.has_value());
  EXPECT_EQ(paused.error().kind(), ProtocolError::Kind::NotStarted);
}

TEST(SendMessageCore, RequiredEncryptionWithoutMlsRefusesTheSend) {
  EngineConfig config = testing::valid_config();
  config.protocol.encryption.enabled = true;  // but no MLS manager: the sealed path stays closed
  config.protocol.encryption.require_encryption = true;
  OutboundFixture f(config);
  // The configuration itself is accepted; the refusal comes only with the send.
  ASSERT_NE(f.engine, nullptr);
  auto link = f.add_link(TransportType::Internet);
  f.start();
  auto sent = f.engine->send_message_core("bob", "hi", {});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind(), ProtocolError::Kind::EncryptionFailed);
  EXPECT_TRUE(sent.error().text().starts_with("MLS encryption is required (the default) but MLS is not initialized"));
  // The message is refused outright and does not fall back to plaintext on the available link.
  EXPECT_TRUE(link->sent.empty());
  EXPECT_EQ(f.engine->lamport_clock(), 0U);
}

// The plaintext path drops the sealed-only extras, warns once per
// recipient and carries the content and content type unchanged.
TEST(SendMessageCore, PlaintextSendDropsExtrasAndWarnsOncePerRecipient) {
  platform::log::ScopedCapture capture;
  OutboundFixture f;
  auto link = f.add_link(TransportType::Internet);
  f.start();
  // The extras are far below the size limit, so they pass the checks and are dropped later, on the
  // plaintext path.
  SendMessageOptions options = extras_of_size(100);
  options.content_type = core::ContentType::Image;
  options.priority = core::MessagePriority::High;
  ASSERT_TRUE(f.engine->send_message_core("bob", "look", options).has_value());
  // This send has no extras, so it adds no second drop log, but it is plaintext again and would
  // repeat the security warning if that were not limited to one per recipient.
  ASSERT_TRUE(f.engine->send_message_core("bob", "again", {}).has_value());
  ASSERT_EQ(link->sent.size(), 2U);
  const core::Message& m = link->sent[0];
  EXPECT_EQ(m.content, "look");
  EXPECT_EQ(m.content_type, core::ContentType::Image);
  EXPECT_EQ(m.priority, core::MessagePriority::High);
  // The reply context was given in the options, so its absence shows that it was removed and not
  // just unset.
  EXPECT_FALSE(m.reply_context.has_value());
  EXPECT_EQ(m.sender, "alice");
  EXPECT_EQ(m.app_id, "chat");
  EXPECT_EQ(m.ttl, 8);
  EXPECT_EQ(m.lamport_clock, 1U);
  // The clock goes up by one for each message, and both messages carry their own value.
  EXPECT_EQ(link->sent[1].lamport_clock, 2U);
  EXPECT_EQ(count_logs(capture.sink(), "Plaintext send path, dropping rich extras (sealed-only)"), 1U);
  EXPECT_EQ(f.count("protocol.security.warning"), 1U);
  const auto* warning = f.first<E::SecurityWarning>();
  ASSERT_NE(warning, nullptr);
  EXPECT_EQ(warning->peer_id, "bob");
  EXPECT_EQ(warning->reason_code, protocol::SecurityWarningCode::PlaintextSend);
  EXPECT_EQ(f.engine->outbox().resend_record_count(), 0U);
}

// Both mesh links reach the recipient: Wi-Fi Direct takes it without DORS.
TEST(SendMessageCore, DirectMeshLinkPrefersWifiDirectWithoutSelection) {
  OutboundFixture f;
  auto wifi = f.add_link(TransportType::WifiDirect, {"bob"});
  auto ble = f.add_link(TransportType::Ble, {"bob"});
  f.start();
  auto id = f.engine->send_message_core("bob", "hello", {});
  ASSERT_TRUE(id.has_value());
  ASSERT_EQ(wifi->sent.size(), 1U);
  EXPECT_TRUE(ble->sent.empty());
  // Selection would have published scores; none means that the direct link was taken without it.
  EXPECT_EQ(f.count("protocol.dors.score_updated"), 0U);
  EXPECT_EQ(f.count("protocol.message.sent"), 1U);
  const auto* sent = f.first<E::MessageSent>();
  EXPECT_EQ(sent->message_id, id->to_string());
  EXPECT_EQ(sent->content, "hello");
  EXPECT_EQ(sent->priority, "medium");
  const auto* switched = f.first<E::TransportSwitched>();
  ASSERT_NE(switched, nullptr);
  // No link had been used before, so the switch has no origin.
  EXPECT_EQ(switched->from, std::nullopt);
  EXPECT_EQ(switched->to, "wifiDirect");
  // The text is the same even though selection was skipped here, so it does not tell which path
  // chose the link.
  EXPECT_EQ(switched->reason, "DORS selected better transport");
  const delivery::OutboxEntry* entry = f.engine->outbox().find(*id);
  ASSERT_NE(entry, nullptr);
  // Counts attempts that a link took: it is 1 here and stays 0 when the message is deferred.
  EXPECT_EQ(entry->attempt_count, 1U);
  EXPECT_EQ(entry->last_transport, TransportType::WifiDirect);
  EXPECT_TRUE(f.engine->ack_manager().is_pending(*id));
  // The same link again raises no switch.
  ASSERT_TRUE(f.engine->send_message_core("bob", "again", {}).has_value());
  EXPECT_EQ(f.count("protocol.transport.switched"), 1U);
}

TEST(SendMessageCore, RefusedDirectLinkCountsOneFailureThenSelects) {
  platform::log::ScopedCapture capture;
  OutboundFixture f;
  auto ble = f.add_link(TransportType::Ble, {"bob"});
  // BLE reaches bob and is tried first, but refuses the frame, which forces the second path.
  ble->refuse_sends = true;
  auto internet = f.add_link(TransportType::Internet);
  f.start();
  ASSERT_TRUE(f.engine->send_message_core("bob", "hello", {}).has_value());
  // The refusal is counted once in all, although the message then goes through selection as well.
  EXPECT_EQ(f.engine->transport_manager().router().consecutive_failures(TransportType::Ble), 1U);
  EXPECT_EQ(count_logs(capture.sink(), "Direct mesh link refused the frame; falling back to transport selection"), 1U);
  EXPECT_EQ(internet->sent.size(), 1U);
  EXPECT_EQ(f.count("protocol.message.sent"), 1U);
  // A fallback that succeeds is an ordinary send, with one sent event and no deferral.
  EXPECT_EQ(f.count("protocol.message.deferred"), 0U);
}

// No link takes the message: the call still succeeds; the message waits
// in the outbox and the retry queue, and every neighbour carries a copy.
TEST(SendMessageCore, RefusedEverywhereDefersAndHandsToNeighbors) {
  platform::log::ScopedCapture capture;
  OutboundFixture f;
  // Bob is not among the peers, so both can only act as carriers for him.
  auto ble = f.add_link(TransportType::Ble, {"carol", "dave"});
  // This blocks the normal send, while the copies handed to single peers are still recorded in
  // sent_to_peer.
  ble->refuse_sends = true;
  f.start();
  auto id = f.engine->send_message_core("bob", "hello", {});
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(f.count("protocol.message.sent"), 0U);
  ASSERT_EQ(f.count("protocol.message.deferred"), 1U);
  const auto* deferred = f.first<E::MessageDeferred>();
  EXPECT_EQ(deferred->message_id, id->to_string());
  EXPECT_EQ(deferred->recipient, "bob");
  // No retry has run yet, so the expected time below uses the delay for retry 0.
  EXPECT_EQ(deferred->retry_count, 0U);
  // Event times are Unix milliseconds.
  EXPECT_EQ(deferred->next_retry_at,
            f.clock->now_unix_millis() +
                static_cast<std::int64_t>(reliability::retry_delay_ms(f.engine->config().retry, 0)));
  EXPECT_EQ(count_logs(capture.sink(), "Send failed, message deferred"), 1U);
  EXPECT_EQ(count_logs(capture.sink(), "Deferred message due to send error"), 1U);
  const delivery::OutboxEntry* entry = f.engine->outbox().find(*id);
  ASSERT_NE(entry, nullptr);
  // No link accepted the message, so the entry has neither an attempt nor a last transport.
  EXPECT_EQ(entry->attempt_count, 0U);
  EXPECT_FALSE(entry->last_transport.has_value());
  EXPECT_TRUE(f.engine->retry_queue().contains(id->to_string()));
  ASSERT_EQ(ble->sent_to_peer.size(), 2U);
  EXPECT_EQ(ble->sent_to_peer[0].first, "carol");
  EXPECT_EQ(ble->sent_to_peer[1].first, "dave");
  // The copy keeps the id of the original, so it remains the same message wherever it arrives.
  EXPECT_EQ(ble->sent_to_peer[0].second.id, *id);
}

TEST(SendMessageCore, TheSameMessageTwiceIsADuplicate) {
  OutboundFixture f;
  auto link = f.add_link(TransportType::Internet);
  f.start();
  // The message is built once and handed to send_via_transports directly, because only then does
  // the same id go in twice.
  auto message = f.engine->build_outbound_message("bob", "hi", core::MessagePriority::Medium, std::nullopt, std::nullopt);
  ASSERT_TRUE(message.has_value());
  ASSERT_TRUE(f.engine->send_via_transports(*message).has_value());
  // Remembered so that the second call can be shown to add no event at all, not even a failure.
  const std::size_t events = f.events->size();
  auto again = f.engine->send_via_transports(*message);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), ProtocolError::Kind::Internal);
  EXPECT_EQ(again.error().text(), "Duplicate message");
  EXPECT_EQ(f.events->size(), events);
  EXPECT_EQ(link->sent.size(), 1U);
}

TEST(SendMessageCore, ForcedTransportSendsOnThatLinkOrDefers) {
  platform::log::ScopedCapture capture;
  OutboundFixture f;
  // Wi-Fi Direct reaches bob and would win without the forced transport, which makes the effect of
  // the option visible.
  auto wifi = f.add_link(TransportType::WifiDirect, {"bob"});
  auto internet = f.add_link(TransportType::Internet);
  f.start();
  SendMessageOptions forced;
  forced.transport = TransportType::Internet;
  ASSERT_TRUE(f.engine->send_message_core("bob", "one", forced).has_value());
  EXPECT_EQ(internet->sent.size(), 1U);
  EXPECT_TRUE(wifi->sent.empty());
  EXPECT_EQ(f.first<E::TransportSwitched>()->to, "internet");

  // Wi-Fi Direct could still take the second message, but a forced send does not fall back to
  // another link: it counts the failure, queues a retry and returns an id.
  internet->refuse_sends = true;
  auto id = f.engine->send_message_core("bob", "two", forced);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(f.count("protocol.message.deferred"), 1U);
  EXPECT_EQ(count_logs(capture.sink(), "Send via forced transport failed, message deferred"), 1U);
  EXPECT_EQ(f.engine->transport_manager().router().consecutive_failures(TransportType::Internet), 1U);
  EXPECT_TRUE(f.engine->retry_queue().contains(id->to_string()));
  EXPECT_TRUE(wifi->sent.empty());
}

// The whole road over a real BLE link: the fragments the host pulls
// reassemble into the message that was sent.
TEST(SendMessageCore, TextReachesTheBleLinkAsFragments) {
  OutboundFixture f;
  auto ble = std::make_shared<transport::ble::BleTransport>(f.clock);
  f.engine->transport_manager().register_transport(TransportType::Ble, ble);
  f.start();
  // The link is made available and given its peer before the send, so that bob counts as reachable
  // over BLE.
  ble->set_status(transport::TransportStatus::Available);
  ble->add_peer({.id = "bob", .discovered_at = f.clock->now_monotonic(), .rssi = -60});
  // Long enough to need more than one fragment, which the frame count below confirms.
  const std::string text(700, 'x');
  auto id = f.engine->send_message_core("bob", text, {});
  ASSERT_TRUE(id.has_value());

  // A second transport plays bob's device. It is not registered with the engine, so it gets the
  // message only through the bytes passed on in the loop.
  transport::ble::BleTransport receiver(f.clock);
  receiver.set_status(transport::TransportStatus::Available);
  std::size_t frames = 0;
  while (true) {
    auto next = ble->get_next_fragment();
    ASSERT_TRUE(next.has_value());
    // The result has two layers: the outer one reports an error, and an empty inner one means that
    // no fragment is left, which ends the loop.
    if (!next->has_value()) break;
    EXPECT_EQ((*next)->key, "bob");
    ASSERT_TRUE(receiver.on_fragment_received((*next)->bytes).has_value());
    ++frames;
  }
  // With a single frame the test would pass without any reassembly taking place.
  EXPECT_GT(frames, 1U);
  auto received = receiver.receive();
  ASSERT_TRUE(received.has_value());
  // The inner value is empty as long as no complete message has been put together.
  ASSERT_TRUE(received->has_value());
  EXPECT_EQ((*received)->id, *id);
  EXPECT_EQ((*received)->content, text);
  EXPECT_EQ(f.count("protocol.message.sent"), 1U);
  EXPECT_EQ(f.first<E::TransportSwitched>()->to, "ble");
}

}  // namespace
}  // namespace velkor::engine
