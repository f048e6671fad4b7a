/*
 * Drives the engine's retry pass against a fake link and a test clock. Messages sent while the
 * link refuses land in the retry queue; once the clock makes them due, a tick hands them to the
 * link. A frame the link takes raises the outbox count and starts an acknowledgement wait, while a
 * refused one goes back to the queue with a longer delay and raises a retrying event. Sending
 * through a flush shares the queue, outbox and acknowledgement register but keeps the attempt
 * number and raises no event.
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

// Changes nothing but the budget switch, so tests with and without the budget run on otherwise
// equal settings.
EngineConfig budget_config(bool budget_enabled) {
  EngineConfig config = testing::valid_config();
  config.protocol.retry.budget_enabled = budget_enabled;
  return config;
}

// A started engine on one Internet link; messages sent while the link
// refuses wait in the retry queue with attempt 0, due after one second.
struct RetryFixture : OutboundFixture {
  // The budget is off by default, so tests about attempts and back-off are not also limited by
  // tokens.
  explicit RetryFixture(bool budget_enabled = false) : OutboundFixture(budget_config(budget_enabled)) {
    link = add_link(TransportType::Internet);
    start();
  }

  // The send still yields an id when the link refuses, which is why the result is dereferenced. On
  // return the link accepts again and the event list is empty, so a test that wants failing
  // resends must set the refusal anew, and its event counts start at zero.
  std::vector<platform::codec::Uuid> defer(std::size_t n) {
    link->refuse_sends = true;
    std::vector<platform::codec::Uuid> ids;
    for (std::size_t i = 0; i < n; ++i) ids.push_back(*engine->send_internal_message("bob", "__PRESENCE__{}", std::nullopt));
    link->refuse_sends = false;
    events->clear();
    return ids;
  }

  // One tick; the number of frames the link took during it.
  std::size_t tick() {
    const std::size_t before = link->sent.size();
    EXPECT_TRUE(engine->process().has_value());
    return link->sent.size() - before;
  }

  // The attempt count of the message's acknowledgement wait, read by
  // letting it time out.
  std::uint32_t ack_attempts(const platform::codec::Uuid& id) {
    // This moves the shared clock by a whole time-out, so queue entries may fall due as a side
    // effect; callers must not rely on the earlier time afterwards.
    clock->advance_millis(engine->ack_manager().default_timeout_ms());
    for (const reliability::PendingAck& wait : engine->ack_manager().collect_timed_out()) {
      if (wait.message_id == id) return wait.attempts;
    }
    // Zero is also a valid attempt count, so a missing wait has to be reported as a failure and
    // not just returned.
    ADD_FAILURE() << "no wait for the message";
    return 0;
  }

  std::shared_ptr<testing::FakeLink> link;
};

TEST(RetryPass, BudgetAllowsABurstThenEightPerSecond) {
  RetryFixture f(true);
  f.defer(30);
  f.clock->advance_secs(1);
  platform::log::ScopedCapture capture;

  // All 30 are due, but one tick takes 20 at most. The 4 tokens left show that 24 were at hand, so
  // here the cap per tick stopped the pass and not the budget.
  EXPECT_EQ(f.tick(), 20U);
  EXPECT_DOUBLE_EQ(f.engine->retry_tokens(), 4.0);
  EXPECT_EQ(f.engine->retry_queue().size(), 10U);

  // Half a second at 8 tokens a second adds 4 to the 4 left over, which pays for exactly 8 of the
  // 10 waiting entries.
  f.clock->advance_millis(500);
  EXPECT_EQ(f.tick(), 8U);
  EXPECT_DOUBLE_EQ(f.engine->retry_tokens(), 0.0);
  EXPECT_EQ(count_logs(capture.sink(), "Processed retry queue entries"), 2U);

  // 0.9 tokens: nothing is popped or logged, the refill still counts.
  f.clock->advance_millis(112);
  // Together 112.5 ms, and 112.5 × 8 / 1000 = 0.9 tokens, just short of the whole token a resend
  // costs.
  f.clock->advance_nanos(500'000);
  EXPECT_EQ(f.tick(), 0U);
  EXPECT_NEAR(f.engine->retry_tokens(), 0.9, 1e-9);
  EXPECT_EQ(count_logs(capture.sink(), "Processed retry queue entries"), 2U);
  // Another 0.8 tokens make 1.7, enough for one resend though two entries wait. Had the empty pass
  // thrown its 0.9 away, 0.8 would pay for none.
  f.clock->advance_millis(100);
  EXPECT_EQ(f.tick(), 1U);
}

TEST(RetryPass, WithoutBudgetTwentyPerTickAndTokensUntouched) {
  RetryFixture f;
  f.defer(25);
  platform::log::ScopedCapture capture;
  EXPECT_EQ(f.tick(), 0U) << "nothing due yet";
  EXPECT_EQ(count_logs(capture.sink(), "Processed retry queue entries"), 0U);

  f.clock->advance_secs(1);
  // The clock stands still between these two ticks, so the split of 25 into 20 and 5 comes from
  // the cap per tick alone.
  EXPECT_EQ(f.tick(), 20U);
  EXPECT_EQ(f.tick(), 5U);
  EXPECT_EQ(f.engine->retry_tokens(), 0.0);
  EXPECT_EQ(f.engine->retry_queue().size(), 0U);
}

// Only transmissions a link took count: the outbox entry counts them, the
// acknowledgement wait the resends among them, whatever back-off attempt
// the queue entry carried.
TEST(RetryPass, SuccessfulResendCountsTheTransmissionAndRecordsTheLink) {
  RetryFixture f;
  const platform::codec::Uuid id = f.defer(1)[0];
  // No link has taken the message yet, so there is nothing an acknowledgement could answer and no
  // wait exists.
  EXPECT_FALSE(f.engine->ack_manager().is_pending(id));
  f.clock->advance_secs(1);
  EXPECT_EQ(f.tick(), 1U);

  const delivery::OutboxEntry* entry = f.engine->outbox().find(id);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->attempt_count, 1U);
  EXPECT_EQ(entry->last_transport, TransportType::Internet);
  EXPECT_EQ(f.count("protocol.message.sent"), 0U);
  EXPECT_EQ(f.count("protocol.message.retrying"), 0U);
  EXPECT_EQ(f.ack_attempts(id), 0U) << "the first transmission a link took is no resend";

  // A wait the manager knew already counts one resend more.
  f.engine->retry_queue().enqueue(f.engine->outbox().find(id)->message, 4, 0);
  EXPECT_EQ(f.tick(), 1U);
  EXPECT_EQ(f.ack_attempts(id), 1U);
  EXPECT_EQ(f.engine->outbox().find(id)->attempt_count, 2U);

  // So does a new wait, after the last one was dropped.
  f.engine->ack_manager().acknowledge(id);
  f.engine->retry_queue().enqueue(f.engine->outbox().find(id)->message, 0, 0);
  EXPECT_EQ(f.tick(), 1U);
  EXPECT_EQ(f.ack_attempts(id), 2U);
  EXPECT_EQ(f.engine->outbox().find(id)->attempt_count, 3U);
}

// Passes no link took back the message off without counting toward the
// retry limit, however many there were: the first transmission a link
// takes after them starts the wait at no resend.
TEST(RetryPass, PassesNoLinkTookOnlyBackOff) {
  for (const std::uint32_t passes : {1U, 9U, 10U, 11U}) {
    SCOPED_TRACE(passes);
    RetryFixture f;
    const platform::codec::Uuid id = f.defer(1)[0];
    const protocol::RetryConfig& retry = f.engine->retry_queue().config();
    f.link->refuse_sends = true;
    for (std::uint32_t pass = 0; pass < passes; ++pass) {
      // Waits exactly the delay the previous pass set, 1 s, then 2 s, then 4 s, so one tick per
      // round finds the entry due.
      f.clock->advance_millis(reliability::retry_delay_ms(retry, pass));
      EXPECT_EQ(f.tick(), 0U);
    }
    ASSERT_EQ(f.count("protocol.message.retrying"), passes);
    EXPECT_EQ(f.engine->outbox().find(id)->attempt_count, 0U);

    f.link->refuse_sends = false;
    // The link accepts again by now, so only the back-off can hold the message. After one pass
    // that is 2 s: nothing goes out at 1,999 ms, and it does 1 ms later.
    f.clock->advance_millis(reliability::retry_delay_ms(retry, passes) - 1);
    EXPECT_EQ(f.tick(), 0U) << "backed off by every pass";
    f.clock->advance_millis(1);
    EXPECT_EQ(f.tick(), 1U);
    EXPECT_EQ(f.engine->outbox().find(id)->attempt_count, 1U);
    EXPECT_EQ(f.ack_attempts(id), 0U);
  }
}

TEST(RetryPass, FailedResendIsQueuedWithTheNextAttemptAndRaisesRetrying) {
  RetryFixture f;
  const platform::codec::Uuid id = f.defer(1)[0];
  // Draining also returns entries that are not due yet; the message is then queued again as
  // attempt 2, due at once, without moving the clock.
  std::vector<reliability::RetryEntry> queued = f.engine->retry_queue().drain_all();
  ASSERT_EQ(queued.size(), 1U);
  ASSERT_TRUE(f.engine->retry_queue().enqueue(queued[0].message, 2, 0).has_value());
  f.link->refuse_sends = true;
  platform::log::ScopedCapture capture;

  EXPECT_EQ(f.tick(), 0U);
  ASSERT_EQ(f.count("protocol.message.retrying"), 1U);
  const auto* retrying = f.first<E::MessageRetrying>();
  EXPECT_EQ(retrying->message_id, id.to_string());
  EXPECT_EQ(retrying->recipient, "bob");
  EXPECT_EQ(retrying->retry_count, 3U);
  EXPECT_EQ(retrying->next_retry_at, f.clock->now_unix_millis() + 8'000) << "1 s × 2^3";
  queued = f.engine->retry_queue().drain_all();
  ASSERT_EQ(queued.size(), 1U);
  EXPECT_EQ(queued[0].attempt, 3U);

  const auto records = capture.sink().records();
  const auto failed = std::find_if(records.begin(), records.end(), [](const platform::log::Record& r) {
    return r.message == "Retry send failed, will retry later";
  });
  ASSERT_NE(failed, records.end());
  const auto retry_count = std::find_if(failed->fields.begin(), failed->fields.end(),
                                        [](const platform::log::Field& field) { return field.name == "retry_count"; });
  ASSERT_NE(retry_count, failed->fields.end());
  // The log names the attempt that just failed, 2, whereas the event and the new queue entry carry
  // the next one, 3.
  EXPECT_EQ(retry_count->value, "2");
}

// With the acknowledgement register full a due resend stays off the link
// and waits again as a failed attempt; so does a flush's send.
TEST(RetryPass, FullAcknowledgementTableKeepsResendsOffTheLink) {
  EngineConfig config = budget_config(false);
  // Room for a single wait: the message to carol, which the link takes, fills it, and the two to
  // bob stay in the retry queue.
  config.protocol.ack.max_pending_acks = 1;
  OutboundFixture f(std::move(config));
  auto link = f.add_link(TransportType::Internet);
  f.start();
  link->refuse_sends = true;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(f.engine->send_internal_message("bob", "__PRESENCE__{}", std::nullopt));
  link->refuse_sends = false;
  ASSERT_TRUE(f.engine->send_internal_message("carol", "__PRESENCE__{}", std::nullopt).has_value());
  const std::size_t before = link->sent.size();
  f.events->clear();

  f.clock->advance_secs(1);
  ASSERT_TRUE(f.engine->process().has_value());
  // The link would accept both resends, so the unchanged frame count shows that the full register
  // is checked before anything is transmitted.
  EXPECT_EQ(link->sent.size(), before);
  EXPECT_EQ(f.engine->ack_manager().size(), 1U);
  std::vector<reliability::RetryEntry> queued = f.engine->retry_queue().drain_all();
  ASSERT_EQ(queued.size(), 2U);
  for (const reliability::RetryEntry& entry : queued) EXPECT_EQ(entry.attempt, 1U);
  ASSERT_EQ(f.count("protocol.message.retrying"), 2U);
  EXPECT_EQ(f.first<E::MessageRetrying>()->retry_count, 1U);

  EXPECT_EQ(f.engine->flush_send(queued[0].message, 1, TransportType::Internet), std::nullopt);
  EXPECT_EQ(link->sent.size(), before);
  // The queue was drained above, so this one entry is the message the flush put back.
  EXPECT_EQ(f.engine->retry_queue().size(), 1U);
  EXPECT_EQ(f.engine->outbox().find(queued[0].message.id)->attempt_count, 0U);
}

TEST(RetryPass, FlushSendKeepsTheAttemptOnFailureAndRaisesNothing) {
  RetryFixture f;
  const platform::codec::Uuid id = f.defer(1)[0];
  // Must be a copy: the drained vector is destroyed at the end of this statement, and a reference
  // into it would dangle.
  const core::Message message = f.engine->retry_queue().drain_all().at(0).message;
  f.link->refuse_sends = true;
  EXPECT_EQ(f.engine->flush_send(message, 2, TransportType::Internet), std::nullopt);
  EXPECT_TRUE(f.events->empty());
  std::vector<reliability::RetryEntry> queued = f.engine->retry_queue().drain_all();
  ASSERT_EQ(queued.size(), 1U);
  // Still 2, where a failed tick would have queued it as 3 and raised a retrying event.
  EXPECT_EQ(queued[0].attempt, 2U);

  f.link->refuse_sends = false;
  EXPECT_EQ(f.engine->flush_send(message, 2, TransportType::Internet), TransportType::Internet);
  EXPECT_EQ(f.engine->outbox().find(id)->attempt_count, 1U) << "the first transmission a link took";
  EXPECT_TRUE(f.engine->ack_manager().is_pending(id));
  EXPECT_TRUE(f.events->empty());
}

}  // namespace
}  // namespace velkor::engine
