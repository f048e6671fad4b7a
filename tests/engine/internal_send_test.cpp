/*
 * Checks how the engine sends its own small messages: typing, presence and read receipt notices,
 * and the internal send beneath them. A notice is validated, turned into a prefixed JSON text and
 * passed to the internal send, which requires a running engine, stores the message in the outbox
 * and hands it to the selected link. A refused send puts the message in the retry queue and still
 * returns its id. The tests use fake links that record what they are given, and they check which
 * application events are raised or left out.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/outbox.h"
#include "outbound_fixture.h"
#include "reliability/retry_queue.h"

namespace velkor::engine {
namespace {

using testing::count_logs;
using testing::OutboundFixture;
using protocol::TransportType;

// The notices check their recipient and their own arguments before the
// internal send checks that the engine runs.
TEST(PeerNotices, ChecksComeBeforeTheRunningCheck) {
  // The engine is not started, so a call that got past its argument checks would answer "Protocol
  // not started". The first four calls report their own argument errors instead.
  OutboundFixture f;
  auto empty_conversation = f.engine->send_typing_indicator("bob", "", true);
  ASSERT_FALSE(empty_conversation.has_value());
  EXPECT_EQ(empty_conversation.error().text(), "conversation_id must not be empty");
  auto bad_recipient = f.engine->send_presence_update("", PresenceStatus::Online);
  ASSERT_FALSE(bad_recipient.has_value());
  EXPECT_TRUE(bad_recipient.error().text().starts_with("Invalid recipient user ID: "));
  EXPECT_EQ(f.engine->send_read_receipt("bob", {}).error().text(), "message_ids must not be empty");
  // 257 is the first count above the limit; the next test sends exactly 256 and succeeds.
  EXPECT_EQ(f.engine->send_read_receipt("bob", std::vector<std::string>(257, "id")).error().text(),
            "message_ids exceeds maximum of 256");
  auto stopped = f.engine->send_typing_indicator("bob", "conv", true);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().display(), "Protocol not started");
  // None of the refused calls may advance the clock, since no message was created.
  EXPECT_EQ(f.engine->lamport_clock(), 0U);
}

TEST(PeerNotices, GoOutAtLowPriorityWithTheirPayloads) {
  OutboundFixture f;
  auto internet = f.add_link(TransportType::Internet);
  f.start();
  // The test clock stands still unless it is moved, so this one reading matches the timestamp
  // inside the payloads sent afterwards.
  const std::string now = std::to_string(f.clock->now_unix_millis());
  ASSERT_TRUE(f.engine->send_typing_indicator("bob", "conv", false).has_value());
  ASSERT_TRUE(f.engine->send_presence_update("bob", PresenceStatus::Offline).has_value());
  ASSERT_TRUE(f.engine->send_read_receipt("bob", std::vector<std::string>(256, "m")).has_value());
  ASSERT_EQ(internet->sent.size(), 3U);
  EXPECT_EQ(internet->sent[0].content,
            R"(__TYPING__{"conversation_id":"conv","is_typing":false,"timestamp_ms":)" + now + "}");
  EXPECT_EQ(internet->sent[1].content, R"(__PRESENCE__{"status":"offline","timestamp_ms":)" + now + "}");
  EXPECT_TRUE(internet->sent[2].content.starts_with(R"(__READ_RECEIPT__{"message_ids":["m","m",)"));
  for (const core::Message& m : internet->sent) {
    EXPECT_EQ(m.priority, core::MessagePriority::Low);
    EXPECT_TRUE(m.requires_ack);
    // Notices are low in priority but still tracked: they ask for an acknowledgement and stay in
    // the outbox after the link took them.
    EXPECT_NE(f.engine->outbox().find(m.id), nullptr);
  }
  // The application did not write these messages, so it gets no sent event for them.
  EXPECT_EQ(f.count("protocol.message.sent"), 0U);
}

// A refused internal send still answers its id; the message waits for a
// retry and no deferred event is raised.
TEST(InternalSend, ARefusedSendIsDeferredWithoutAnEvent) {
  platform::log::ScopedCapture capture;
  OutboundFixture f;
  auto internet = f.add_link(TransportType::Internet);
  internet->refuse_sends = true;
  f.start();
  auto id = f.engine->send_internal_message("bob", "__CONN_REJ__", core::MessagePriority::High);
  ASSERT_TRUE(id.has_value());
  // The retry queue is keyed by the id's text and the outbox by the id itself. The message has to
  // be in both, one to schedule the retry and the other to hold what is sent.
  EXPECT_TRUE(f.engine->retry_queue().contains(id->to_string()));
  EXPECT_NE(f.engine->outbox().find(*id), nullptr);
  EXPECT_EQ(f.count("protocol.message.deferred"), 0U);
  EXPECT_EQ(count_logs(capture.sink(), "Internal message send failed, message deferred"), 1U);
  EXPECT_EQ(count_logs(capture.sink(), "MLS not initialized — sending unsigned control message"), 1U);
}

// No direct mesh link is tried: the selection decides.
TEST(InternalSend, UsesSelectionEvenWithADirectLink) {
  OutboundFixture f;
  auto wifi = f.add_link(TransportType::WifiDirect, {"bob"});
  f.start();
  ASSERT_TRUE(f.engine->send_internal_message("bob", "__PRESENCE__{}", std::nullopt).has_value());
  EXPECT_EQ(wifi->sent.size(), 1U);
  // With no priority given, the message goes out at medium.
  EXPECT_EQ(wifi->sent[0].priority, core::MessagePriority::Medium);
  // The score and switch events are the trace of the selection: a send straight to the known peer
  // would have skipped it.
  EXPECT_GE(f.count("protocol.dors.score_updated"), 1U);
  EXPECT_EQ(f.count("protocol.transport.switched"), 1U);
}

}  // namespace
}  // namespace velkor::engine
