/*
 * Checks the Reticulum link as a queue between send and a puller. A message sent while the link is
 * Available waits until get_next_message hands it out as a frame with a key. The frame then stays
 * open until a confirmation, a reported failure, expiry, a lost status or stop settles it, and the
 * counters record the outcome. Messages still queued outlive a status change but not a stop. Time
 * comes from a manual clock, so expiry is tested without waiting.
 */
#include "transport/reticulum/reticulum_transport.h"

#include <gtest/gtest.h>

#include "core/message_json.h"
#include "core/wire_v1.h"
#include "transport/transport_test_support.h"

namespace velkor::transport::reticulum {
namespace {

using transport::testing::field_of;
using transport::testing::message_to;
using transport::testing::records_with;

// `clock` is declared before `link` because members are built in that order and the link takes the
// clock; sharing it lets a test move the link's time.
struct ReticulumFixture {
  std::shared_ptr<platform::time::ManualClock> clock = std::make_shared<platform::time::ManualClock>();
  ReticulumTransport link{"me", clock};

  ReticulumFixture() { link.set_status(TransportStatus::Available); }

  // Needs a queued message: EXPECT_TRUE records a failure but does not stop, and the frame is read
  // in either case. The returned key is what confirm_sent and report_send_failure take.
  std::string pull() {
    auto frame = link.get_next_message();
    EXPECT_TRUE(frame && frame->has_value());
    return (*frame)->key;
  }
};

TEST(ReticulumLink, SendNamesTheStatus) {
  ReticulumFixture f;
  int notified = 0;
  f.link.set_on_messages_available([&notified] { ++notified; });
  f.link.set_status(TransportStatus::Connecting);
  const auto refused = f.link.send(message_to("bob"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Transport not available: Reticulum transport is Connecting");
  EXPECT_EQ(notified, 0);
}

TEST(ReticulumLink, NotifierAndQueueFigures) {
  ReticulumFixture f;
  ASSERT_TRUE(f.link.send(message_to("bob", 9)));  // no notifier: still queued
  int notified = 0;
  f.link.set_on_messages_available([&notified] { ++notified; });
  ASSERT_TRUE(f.link.send(message_to("bob", 1)));
  ASSERT_TRUE(f.link.send(message_to("bob", 2)));
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(f.link.metrics().queued_messages, 3U);
  // Three queued messages give 0.06, which is 0.02 for each.
  EXPECT_FLOAT_EQ(f.link.metrics().congestion, 0.06F);
  EXPECT_EQ(f.pull(), message_to("bob", 9).id.to_string());
  // The pulled frame is unconfirmed and still counts: two waiting plus one open.
  EXPECT_EQ(f.link.metrics().queued_messages, 3U);
}

TEST(ReticulumLink, HonoursTheWireFlag) {
  ReticulumFixture f;
  core::Message binary = message_to("bob", 1);
  binary.use_wire_v1 = true;
  ASSERT_TRUE(f.link.send(binary));
  ASSERT_TRUE(f.link.send(message_to("bob", 2)));
  auto first = f.link.get_next_message();
  auto second = f.link.get_next_message();
  ASSERT_TRUE(first && first->has_value() && second && second->has_value());
  EXPECT_EQ((*first)->bytes.front(), core::kWireV1LeadByte);
  EXPECT_EQ((*second)->bytes, *core::message_to_json(message_to("bob", 2)));
  // The frame carries the message itself beside its encoded bytes.
  ASSERT_TRUE((*first)->message.has_value());
  EXPECT_EQ(*(*first)->message, binary);
}

TEST(ReticulumLink, UnconfirmedFramesExpireAfterMoreThan120Seconds) {
  ReticulumFixture f;
  ASSERT_TRUE(f.link.send(message_to("bob", 1)));
  const std::string key = f.pull();
  // Exactly 120 s is still in time; one millisecond more makes the frame a failure. The pull then
  // returns nothing, so an expired frame is not offered again.
  f.clock->advance_secs(120);
  EXPECT_EQ(f.link.get_next_message(), std::nullopt);
  EXPECT_EQ(f.link.metrics().failure_count, 0U);
  f.clock->advance_millis(1);
  EXPECT_EQ(f.link.get_next_message(), std::nullopt);
  EXPECT_EQ(f.link.metrics().failure_count, 1U);
  f.link.confirm_sent(key);  // already settled by expiry
  EXPECT_EQ(f.link.metrics().success_count, 0U);
}

TEST(ReticulumLink, SilentConfirmations) {
  // Built before the fixture so that the status change in its constructor is captured too.
  platform::log::ScopedCapture capture;
  ReticulumFixture f;
  ASSERT_TRUE(f.link.send(message_to("bob", 1)));
  ASSERT_TRUE(f.link.send(message_to("bob", 2)));
  const std::string first = f.pull();
  const std::string second = f.pull();
  f.link.confirm_sent(first);
  // A key that was never handed out changes neither counter.
  f.link.confirm_sent("unknown");
  f.link.report_send_failure(second);
  EXPECT_EQ(f.link.metrics().success_count, 1U);
  EXPECT_EQ(f.link.metrics().failure_count, 1U);
  EXPECT_TRUE(capture.sink().records().empty());
}

TEST(ReticulumLink, StopEmptiesEverything) {
  ReticulumFixture f;
  ASSERT_TRUE(f.link.send(message_to("bob", 1)));
  ASSERT_TRUE(f.link.send(message_to("bob", 2)));
  ASSERT_TRUE(f.link.send(message_to("bob", 3)));
  f.pull();
  ASSERT_TRUE(f.link.on_data_received_from(*core::message_to_json(message_to("me", 4)), "gw"));
  ASSERT_TRUE(f.link.stop());
  EXPECT_EQ(f.link.status(), TransportStatus::Disconnected);
  // Only the pulled frame counts as failed; the two queued messages are dropped without counting.
  EXPECT_EQ(f.link.metrics().failure_count, 1U);
  EXPECT_EQ(f.link.receive(), std::nullopt);
  // Back to Available, so that an empty pull shows a cleared queue and not merely a link that is
  // down.
  f.link.set_status(TransportStatus::Available);
  EXPECT_EQ(f.link.get_next_message(), std::nullopt);
}

TEST(ReticulumLink, StatusChanges) {
  platform::log::ScopedCapture capture;
  ReticulumFixture f;
  ASSERT_TRUE(f.link.send(message_to("bob", 1)));
  f.pull();
  // The frame pulled above is still open, and losing the link settles it as failed.
  f.link.set_status(TransportStatus::Error);
  EXPECT_EQ(f.link.metrics().failure_count, 1U);
  EXPECT_TRUE(capture.sink().records().empty());  // no queued message, nothing to say

  f.link.set_status(TransportStatus::Available);
  ASSERT_TRUE(f.link.send(message_to("bob", 2)));
  // This time the message was not pulled, so it is kept and announced, and the return to Available
  // finds it again.
  f.link.set_status(TransportStatus::Disconnected);
  const auto warned = records_with(capture.sink(), "Reticulum transport disconnected with 1 messages in queue (will retry)");
  ASSERT_EQ(warned.size(), 1U);
  EXPECT_EQ(field_of(warned[0], "new_status"), "Disconnected");
  f.link.set_status(TransportStatus::Available);
  EXPECT_EQ(records_with(capture.sink(), "Reticulum transport available, 1 messages pending in queue").size(), 1U);
  EXPECT_EQ(f.link.on_fragment_received(as_bytes("x")).error().display(),
            "reticulum transport does not reassemble fragments; use on_data_received instead");
}

}  // namespace
}  // namespace velkor::transport::reticulum
