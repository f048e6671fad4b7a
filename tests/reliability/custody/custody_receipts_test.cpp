/*
 * Tests the table of custodians that hold a message and the time each hold ends. Three tests call
 * CustodyReceipts directly with explicit clock values: record sets a deadline, is_custodian and
 * custodians read it, and prune, forget and clear remove it. The last test goes through
 * handle_custody_receipt, which parses a payload, asks a callback whether the id is in the outbox,
 * and then records the hold or counts a refusal in the CustodyStore.
 */
#include "reliability/custody/custody_receipts.h"

#include <gtest/gtest.h>

#include <limits>

#include "reliability/custody/custody_store.h"
#include "reliability/custody/fixtures.h"

namespace velkor::reliability::custody {
namespace {

using testing::field;
using testing::find_log;
using testing::id_n;

constexpr std::uint64_t kLifetime = 1'000'000;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::int64_t deadline(const CustodyReceipts& receipts, const Uuid& id, const std::string& custodian) {
  return receipts.custodians(id)->at(custodian);
}

TEST(CustodyReceipts, DeadlineIsAnchoredAtTheEarlierClockAndCapped) {
  struct Case {
    const char* name;
    std::uint64_t hold_ms;
    std::int64_t timestamp;
    std::int64_t now;
    std::int64_t held_until;
    std::uint64_t applied_hold;
  };
  // The deadline is the earlier of timestamp and now, plus the hold after the lifetime cap. For
  // 50000 and 10000 with a hold of 500 that gives 10500. In the last row the sum would pass the
  // largest signed 64-bit value, so the deadline stops there while record still returns the full
  // 500.
  const Case cases[] = {
      {"receipt from the past", 500, 9'000, 10'000, 9'500, 500},
      {"receipt from the future is anchored at now", 500, 50'000, 10'000, 10'500, 500},
      {"hold capped by the outbox lifetime", kLifetime + 1, 0, 0, static_cast<std::int64_t>(kLifetime), kLifetime},
      {"saturates at 2^63 - 1", 500, kMax - 10, kMax, kMax, 500},
  };
  for (const Case& c : cases) {
    CustodyReceipts receipts;
    EXPECT_EQ(receipts.record(id_n(1), "carol", c.hold_ms, c.timestamp, c.now, kLifetime), c.applied_hold) << c.name;
    EXPECT_EQ(deadline(receipts, id_n(1), "carol"), c.held_until) << c.name;
  }
  CustodyReceipts unbounded;  // a lifetime above 2^63 - 1 still yields a valid deadline
  // Neither the hold nor the lifetime fits a signed 64-bit value, so capping one by the other is
  // not enough to prevent overflow.
  unbounded.record(id_n(1), "carol", std::numeric_limits<std::uint64_t>::max(), 0, 0,
                   std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(deadline(unbounded, id_n(1), "carol"), kMax);
}

TEST(CustodyReceipts, SameCustodianReplacesAndTheSixtyFifthReplacesTheEarliest) {
  CustodyReceipts receipts;
  receipts.record(id_n(1), "carol", 500, 0, 0, kLifetime);
  receipts.record(id_n(1), "carol", 100, 0, 0, kLifetime);  // a shorter hold replaces too
  EXPECT_EQ(deadline(receipts, id_n(1), "carol"), 100);

  for (int i = 0; i < 63; ++i) receipts.record(id_n(1), "n" + std::to_string(i), 1000 + i, 0, 0, kLifetime);
  ASSERT_EQ(receipts.custodians(id_n(1))->size(), 64u);
  // The 63 holds above end between 1000 and 1062, so carol's 100 is the earliest of the full 64.
  // The newcomer's 10 is earlier still, yet carol goes: the one to drop is chosen among the
  // custodians already present.
  receipts.record(id_n(1), "newcomer", 10, 0, 0, kLifetime);
  EXPECT_EQ(receipts.custodians(id_n(1))->size(), 64u);
  EXPECT_FALSE(receipts.custodians(id_n(1))->contains("carol"));
  EXPECT_EQ(deadline(receipts, id_n(1), "newcomer"), 10);
}

TEST(CustodyReceipts, DeadlinesEndAtOnceAndPruneRemovesThem) {
  CustodyReceipts receipts;
  receipts.record(id_n(1), "carol", 100, 0, 0, kLifetime);
  receipts.record(id_n(1), "dave", 200, 0, 0, kLifetime);
  receipts.record(id_n(2), "carol", 100, 0, 0, kLifetime);
  // The deadline itself is outside the hold: one that ends at 100 counts at 99 but not at 100,
  // even before any prune.
  EXPECT_TRUE(receipts.is_custodian(id_n(1), "carol", 99));
  EXPECT_FALSE(receipts.is_custodian(id_n(1), "carol", 100));
  EXPECT_FALSE(receipts.is_custodian(id_n(1), "erin", 0));
  EXPECT_FALSE(receipts.is_custodian(id_n(3), "carol", 0));

  receipts.prune(99);
  EXPECT_EQ(receipts.size(), 2u);
  // Here size counts ids, not custodians. Both of carol's holds end at 100, which leaves id 2 with
  // nobody, so the id itself goes; id 1 stays because dave holds it until 200.
  receipts.prune(100);
  EXPECT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts.custodians(id_n(2)), nullptr);
  EXPECT_EQ(receipts.custodians(id_n(1))->size(), 1u);
  EXPECT_TRUE(receipts.is_custodian(id_n(1), "dave", 100));

  receipts.forget(id_n(1));
  EXPECT_TRUE(receipts.empty());
  receipts.record(id_n(4), "carol", 100, 0, 0, kLifetime);
  receipts.clear();
  EXPECT_TRUE(receipts.empty());
}

TEST(CustodyReceipts, HandlingLogsAndCountsEachOutcome) {
  const Uuid in_outbox = id_n(1);
  const std::string good = R"({"v":1,"id":")" + in_outbox.to_string() + R"(","hold_ms":5000})";
  struct Case {
    std::string payload;
    const char* log;  // nullptr: no log line
    std::string error;
    bool recorded;
  };
  const Case cases[] = {
      {good, "Recorded a custody receipt", "", true},
      {R"({"v":2,"id":"x","hold_ms":1})", "Refused a malformed custody receipt", "UnknownVersion", false},
      {R"([1,"x",1])", "Refused a malformed custody receipt", "Malformed", false},
      {R"({"v":1,"id":"","hold_ms":1})", "Refused a malformed custody receipt", "EmptyId", false},
      {R"({"v":1,"id":"x","hold_ms":1})", nullptr, "", false},
      {R"({"v":1,"id":")" + id_n(2).to_string() + R"(","hold_ms":1})", "Custody receipt names nothing in the outbox",
       "", false},
  };
  for (const Case& c : cases) {
    platform::log::ScopedCapture capture;
    CustodyStore store(testing::enabled_config());
    CustodyReceipts receipts;
    // The earlier clock value is 10000 and the requested 5000 is cut to the lifetime of 3000, so
    // the hold ends at 13000. The checks at 12999 and 13000 sit on either side of that.
    handle_custody_receipt(store, receipts, "carol", c.payload, 20'000, 10'000, 3000,
                           [&](const Uuid& id) { return id == in_outbox; });
    EXPECT_EQ(store.stats().receipts_recorded, c.recorded ? 1u : 0u) << c.payload;
    EXPECT_EQ(store.stats().receipts_refused, c.recorded ? 0u : 1u) << c.payload;
    EXPECT_EQ(receipts.is_custodian(in_outbox, "carol", 12'999), c.recorded) << c.payload;
    const auto records = capture.sink().records();
    // The row with id x is counted as refused but logs nothing, so there is no record to index
    // below.
    if (c.log == nullptr) {
      EXPECT_TRUE(records.empty()) << c.payload;
      continue;
    }
    ASSERT_EQ(records.size(), 1u) << c.payload;
    EXPECT_EQ(records[0].message, c.log);
    EXPECT_EQ(records[0].target, "velkor::protocol::custodian");
    EXPECT_EQ(field(records[0], "custodian"), "carol");
    if (!c.error.empty()) {
      EXPECT_EQ(field(records[0], "error"), c.error);
    }
    if (c.recorded) {
      EXPECT_EQ(field(records[0], "message_id"), in_outbox.to_string());
      EXPECT_EQ(field(records[0], "hold_ms"), "3000");  // the hold after the lifetime cap
      EXPECT_FALSE(receipts.is_custodian(in_outbox, "carol", 13'000));
    }
  }
}

}  // namespace
}  // namespace velkor::reliability::custody
