/*
 * Changes the settings of a live engine and checks where each change lands. An accepted update
 * must show both in the stored configuration and in the component that works from it, while a
 * refused one leaves both as they were. Acknowledgement waits and scheduled retries already held
 * have to come through an update with their own timing. The fixture's clock moves only when a test
 * advances it, so the time limits are checked to the millisecond.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/message.h"
#include "fixtures.h"
#include "reliability/ack_manager.h"
#include "reliability/deduplicator.h"
#include "reliability/retry_queue.h"

namespace velkor::engine {
namespace {

using platform::codec::Uuid;
using testing::EngineFixture;
using testing::valid_config;

class ConfigUpdatesTest : public ::testing::Test {
 protected:
  core::Message message(const char* recipient) {
    return core::Message::build(core::Message::builder("alice", recipient, "chat").content("hi"));
  }
  Velkor& engine() { return *fixture_.engine; }

  EngineFixture fixture_;
};

TEST_F(ConfigUpdatesTest, RefusedAckUpdateKeepsTheWaits) {
  ASSERT_TRUE(engine().ack_manager().track(Uuid::v4(), std::nullopt).has_value());
  auto refused = engine().update_ack_config(0, 10);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Invalid configuration: ack.default_timeout_ms must be greater than 0");
  EXPECT_EQ(engine().ack_manager().size(), 1U);
  EXPECT_EQ(engine().update_ack_config(10, 0).error().display(),
            "Invalid configuration: ack.max_pending_acks must be greater than 0");
  // Neither refusal may leave a partial write behind. The fixture starts from the default section,
  // so a default-built AckConfig serves as the expected value.
  EXPECT_EQ(engine().config().ack, (AckConfig{}));

  ASSERT_TRUE(engine().update_ack_config(5000, 20).has_value());
  EXPECT_EQ(engine().config().ack, (AckConfig{.default_timeout_ms = 5000, .max_pending_acks = 20}));
  EXPECT_EQ(engine().ack_manager().default_timeout_ms(), 5000U);
  EXPECT_EQ(engine().ack_manager().max_pending_acks(), 20U);
}

TEST_F(ConfigUpdatesTest, AckUpdateKeepsAwaitedAcknowledgements) {
  const Uuid first = Uuid::v4();
  const Uuid second = Uuid::v4();
  ASSERT_TRUE(engine().ack_manager().track(first, std::nullopt).has_value());
  ASSERT_TRUE(engine().ack_manager().track(second, 2'000).has_value());

  // A limit below what is awaited loses nothing; it bounds the next insert.
  ASSERT_TRUE(engine().update_ack_config(5000, 1).has_value());
  EXPECT_EQ(engine().ack_manager().size(), 2U);
  EXPECT_TRUE(engine().ack_manager().is_pending(first));
  EXPECT_TRUE(engine().ack_manager().is_pending(second));

  // Each wait keeps the time-out it was registered with.
  fixture_.clock->advance_millis(2'000);
  auto timed_out = engine().ack_manager().collect_timed_out();
  ASSERT_EQ(timed_out.size(), 1U);
  EXPECT_EQ(timed_out[0].message_id, second);
  // The clock now stands 10,000 ms past both registrations, which makes the wait tracked without a
  // time-out of its own due as well. The list holds one entry because the second wait, already
  // collected at 2,000 ms, isn't returned twice.
  fixture_.clock->advance_millis(8'000);
  timed_out = engine().ack_manager().collect_timed_out();
  ASSERT_EQ(timed_out.size(), 1U);
  EXPECT_EQ(timed_out[0].message_id, first);
}

TEST_F(ConfigUpdatesTest, RetryUpdateCarriesScheduledRetriesOver) {
  const core::Message soon = message("bob");
  const core::Message later = message("carol");
  ASSERT_TRUE(engine().retry_queue().enqueue(soon, 2, 1'000).has_value());
  ASSERT_TRUE(engine().retry_queue().enqueue(later, 5, 60'000).has_value());

  // An update replaces the whole section, so the test starts from the current settings and changes
  // two fields in a copy.
  RetryConfig retry = engine().config().retry;
  retry.max_retries = 3;
  retry.budget_enabled = true;
  ASSERT_TRUE(engine().update_retry_config(retry).has_value());
  EXPECT_EQ(engine().config().retry, retry);
  EXPECT_EQ(engine().retry_queue().config(), retry);
  ASSERT_EQ(engine().retry_queue().size(), 2U);

  // Due times and attempts survive the rebuild.
  fixture_.clock->advance_millis(999);
  // A retry is due at its delay, not before: with 1,000 ms it is still held at 999 and released at
  // exactly 1,000.
  EXPECT_FALSE(engine().retry_queue().pop_due().has_value());
  fixture_.clock->advance_millis(1);
  auto first = engine().retry_queue().pop_due();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->message.id, soon.id);
  EXPECT_EQ(first->attempt, 2U);
  // 1,000 ms have passed, so 59,000 more bring the clock to the 60,000 ms asked for at the start.
  // Had the update restarted the delay, or reset the attempt number, this second pop would show
  // it.
  fixture_.clock->advance_millis(59'000);
  auto second = engine().retry_queue().pop_due();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->message.id, later.id);
  EXPECT_EQ(second->attempt, 5U);
}

TEST_F(ConfigUpdatesTest, RetryUpdateKeepsTheSendOrderOfWhatWaitsInTurn) {
  core::Message older = message("bob");
  // The older message gets the lower priority on purpose: an update that sorted the waiting
  // entries by priority would hand out the newer one first.
  older.priority = core::MessagePriority::Low;
  core::Message newer = message("bob");
  newer.priority = core::MessagePriority::Critical;
  ASSERT_TRUE(engine().retry_queue().enqueue_in_turn(older, 0).has_value());
  ASSERT_TRUE(engine().retry_queue().enqueue_in_turn(newer, 0).has_value());

  // The same settings are passed back, so nothing but the update itself could disturb the order.
  ASSERT_TRUE(engine().update_retry_config(engine().config().retry).has_value());
  EXPECT_EQ(engine().retry_queue().pop_due()->message.id, older.id);
  EXPECT_EQ(engine().retry_queue().pop_due()->message.id, newer.id);
}

TEST_F(ConfigUpdatesTest, RetryUpdateDropsRetriesPastTheNewLifetime) {
  ASSERT_TRUE(engine().retry_queue().enqueue(message("bob"), 1, 10).has_value());
  // The entry is now exactly 10,000 ms old, equal to the lifetime set below, so this also pins the
  // edge: reaching the lifetime is enough to be dropped.
  fixture_.clock->advance_secs(10);
  RetryConfig retry = engine().config().retry;
  retry.outbox_max_lifetime_ms = 10'000;
  ASSERT_TRUE(engine().update_retry_config(retry).has_value());
  EXPECT_EQ(engine().retry_queue().size(), 0U);
}

TEST_F(ConfigUpdatesTest, RefusedRetryUpdatesChangeNothing) {
  ASSERT_TRUE(engine().retry_queue().enqueue(message("bob"), 1, 10).has_value());
  struct Case {
    void (*change)(RetryConfig&);
    const char* text;
  };
  // Each row breaks one rule. NaN compares false with every number and infinity passes a lower
  // bound, so both need the finiteness part of the multiplier check, while 0.5 tests the bound
  // itself. The first row sits one above the maximum delay, as equal values are allowed.
  const Case cases[] = {
      {[](RetryConfig& r) { r.initial_delay_ms = r.max_delay_ms + 1; },
       "retry.initial_delay_ms must be <= retry.max_delay_ms"},
      {[](RetryConfig& r) { r.backoff_multiplier = 0.5F; }, "retry.backoff_multiplier must be finite and >= 1.0"},
      {[](RetryConfig& r) { r.backoff_multiplier = std::nanf(""); },
       "retry.backoff_multiplier must be finite and >= 1.0"},
      {[](RetryConfig& r) { r.backoff_multiplier = std::numeric_limits<float>::infinity(); },
       "retry.backoff_multiplier must be finite and >= 1.0"},
      {[](RetryConfig& r) { r.initial_delay_ms = 0; }, "retry.initial_delay_ms must be greater than 0"},
      {[](RetryConfig& r) { r.outbox_max_lifetime_ms = 0; }, "retry.outbox_max_lifetime_ms must be in 1..=i64::MAX"},
  };
  const RetryConfig before = engine().config().retry;
  for (const Case& c : cases) {
    // Every case starts from a fresh copy of the good settings; otherwise the fault of an earlier
    // row would still be there and could be the one reported.
    RetryConfig retry = before;
    c.change(retry);
    auto refused = engine().update_retry_config(retry);
    ASSERT_FALSE(refused.has_value()) << c.text;
    EXPECT_EQ(refused.error().display(), std::string("Invalid configuration: ") + c.text);
    EXPECT_EQ(engine().config().retry, before);
    EXPECT_EQ(engine().retry_queue().size(), 1U);
  }
}

// Builds its own fixture because the Bloom mode has to be in the configuration before the engine
// is created.
TEST(ConfigUpdatesDedupTest, DedupUpdateReconfiguresAndMarksTheIdsDirty) {
  EngineConfig config = valid_config();
  config.protocol.reliability.dedup.bloom_enabled = true;
  EngineFixture fixture(config);
  Velkor& engine = *fixture.engine;
  EXPECT_EQ(engine.deduplicator().mode(), reliability::DedupMode::Bloom);

  DedupConfig exact = config.protocol.reliability.dedup;
  exact.bloom_enabled = false;
  exact.max_tracked_messages = 10;
  ASSERT_TRUE(engine.update_dedup_config(exact).has_value());
  EXPECT_EQ(engine.deduplicator().mode(), reliability::DedupMode::Exact);
  EXPECT_EQ(engine.config().reliability.dedup, exact);
  // Each accepted update adds one to the count, even when the settings are the same as before: 1
  // after the first, 2 after the repeat. The refused one further down leaves it at 2.
  EXPECT_EQ(engine.dedup_dirty_count(), 1U);
  ASSERT_TRUE(engine.update_dedup_config(exact).has_value());
  EXPECT_EQ(engine.dedup_dirty_count(), 2U);

  DedupConfig refused = exact;
  refused.retention_time_secs = 0;
  EXPECT_EQ(engine.update_dedup_config(refused).error().display(),
            "Invalid configuration: reliability.dedup.retention_time_secs must be greater than 0");
  EXPECT_EQ(engine.dedup_dirty_count(), 2U);
  EXPECT_EQ(engine.config().reliability.dedup, exact);
}

TEST_F(ConfigUpdatesTest, RelayUpdateStoresTheThreeSettings) {
  const RelaySettings relay{.relaying_enabled = false, .priority = RelayPriority::High, .min_battery_percent = 50};
  ASSERT_TRUE(engine().update_relay_config(relay).has_value());
  EXPECT_EQ(engine().config().relay, relay);
}

TEST_F(ConfigUpdatesTest, MaintenanceDropsExpiredRetriesAndOldTimedOutWaits) {
  ASSERT_TRUE(engine().start().has_value());
  RetryConfig retry = engine().config().retry;
  retry.outbox_max_lifetime_ms = 30'000;
  ASSERT_TRUE(engine().update_retry_config(retry).has_value());
  // The delay of 100,000 ms lies far beyond the 30,000 ms lifetime, so this entry can leave the
  // queue only by expiring, never by falling due.
  ASSERT_TRUE(engine().retry_queue().enqueue(message("bob"), 1, 100'000).has_value());
  ASSERT_TRUE(engine().ack_manager().track(Uuid::v4(), 1'000).has_value());

  // Reported before any tick sees it, so the tick's time-out step leaves it.
  fixture_.clock->advance_millis(1'000);
  EXPECT_EQ(engine().ack_manager().collect_timed_out().size(), 1U);
  // 1,000 + 28,999 puts the clock at 29,999 ms, one short of the lifetime, and the tick must keep
  // the retry. The next millisecond completes 30,000 and the tick drops it.
  fixture_.clock->advance_millis(28'999);
  ASSERT_TRUE(engine().process().has_value());
  EXPECT_EQ(engine().retry_queue().size(), 1U);

  fixture_.clock->advance_millis(1);
  ASSERT_TRUE(engine().process().has_value());
  EXPECT_EQ(engine().retry_queue().size(), 0U);
  EXPECT_EQ(engine().ack_manager().size(), 1U);

  // A wait reported as timed out goes once its last send is 300 s back.
  fixture_.clock->advance_millis(300'000 - 30'000 - 1);
  ASSERT_TRUE(engine().process().has_value());
  EXPECT_EQ(engine().ack_manager().size(), 1U);
  // The previous tick ran 299,999 ms after the wait was registered and kept it; this millisecond
  // makes it 300,000, and the limit itself already counts as old.
  fixture_.clock->advance_millis(1);
  ASSERT_TRUE(engine().process().has_value());
  EXPECT_EQ(engine().ack_manager().size(), 0U);
}

}  // namespace
}  // namespace velkor::engine
