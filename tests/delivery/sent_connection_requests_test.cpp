/*
 * Exercises the register that remembers to whom a connection request was sent, keyed by message
 * id. Records leave it by being taken, by explicit removal, by age or by the size bound. Time is
 * passed in as Instant values, so the tests reach exact expiry edges without waiting.
 */
#include "delivery/sent_connection_requests.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::delivery {
namespace {

using platform::time::Instant;

constexpr std::uint64_t kSecondNanos = 1'000'000'000;

Instant sent_at(std::uint64_t secs) { return Instant{secs * kSecondNanos}; }

TEST(SentConnectionRequests, TakeCountsARecordUpToExactly1800SecondsAndNotANanosecondMore) {
  struct Case {
    std::uint64_t age_nanos;
    bool counts;
  };
  const Case cases[] = {
      {0, true},
      {1800 * kSecondNanos, true},
      {1800 * kSecondNanos + 1, false},  // 1800 s is the whole lifetime, not 1800 whole seconds
      {1800 * kSecondNanos + kSecondNanos - 100'000'000, false},  // 1800.9 s
      {1801 * kSecondNanos, false},
  };
  // Each case starts a fresh register and records at 1 s, so the age is purely the difference
  // between the two instants.
  for (const Case& c : cases) {
    SentConnectionRequests register_;
    register_.record("id-1", "bob", Instant{kSecondNanos});
    const std::optional<std::string> recipient = register_.take("id-1", Instant{kSecondNanos + c.age_nanos});
    EXPECT_EQ(recipient.has_value(), c.counts) << c.age_nanos;
    // The fallback makes this pass for an expired record; for a live one it checks the stored
    // recipient.
    EXPECT_EQ(recipient.value_or("bob"), "bob");
    EXPECT_EQ(register_.size(), 0U) << "the record is removed either way";
  }
  SentConnectionRequests empty;
  EXPECT_EQ(empty.take("unknown", sent_at(1)), std::nullopt);
}

TEST(SentConnectionRequests, ASixtyFifthRequestRemovesTheOldest) {
  SentConnectionRequests register_;
  for (std::uint64_t i = 0; i < kMaxSentConnectionRequests; ++i) {
    // Ids in reverse time order, so the oldest is not the first in key order.
    register_.record("id-" + std::to_string(100 - i), "peer", sent_at(10 + i));
  }
  ASSERT_EQ(register_.size(), 64U);
  // The ids run from id-100 at 10 s to id-37 at 73 s. At 200 s the oldest is 190 s old, far below
  // 1800 s, so the size bound alone must remove id-100.
  register_.record("id-new", "peer", sent_at(200));
  EXPECT_EQ(register_.size(), 64U);
  EXPECT_EQ(register_.find("id-100"), nullptr);
  EXPECT_NE(register_.find("id-99"), nullptr);
  EXPECT_NE(register_.find("id-new"), nullptr);
}

TEST(SentConnectionRequests, RecordingDropsExpiredRecordsFirst) {
  SentConnectionRequests register_;
  register_.record("old", "bob", sent_at(10));
  register_.record("edge", "bob", sent_at(20));
  register_.record("new", "carol", sent_at(1820));  // "old" is 1810 s old, "edge" exactly 1800 s
  EXPECT_EQ(register_.find("old"), nullptr);
  ASSERT_NE(register_.find("edge"), nullptr);
  EXPECT_EQ(register_.find("new")->recipient, "carol");
  EXPECT_EQ(register_.find("new")->sent_at, sent_at(1820));
}

TEST(SentConnectionRequests, RemovingARecipientsRecordsLeavesTheOthers) {
  SentConnectionRequests register_;
  register_.record("a", "bob", sent_at(1));
  register_.record("b", "carol", sent_at(2));
  register_.record("c", "bob", sent_at(3));
  // The result is the number of records removed, so a second call for the same recipient gives 0.
  EXPECT_EQ(register_.remove_recipient("bob"), 2U);
  EXPECT_EQ(register_.remove_recipient("bob"), 0U);
  EXPECT_EQ(register_.size(), 1U);
  EXPECT_NE(register_.find("b"), nullptr);
  EXPECT_TRUE(register_.remove("b"));
  EXPECT_FALSE(register_.remove("b"));
}

}  // namespace
}  // namespace velkor::delivery
