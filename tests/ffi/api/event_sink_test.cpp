/*
 * Checks how an event sink hands protocol events to a host as JSON text, by polling a bounded
 * queue and through one replaceable callback. Tests either call deliver directly or register the
 * sink's listener with a shared state lock and emit through that. Numbered peer ids make each
 * event recognisable, so a lost or reordered event shows in the comparison.
 */
#include "ffi/api/event_sink.h"

#include <gtest/gtest.h>

#include "ffi/api/host_callbacks.h"
#include "fixtures.h"
#include "platform/log/log.h"

namespace velkor::ffi {
namespace {

using protocol::ProtocolEvent;
using testing::FailingEventCallback;
using testing::RecordingEventCallback;

ProtocolEvent neighbor_lost(int n) { return ProtocolEvent::NeighborLost{.peer_id = "peer-" + std::to_string(n)}; }

std::string neighbor_lost_json(int n) {
  return R"({"type":"neighbor_lost","peer_id":"peer-)" + std::to_string(n) + R"("})";
}

TEST(EventSinkTest, QueueKeepsTheNewestThousandOldestFirst) {
  EventSink sink;
  for (int n = 0; n < 1005; ++n) sink.deliver(neighbor_lost(n));
  EXPECT_EQ(sink.queued(), kEventQueueCapacity);
  // 1005 deliveries into 1000 places push out events 0 to 4, so the first poll gives 5 and the
  // last 1004.
  for (int n = 5; n < 1005; ++n) ASSERT_EQ(sink.poll(), neighbor_lost_json(n));
  EXPECT_EQ(sink.poll(), std::nullopt);
}

TEST(EventSinkTest, CallbackSeesEveryEventAndTheQueueStillFills) {
  EventSink sink;
  auto callback = std::make_shared<RecordingEventCallback>();
  sink.set_callback(callback);
  for (int n = 0; n < 1001; ++n) sink.deliver(neighbor_lost(n));
  EXPECT_EQ(callback->events().size(), 1001U);
  EXPECT_EQ(callback->events().front(), neighbor_lost_json(0));
  EXPECT_EQ(sink.queued(), kEventQueueCapacity);
  // Event 0 reached the callback but was pushed out of the queue by the 1001st delivery, so
  // polling starts at 1.
  EXPECT_EQ(sink.poll(), neighbor_lost_json(1));
}

TEST(EventSinkTest, OnlyTheLatestCallbackReceivesLaterEvents) {
  EventSink sink;
  auto first = std::make_shared<RecordingEventCallback>();
  auto second = std::make_shared<RecordingEventCallback>();
  sink.set_callback(first);
  sink.deliver(neighbor_lost(1));
  sink.set_callback(second);
  sink.deliver(neighbor_lost(2));
  EXPECT_EQ(first->events(), std::vector<std::string>{neighbor_lost_json(1)});
  EXPECT_EQ(second->events(), std::vector<std::string>{neighbor_lost_json(2)});
  EXPECT_EQ(sink.queued(), 2U);
}

TEST(EventSinkTest, FailingCallbackUnwindsAndTheEventIsStillQueued) {
  EventSink sink;
  sink.set_callback(std::make_shared<FailingEventCallback>());
  // Called directly, deliver lets the callback's exception through to its caller, yet the event is
  // in the queue afterwards.
  EXPECT_THROW(sink.deliver(neighbor_lost(1)), CallbackFailure);
  EXPECT_EQ(sink.poll(), neighbor_lost_json(1));
}

TEST(EventSinkTest, FailingCallbackInsideCoreDeliveryIsSkipped) {
  protocol::SharedStateLock shared;
  EventSink sink;
  sink.set_callback(std::make_shared<FailingEventCallback>());
  std::vector<std::string> after;
  shared.add_listener(sink.listener());
  // Registered after the sink, so it records a name only if the sink's failure does not end the
  // round of listeners.
  shared.add_listener([&after](ProtocolEvent event) { after.push_back(std::string(event.name())); });

  platform::log::ScopedCapture capture;
  shared.emit_event(neighbor_lost(7));
  EXPECT_EQ(after, std::vector<std::string>{"protocol.neighbor.lost"});
  EXPECT_EQ(sink.queued(), 1U);
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].message, "EventCallback panicked; continuing. Handlers must not panic — see Velkor::on_event.");
  // The failure must not leave the shared state lock poisoned for later callers.
  EXPECT_TRUE(shared.lock().has_value());
}

TEST(EventSinkTest, PollOnEmptyQueueIsNone) {
  EventSink sink;
  EXPECT_EQ(sink.poll(), std::nullopt);
}

}  // namespace
}  // namespace velkor::ffi
