/*
 * Drives the internet link the way its host does: send queues a message, get_next_message hands
 * out a frame, and the host then settles that frame by its key with confirm_sent or
 * report_send_failure. A frame between those two steps is pending, and it turns into a failure if
 * it waits fifteen seconds, if the link leaves Available or if it is stopped. Messages not yet
 * pulled outlive both kinds of disconnect. Time comes from a manual clock, so expiry is exact.
 */
#include "transport/internet/internet_transport.h"

#include <gtest/gtest.h>

#include "core/message_json.h"
#include "transport/transport_test_support.h"

namespace velkor::transport::internet {
namespace {

using transport::testing::field_of;
using transport::testing::message_to;
using transport::testing::records_with;

// The clock is declared ahead of the link because members are initialised in declaration order and
// the link's initialiser uses it. The constructor makes the link Available, since send is refused
// in other states such as Connecting.
struct InternetFixture {
  std::shared_ptr<platform::time::ManualClock> clock = std::make_shared<platform::time::ManualClock>();
  InternetTransport link{"me", clock};

  InternetFixture() { link.set_status(TransportStatus::Available); }

  // Hands out the next frame and returns its key, the handle for confirming or failing it. The
  // frame is left pending, and a message must already be queued.
  std::string pull() {
    auto frame = link.get_next_message();
    EXPECT_TRUE(frame && frame->has_value());
    return (*frame)->key;
  }
};

TEST(InternetLink, SendNeedsAvailable) {
  InternetFixture f;
  f.link.set_status(TransportStatus::Connecting);
  const auto refused = f.link.send(message_to("bob"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Transport not available: Internet transport is not available");
  EXPECT_EQ(f.link.local_user_id(), "me");
}

TEST(InternetLink, QueueFiguresAndJsonPulls) {
  InternetFixture f;
  for (std::uint8_t i = 1; i <= 3; ++i) {
    core::Message m = message_to("bob", i);
    m.use_wire_v1 = true;  // the relay always gets JSON
    ASSERT_TRUE(f.link.send(m));
  }
  EXPECT_EQ(f.link.metrics().queued_messages, 3U);
  // Congestion is 0.12 with three messages queued and stays there after one is pulled and the
  // queue count drops to 2, so it does not follow queued_messages alone.
  EXPECT_FLOAT_EQ(f.link.metrics().congestion, 0.12F);
  auto frame = f.link.get_next_message();
  ASSERT_TRUE(frame && frame->has_value());
  EXPECT_EQ((*frame)->key, message_to("bob", 1).id.to_string());
  // message_to gives the same message again for the same number, which lets the test compare whole
  // encodings instead of keeping the original.
  EXPECT_EQ((*frame)->bytes, *core::message_to_json(message_to("bob", 1)));
  EXPECT_EQ(f.link.metrics().queued_messages, 2U);
  EXPECT_FLOAT_EQ(f.link.metrics().congestion, 0.12F);
  const auto back = f.link.deserialize_message((*frame)->bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, message_to("bob", 1).id);
  // The frame hands over the message it encodes, for the host's bridge.
  ASSERT_TRUE((*frame)->message.has_value());
  EXPECT_EQ((*frame)->message->id, back->id);
  EXPECT_EQ((*frame)->message->recipient, "bob");
}

TEST(InternetLink, UnconfirmedFramesExpireAtFifteenSeconds) {
  platform::log::ScopedCapture capture;
  InternetFixture f;
  ASSERT_TRUE(f.link.send(message_to("bob", 1)));
  f.pull();
  // The limit is inclusive: at 14 999 ms the frame is still pending, and one more millisecond
  // makes it a failure. The poll then returns no frame, so expiry does not put the message back in
  // line.
  f.clock->advance_millis(14'999);
  EXPECT_EQ(f.link.get_next_message(), std::nullopt);
  EXPECT_EQ(f.link.metrics().failure_count, 0U);
  f.clock->advance_millis(1);
  EXPECT_EQ(f.link.get_next_message(), std::nullopt);
  EXPECT_EQ(f.link.metrics().failure_count, 1U);
  EXPECT_FLOAT_EQ(*f.link.metrics().failure_rate, 1.0F);
  const auto warned = records_with(capture.sink(), "Pending confirmations expired, recorded as failures");
  ASSERT_EQ(warned.size(), 1U);
  EXPECT_EQ(field_of(warned[0], "expired_count"), "1");
}

TEST(InternetLink, ConfirmationsCountOnce) {
  platform::log::ScopedCapture capture;
  InternetFixture f;
  ASSERT_TRUE(f.link.send(message_to("bob", 1)));
  ASSERT_TRUE(f.link.send(message_to("bob", 2)));
  const std::string first = f.pull();
  const std::string second = f.pull();
  f.link.confirm_sent(first);
  // The first call settled this key, so the repeat is logged as unknown and leaves the counters
  // alone. The same holds for the key that was never handed out, which keeps the totals at one
  // success and one failure, or 0.5 each.
  f.link.confirm_sent(first);
  f.link.report_send_failure(second);
  f.link.report_send_failure("unknown");
  const TransportMetrics m = f.link.metrics();
  EXPECT_EQ(m.success_count, 1U);
  EXPECT_EQ(m.failure_count, 1U);
  EXPECT_FLOAT_EQ(*m.success_rate, 0.5F);
  EXPECT_FLOAT_EQ(*m.failure_rate, 0.5F);
  EXPECT_EQ(records_with(capture.sink(), "confirm_sent: unknown or already-resolved message").size(), 1U);
  EXPECT_EQ(records_with(capture.sink(), "report_send_failure: unknown or already-resolved message").size(), 1U);
  const auto success = records_with(capture.sink(), "confirm_sent: recorded success");
  ASSERT_EQ(success.size(), 1U);
  EXPECT_EQ(success[0].level, platform::log::Level::Trace);
  EXPECT_EQ(field_of(success[0], "success_count"), "1");
  EXPECT_EQ(records_with(capture.sink(), "report_send_failure: recorded failure").size(), 1U);
}

TEST(InternetLink, LeavingAvailableFailsPendingFrames) {
  platform::log::ScopedCapture capture;
  InternetFixture f;
  for (std::uint8_t i = 1; i <= 5; ++i) ASSERT_TRUE(f.link.send(message_to("bob", i)));
  // Three of the five messages become pending and two stay queued. Leaving Available must fail
  // just those three and keep the two for a later retry.
  for (int i = 0; i < 3; ++i) f.pull();
  f.link.set_status(TransportStatus::Connecting);
  EXPECT_EQ(f.link.metrics().failure_count, 3U);
  const auto failing = records_with(capture.sink(), "Failing all pending confirmations due to transport disconnect");
  ASSERT_EQ(failing.size(), 1U);
  EXPECT_EQ(field_of(failing[0], "count"), "3");
  const auto queued = records_with(capture.sink(), "Internet transport disconnected with 2 messages in queue (will retry)");
  ASSERT_EQ(queued.size(), 1U);
  EXPECT_EQ(field_of(queued[0], "pending_messages"), "2");
  EXPECT_EQ(field_of(queued[0], "new_status"), "Connecting");

  capture.sink().clear();
  // Repeating a state other than Available is silent and fails nothing twice. Repeating Available,
  // as below, logs the waiting messages each time.
  f.link.set_status(TransportStatus::Connecting);
  EXPECT_TRUE(capture.sink().records().empty());
  EXPECT_EQ(f.link.metrics().failure_count, 3U);

  f.link.set_status(TransportStatus::Available);
  f.link.set_status(TransportStatus::Available);
  const auto available = records_with(capture.sink(), "Internet transport available, 2 messages pending in queue");
  ASSERT_EQ(available.size(), 2U);
  EXPECT_EQ(available[0].level, platform::log::Level::Info);
}

TEST(InternetLink, StopFailsPendingAndKeepsQueues) {
  InternetFixture f;
  ASSERT_TRUE(f.link.send(message_to("bob", 1)));
  ASSERT_TRUE(f.link.send(message_to("bob", 2)));
  f.pull();
  ASSERT_TRUE(f.link.on_data_received(*core::message_to_json(message_to("me", 3))));
  ASSERT_TRUE(f.link.stop());
  EXPECT_EQ(f.link.status(), TransportStatus::Disconnected);
  EXPECT_EQ(f.link.metrics().failure_count, 1U);
  // Received messages can still be read after stop, while the link is Disconnected.
  auto received = f.link.receive();
  ASSERT_TRUE(received && received->has_value());
  f.link.set_status(TransportStatus::Available);
  // Message 1 was pulled and failed by stop, so the next frame out is message 2.
  EXPECT_EQ(f.pull(), message_to("bob", 2).id.to_string());
}

TEST(InternetLink, Defaults) {
  platform::log::ScopedCapture capture;
  InternetFixture f;
  EXPECT_EQ(f.link.send_to_peer("p1", message_to("bob")).error().display(),
            "internet transport cannot address peer p1 independently of the recipient");
  f.link.set_on_messages_available([] {});
  f.link.set_peer_mtu("p1", 200);
  const auto records = capture.sink().records();
  // The capture was open before the fixture made its link Available, so a total of two records
  // also shows that coming up with an empty queue, and refusing send_to_peer, log nothing.
  ASSERT_EQ(records.size(), 2U);
  EXPECT_EQ(records[0].level, platform::log::Level::Warn);
  EXPECT_EQ(records[1].message, "set_peer_mtu: transport is not MTU-aware; ignoring");
  EXPECT_TRUE(f.link.connected_peers().empty());
}

}  // namespace
}  // namespace velkor::transport::internet
