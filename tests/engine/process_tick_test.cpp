#include <gtest/gtest.h>

#include "fixtures.h"
#include "reliability/custody/custody_receipts.h"
#include "reliability/custody/custody_store.h"
#include "reliability/mesh_relay.h"

namespace velkor::engine {
namespace {

using platform::codec::Uuid;
using reliability::custody::CustodyEntry;
using testing::EngineFixture;

Uuid id(std::uint8_t n) {
  Uuid uuid;
  uuid.bytes[15] = n;
  return uuid;
}

constexpr std::uint64_t kLongLifetimeMs = 86'400'000;

class ProcessTickTest : public ::testing::Test {
 protected:
  std::int64_t now_ms() const { return fixture_.clock->now_unix_millis(); }
  reliability::custody::CustodyReceipts& receipts() { return fixture_.engine->custody_receipts(); }
  reliability::custody::CustodyStore& store() { return fixture_.engine->custody(); }

  // `custodian` holds message `n` until `until_ms`.
  void held_until(std::uint8_t n, std::string_view custodian, std::int64_t until_ms) {
    receipts().record(id(n), custodian, static_cast<std::uint64_t>(until_ms - now_ms()), now_ms(), now_ms(),
                      kLongLifetimeMs);
  }

  // A frame this device took into custody at `accepted_at_ms`.
  void take(std::uint8_t n, std::int64_t accepted_at_ms) {
    CustodyEntry entry;
    entry.message.id = id(n);
    entry.message.sender = "bob";
    entry.message.recipient = "carol";
    entry.depositor = "bob";
    entry.custody_class = "data";
    entry.accepted_at_ms = accepted_at_ms;
    store().insert(std::move(entry));
  }

  EngineFixture fixture_;
};

TEST_F(ProcessTickTest, StoppedOrPausedTickDoesNothing) {
  held_until(1, "bob", now_ms());
  fixture_.clock->advance_secs(120);
  ASSERT_TRUE(fixture_.engine->process().has_value());
  EXPECT_EQ(receipts().size(), 1U);

  ASSERT_TRUE(fixture_.engine->start().has_value());
  ASSERT_TRUE(fixture_.engine->pause().has_value());
  ASSERT_TRUE(fixture_.engine->process().has_value());
  EXPECT_EQ(receipts().size(), 1U);

  // The sweep clock did not move while paused: the first running tick sweeps.
  ASSERT_TRUE(fixture_.engine->resume().has_value());
  ASSERT_TRUE(fixture_.engine->process().has_value());
  EXPECT_TRUE(receipts().empty());
}

TEST_F(ProcessTickTest, CustodiansArePrunedOnlyOnTheSixtySecondGate) {
  ASSERT_TRUE(fixture_.engine->start().has_value());
  const std::int64_t sweep_ms = now_ms() + 60'000;
  held_until(1, "bob", sweep_ms);            // deadline equal to the sweep's now: removed
  held_until(1, "carol", sweep_ms + 1);      // still counts
  held_until(2, "dave", sweep_ms - 1'000);   // every custodian expired: the message goes

  fixture_.clock->advance_millis(59'999);
  ASSERT_TRUE(fixture_.engine->process().has_value());
  EXPECT_EQ(receipts().size(), 2U);

  fixture_.clock->advance_millis(1);
  ASSERT_TRUE(fixture_.engine->process().has_value());
  ASSERT_EQ(receipts().size(), 1U);
  ASSERT_NE(receipts().custodians(id(1)), nullptr);
  EXPECT_EQ(receipts().custodians(id(1))->size(), 1U);
  EXPECT_TRUE(receipts().custodians(id(1))->contains("carol"));

  // The gate restarts at the sweep: two ticks 30 s apart prune nothing.
  fixture_.clock->advance_secs(30);
  ASSERT_TRUE(fixture_.engine->process().has_value());
  fixture_.clock->advance_secs(29);
  ASSERT_TRUE(fixture_.engine->process().has_value());
  EXPECT_EQ(receipts().size(), 1U);
  fixture_.clock->advance_secs(1);
  ASSERT_TRUE(fixture_.engine->process().has_value());
  EXPECT_TRUE(receipts().empty());
}

TEST_F(ProcessTickTest, SweepExpiresHeldFramesPastTheirHold) {
  const std::int64_t hold_ms = static_cast<std::int64_t>(store().config().hold_ms);
  ASSERT_TRUE(fixture_.engine->start().has_value());
  const std::int64_t sweep_ms = now_ms() + 60'000;
  take(1, sweep_ms - hold_ms);      // age equal to the hold: stays
  take(2, sweep_ms - hold_ms - 1);  // one millisecond older: expires
  fixture_.clock->advance_secs(60);
  ASSERT_TRUE(fixture_.engine->process().has_value());
  EXPECT_TRUE(store().holds(id(1)));
  EXPECT_FALSE(store().holds(id(2)));
  EXPECT_EQ(store().stats().expired, 1U);
}

TEST_F(ProcessTickTest, EraseCustodyDropsHeldFramesTheirRedeliveriesAndCounters) {
  take(1, now_ms());
  take(2, now_ms());
  store().count_taken();
  held_until(3, "dave", now_ms() + 60'000);
  auto& queue = fixture_.engine->mesh_relay().forward_queue;
  reliability::QueuedRelayFrame redelivery;  // a queued copy of a held frame
  redelivery.redelivery_neighbor = "erin";
  reliability::QueuedRelayFrame relayed;  // someone else's frame passing through
  relayed.arrival_peer = "frank";
  queue.push_back(redelivery);
  queue.push_back(relayed);

  ASSERT_TRUE(fixture_.engine->erase_custody());
  EXPECT_TRUE(store().empty());
  EXPECT_EQ(store().stats(), reliability::custody::CustodyStats{});
  EXPECT_TRUE(receipts().empty());
  ASSERT_EQ(queue.size(), 1U);
  EXPECT_EQ(queue.front().arrival_peer, std::optional<std::string>("frank"));

  // Custody stays usable under the same settings.
  take(4, now_ms());
  EXPECT_EQ(store().stats().held_entries, 1U);
}

}  // namespace
}  // namespace velkor::engine
