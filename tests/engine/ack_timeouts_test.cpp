/*
 * Follows a message whose acknowledgement does not arrive, from the expired wait to a retry, a
 * final failure or renewed parking. The fixture sends one message to bob, and the tests set its
 * attempt count, move the fake clock and tick the engine, then compare events, outbox, retry queue
 * and waits. With three retries allowed, attempts 0 to 2 lead to another try and attempt 3
 * exhausts the budget. The outbox entry decides what can be done, since a wait without one has
 * nothing to resend.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/outbox.h"
#include "outbound_fixture.h"
#include "reliability/ack_manager.h"
#include "reliability/retry_queue.h"

namespace velkor::engine {
namespace {

using testing::count_logs;
using testing::OutboundFixture;
using protocol::TransportType;
using E = ProtocolEvent;

EngineConfig three_retries_config() {
  EngineConfig config = testing::valid_config();
  config.protocol.retry.max_retries = 3;
  return config;
}

// A started engine on one Internet link with retry.max_retries 3 and a
// direct message to bob awaiting its acknowledgement.
struct TimeoutFixture : OutboundFixture {
  TimeoutFixture() : OutboundFixture(three_retries_config()) {
    link = add_link(TransportType::Internet);
    start();
    // The events of starting and sending are cleared afterwards, so that the tests count only what
    // the time-out causes.
    dm = *engine->send_internal_message("bob", "__PRESENCE__{}", std::nullopt);
    events->clear();
  }

  // Lets the wait of `id` time out with `attempts` counted, then ticks.
  void time_out(const platform::codec::Uuid& id, std::uint32_t attempts) {
    engine->ack_manager().set_attempt(id, attempts);
    clock->advance_millis(engine->ack_manager().default_timeout_ms());
    ASSERT_TRUE(engine->process().has_value());
  }

  const E::MessageFailed* failed() const { return first<E::MessageFailed>(); }

  std::shared_ptr<testing::FakeLink> link;
  platform::codec::Uuid dm;
};

TEST(AckTimeouts, BelowTheLimitTheMessageIsQueuedAgainWithTheSameAttempt) {
  TimeoutFixture f;
  f.time_out(f.dm, 2);
  ASSERT_EQ(f.count("protocol.message.retrying"), 1U);
  const auto* retrying = f.first<E::MessageRetrying>();
  EXPECT_EQ(retrying->message_id, f.dm.to_string());
  EXPECT_EQ(retrying->recipient, "bob");
  EXPECT_EQ(retrying->retry_count, 2U);
  // The retry time is counted from the tick that noticed the time-out. For attempt 2 the back-off
  // is 4,000 ms.
  EXPECT_EQ(retrying->next_retry_at, f.clock->now_unix_millis() + 4'000);
  ASSERT_TRUE(f.engine->retry_queue().contains(f.dm.to_string()));
  EXPECT_EQ(f.count("protocol.message.failed"), 0U);

  // Reported once: the next tick finds nothing until a resend re-arms it.
  f.events->clear();
  f.clock->advance_millis(1);
  ASSERT_TRUE(f.engine->process().has_value());
  EXPECT_EQ(f.count("protocol.message.retrying"), 0U);
  EXPECT_EQ(f.engine->retry_queue().size(), 1U);
}

// A message that already waits in the retry queue keeps that one entry, and no second retrying
// event is sent although its acknowledgement wait ran out.
TEST(AckTimeouts, AlreadyQueuedMessageIsNotQueuedTwice) {
  TimeoutFixture f;
  const core::Message message = f.engine->outbox().find(f.dm)->message;
  ASSERT_TRUE(f.engine->retry_queue().enqueue(message, 1, 600'000).has_value());
  f.time_out(f.dm, 1);
  EXPECT_EQ(f.count("protocol.message.retrying"), 0U);
  EXPECT_EQ(f.engine->retry_queue().size(), 1U);
}

TEST(AckTimeouts, AtTheLimitTheMessageFailsAndIsRetired) {
  TimeoutFixture f;
  platform::log::ScopedCapture capture;
  // Three attempts equal max_retries, so this expiry is final: the message leaves the outbox, the
  // waits and the retry queue together. It is no connection request, so the undeliverable event
  // stays away.
  f.time_out(f.dm, 3);
  ASSERT_EQ(f.count("protocol.message.failed"), 1U);
  EXPECT_EQ(f.failed()->message_id, f.dm.to_string());
  EXPECT_EQ(f.failed()->reason, "Max retries exceeded");
  EXPECT_EQ(f.failed()->retry_count, 3U);
  EXPECT_EQ(f.count("protocol.connection.request_undeliverable"), 0U);
  EXPECT_EQ(f.engine->outbox().find(f.dm), nullptr);
  EXPECT_FALSE(f.engine->ack_manager().is_pending(f.dm));
  EXPECT_EQ(f.engine->retry_queue().size(), 0U);
}

TEST(AckTimeouts, WaitWithoutOutboxEntryFailsAtOnce) {
  TimeoutFixture f;
  const platform::codec::Uuid stray = platform::codec::Uuid::v4();
  // Tracks an id that was never put in the outbox. There is no message to send again, so it fails
  // even at attempt 0, with the budget untouched.
  ASSERT_TRUE(f.engine->ack_manager().track(stray, std::nullopt).has_value());
  f.engine->ack_manager().set_attempt(f.dm, 0);
  f.time_out(stray, 0);
  // The message to bob timed out too (attempt 0): it is queued again.
  EXPECT_EQ(f.count("protocol.message.retrying"), 1U);
  ASSERT_EQ(f.count("protocol.message.failed"), 1U);
  EXPECT_EQ(f.failed()->message_id, stray.to_string());
  EXPECT_EQ(f.failed()->reason, "Message missing from outbox (cannot retry)");
  EXPECT_EQ(f.failed()->retry_count, 0U);
  EXPECT_FALSE(f.engine->ack_manager().is_pending(stray));
}

TEST(AckTimeouts, ExhaustedProbesOfAParkedRecipientParkAgain) {
  TimeoutFixture f;
  platform::log::ScopedCapture capture;
  // The host's report parks the message under bob, which the count of 1 confirms.
  ASSERT_TRUE(f.engine->handle_host_send_failure(f.dm.to_string(), "recipient_unreachable", std::nullopt));
  ASSERT_EQ(f.engine->parked_peers().at("bob"), 1U);
  // The wait is armed by hand and any queued retry removed, so that the time-out alone decides
  // what happens next.
  ASSERT_TRUE(f.engine->ack_manager().track(f.dm, std::nullopt).has_value());
  f.engine->retry_queue().remove(f.dm.to_string());
  f.events->clear();

  f.time_out(f.dm, 3);
  // Parking again raises bob's count from 1 to 2 and keeps the outbox entry, so the message can
  // still be delivered once he is reachable.
  EXPECT_EQ(f.engine->parked_peers().at("bob"), 2U);
  EXPECT_NE(f.engine->outbox().find(f.dm), nullptr);
  EXPECT_EQ(f.count("protocol.message.failed"), 0U);
  EXPECT_EQ(count_logs(capture.sink(), "ACK budget exhausted by reachability probes; re-parking instead of settling"),
            1U);

  // The same recipient's chunk is not re-parked: it fails.
  core::Message chunk = *f.engine->build_control_message("bob", "chunk", std::nullopt, std::nullopt, std::nullopt);
  // The content type must be set before the upsert, because chunks are looked up separately,
  // through find_chunk.
  chunk.content_type = core::ContentType::FileChunk;
  f.engine->outbox_upsert(chunk, TransportType::Internet, 1);
  ASSERT_TRUE(f.engine->ack_manager().track(chunk.id, std::nullopt).has_value());
  f.time_out(chunk.id, 3);
  ASSERT_EQ(f.count("protocol.message.failed"), 1U);
  EXPECT_EQ(f.failed()->message_id, chunk.id.to_string());
  EXPECT_EQ(f.engine->outbox().find_chunk(chunk.id), nullptr);
}

// The failure is reported at both ages, but the extra undeliverable event comes only while the
// request is still alive. The ages of 1,799 and 1,801 seconds lie on either side of that limit.
TEST(AckTimeouts, ExhaustedConnectionRequestIsReportedWithinItsLifetime) {
  struct Case {
    std::uint64_t age_secs;
    std::size_t undeliverable;
  };
  for (const Case c : {Case{1799, 1}, Case{1801, 0}}) {
    SCOPED_TRACE(c.age_secs);
    TimeoutFixture f;
    const platform::codec::Uuid request =
        *f.engine->send_connection_request("carol", "Alice", std::nullopt, std::nullopt);
    // Without this the message to bob would time out as well and disturb the event counts.
    f.engine->ack_manager().acknowledge(f.dm);
    f.events->clear();
    f.engine->ack_manager().set_attempt(request, 3);
    f.clock->advance_secs(c.age_secs);
    ASSERT_TRUE(f.engine->process().has_value());

    ASSERT_EQ(f.count("protocol.message.failed"), 1U);
    EXPECT_EQ(f.failed()->reason, "Max retries exceeded");
    ASSERT_EQ(f.count("protocol.connection.request_undeliverable"), c.undeliverable);
    if (c.undeliverable == 0) continue;
    const auto named = [&](std::string_view name) {
      return std::find_if(f.events->begin(), f.events->end(), [&](const ProtocolEvent& e) { return e.name() == name; });
    };
    // Both events are known to exist here, so the iterators can be compared: the general failure
    // must come before the request's own event.
    EXPECT_LT(named("protocol.message.failed"), named("protocol.connection.request_undeliverable"));
    const auto* undeliverable = f.first<E::ConnectionRequestUndeliverable>();
    EXPECT_EQ(undeliverable->recipient, "carol");
    EXPECT_EQ(undeliverable->message_id, request.to_string());
    EXPECT_EQ(undeliverable->reason, "max_retries_exceeded");
  }
}

TEST(AckTimeouts, PoisonedSharedStateEndsTheStepWithAnErrorLine) {
  TimeoutFixture f;
  f.engine->ack_manager().set_attempt(f.dm, 3);
  f.clock->advance_millis(f.engine->ack_manager().default_timeout_ms());
  // An exception that leaves the scope while the lock is held marks the shared state as poisoned,
  // and later locks report an error.
  EXPECT_THROW(
      {
        auto state = f.engine->lock_shared_state();
        throw std::runtime_error("a listener failed");
      },
      std::runtime_error);
  platform::log::ScopedCapture capture;
  // The step is called directly rather than through a full tick, so the result and the last log
  // line are its own.
  const auto result = f.engine->process_ack_timeouts();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "Shared state mutex poisoned");
  const auto records = capture.sink().records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().message, "Failed to lock shared state for message failed event: Shared state mutex poisoned");
  EXPECT_NE(f.engine->outbox().find(f.dm), nullptr) << "not retired without its event";
}

// Each resend below the limit times out after the acknowledgement time-out
// and backs off before the next; the last one's answer gets that time-out
// and the back-off a further resend would have had, so an acknowledgement
// slower than the time-out still arrives before any verdict.
TEST(AckTimeouts, TheLastResendWaitsItsBackOffLongerForItsAnswer) {
  TimeoutFixture f;
  const std::uint64_t timeout_ms = f.engine->ack_manager().default_timeout_ms();
  const protocol::RetryConfig& retry = f.engine->retry_queue().config();
  const auto tick_after = [&](std::uint64_t millis) {
    f.clock->advance_millis(millis);
    EXPECT_TRUE(f.engine->process().has_value());
  };
  for (std::uint32_t resends = 0; resends < 3; ++resends) {
    SCOPED_TRACE(resends);
    // Stops one millisecond short of the time-out to show that nothing is reported early. The next
    // millisecond triggers the retrying event.
    tick_after(timeout_ms - 1);
    EXPECT_EQ(f.count("protocol.message.retrying"), resends);
    tick_after(1);
    ASSERT_EQ(f.count("protocol.message.retrying"), resends + 1);
    const std::size_t sent = f.link->sent.size();
    // The back-off passed here belongs to the attempt that has just expired, and its end puts
    // exactly one more frame on the link.
    tick_after(reliability::retry_delay_ms(retry, resends));
    ASSERT_EQ(f.link->sent.size(), sent + 1);
  }
  // After the third resend the wait is longer, the time-out plus the back-off for attempt 3.
  // Failing after the plain time-out would break this check.
  tick_after(timeout_ms + reliability::retry_delay_ms(retry, 3) - 1);
  EXPECT_EQ(f.count("protocol.message.failed"), 0U);
  tick_after(1);
  ASSERT_EQ(f.count("protocol.message.failed"), 1U);
  EXPECT_EQ(f.failed()->reason, "Max retries exceeded");
  EXPECT_EQ(f.failed()->retry_count, 3U);
}

}  // namespace
}  // namespace velkor::engine
