/*
 * Drives a custody deposit from request to outcome. deposit_for_custody checks the request in a
 * fixed order, then makes room under the depositor's quota and after that under the store's, by
 * evicting the oldest frames or, with drop_newest set, by refusing the new one. The outcome
 * carries the result, the refusal reason and the evicted ids, and the store's counters and the log
 * must agree with it. Frame content starts with an 11-byte marker, so sizes can be worked out by
 * hand.
 */
#include "reliability/custody/custody_deposit.h"

#include <gtest/gtest.h>

#include "reliability/custody/fixtures.h"

namespace velkor::reliability::custody {
namespace {

using testing::field;
using testing::find_log;
using testing::frame;
using testing::id_n;
using Kind = CustodyRefusal::Kind;
using Outcome = CustodyDepositOutcome::Kind;

constexpr std::string_view kAbandoned = "Frame abandoned at the drop point and not taken into custody";

// The defaults pass the request checks: alice matches the default sender of frame(), and data is a
// known class. A refusal case then changes just what it wants refused.
CustodyDeposit request(core::Message message, std::optional<std::string> arrival = "alice",
                       std::optional<std::string> custody_class = "data") {
  return {std::move(message), std::move(arrival), std::move(custody_class)};
}

// A deposit by a known depositor on a device that may carry traffic.
CustodyDepositOutcome take(CustodyStore& store, core::Message message, std::int64_t now_ms = 0) {
  // Copied first because the braced list below is evaluated left to right, and the message has
  // been moved away by the time the arrival peer is filled in.
  std::string sender = message.sender;
  return deposit_for_custody(store, {std::move(message), sender, "data"}, true, true, now_ms);
}

// The order decides the reason when a request breaks several rules. Two rows break two at once: a
// request without a class while custody is off is NoRequest, not Disabled, and a stranger on a
// device that may not carry is StrangerRefused, not Battery.
TEST(CustodyDeposit, RefusalsInCheckOrder) {
  struct Case {
    const char* name;
    protocol::CustodyConfig config;
    CustodyDeposit deposit;
    bool known;
    bool may_carry;
    Kind kind;
    std::uint64_t CustodyStats::*counter;
  };
  const protocol::CustodyConfig on = testing::enabled_config();
  const protocol::CustodyConfig off;
  protocol::CustodyConfig tight_store = on;
  // The frame with 200 extra bytes weighs 200 + 11 + 5 + 3 + 3 = 222. That passes the depositor's
  // 1000 and fails the store's 100, so the refusal comes from the store check.
  tight_store.max_bytes_per_depositor = 1000;
  tight_store.max_bytes = 100;
  core::Message short_prefix = frame(1);
  short_prefix.content = "__MLS_ENC";  // 10 bytes
  core::Message mallory = frame(1, "mallory");

  const Case cases[] = {
      {"no class even when disabled", off, request(frame(1), "alice", std::nullopt), true, true, Kind::NoRequest,
       &CustodyStats::refused_no_request},
      {"disabled", off, request(frame(1)), true, true, Kind::Disabled, &CustodyStats::refused_disabled},
      {"class is case-sensitive", on, request(frame(1), "alice", "Data"), true, true, Kind::UnknownClass,
       &CustodyStats::refused_unknown_class},
      {"ten-byte prefix", on, request(short_prefix), true, true, Kind::NotSealed, &CustodyStats::refused_not_sealed},
      {"no arrival peer", on, request(frame(1), std::nullopt), true, true, Kind::UnprovenPeer,
       &CustodyStats::refused_unproven_peer},
      {"arrival peer is not the sender", on, request(mallory, "alice"), true, true, Kind::NotDepositor,
       &CustodyStats::refused_not_depositor},
      {"stranger whatever the battery", on, request(frame(1)), false, false, Kind::StrangerRefused,
       &CustodyStats::refused_stranger},
      {"battery", on, request(frame(1)), true, false, Kind::Battery, &CustodyStats::refused_battery},
      {"larger than the depositor tier", on, request(frame(1, "alice", "bob", 2'097'152)), true, true,
       Kind::DepositorFull, &CustodyStats::refused_depositor_full},
      {"larger than the store", tight_store, request(frame(1, "alice", "bob", 200)), true, true, Kind::StoreFull,
       &CustodyStats::refused_store_full},
  };
  for (const Case& c : cases) {
    // A new capture and store per row, so that lines and counts of an earlier row cannot satisfy
    // this one.
    platform::log::ScopedCapture capture;
    CustodyStore store(c.config);
    const CustodyDepositOutcome outcome = deposit_for_custody(store, c.deposit, c.known, c.may_carry, 5);
    EXPECT_EQ(outcome.kind, Outcome::Refused) << c.name;
    EXPECT_EQ(outcome.refusal, CustodyRefusal{c.kind}) << c.name;
    EXPECT_TRUE(outcome.evicted.empty()) << c.name;
    EXPECT_TRUE(store.empty()) << c.name;
    // Comparing the whole struct also proves that no other counter moved.
    CustodyStats expected;
    expected.*c.counter = 1;
    EXPECT_EQ(store.stats(), expected) << c.name;
    auto logged = find_log(capture.sink(), kAbandoned);
    ASSERT_TRUE(logged) << c.name;
    EXPECT_EQ(logged->target, "velkor::protocol::custodian");
    EXPECT_EQ(field(*logged, "message_id"), id_n(1).to_string());
    EXPECT_EQ(field(*logged, "reason"), CustodyRefusal{c.kind}.code()) << c.name;
  }
}

// The table is indexed by the numeric value of the kind, so an enumerator added or moved in the
// middle shifts the codes after it. Value 6, duplicate, has a code although a duplicate deposit
// ends as Absorbed and not as Refused.
TEST(CustodyDeposit, RefusalCodes) {
  const std::string_view codes[] = {"no_request", "disabled", "unknown_class", "not_sealed",
                                    "unproven_peer", "not_depositor", "duplicate", "stranger_refused",
                                    "battery", "depositor_full", "store_full"};
  for (std::uint8_t kind = 0; kind <= 10; ++kind) {
    EXPECT_EQ(CustodyRefusal{static_cast<Kind>(kind)}.code(), codes[kind]);
  }
}

TEST(CustodyDeposit, TakesAFrameAndLogsIt) {
  platform::log::ScopedCapture capture;
  CustodyStore store(testing::enabled_config());
  core::Message message = frame(1, "alice", "bob", 4);
  const CustodyDepositOutcome outcome = take(store, message, 1234);
  EXPECT_EQ(outcome.kind, Outcome::Taken);
  EXPECT_FALSE(outcome.refusal);
  const CustodyEntry* held = store.find(id_n(1));
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->message, message);
  EXPECT_EQ(held->depositor, "alice");
  EXPECT_EQ(held->custody_class, "data");
  EXPECT_EQ(held->accepted_at_ms, 1234);
  // Footprint in bytes: content 11 + 4 = 15, alice 5, then 3 each for bob and app.
  EXPECT_EQ(held->size, 15u + 5 + 3 + 3);
  EXPECT_FALSE(held->handover_neighbor);
  EXPECT_EQ(store.stats().taken, 1u);
  auto logged = find_log(capture.sink(), "Took a frame into custody");
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->level, platform::log::Level::Debug);
  EXPECT_EQ(field(*logged, "message_id"), id_n(1).to_string());
  EXPECT_EQ(field(*logged, "depositor"), "alice");
  EXPECT_EQ(field(*logged, "class"), "data");
  EXPECT_EQ(field(*logged, "evicted"), "0");
}

// The entry keeps its first acceptance time, since taking the later one would make the frame look
// younger with each resend. The repeat is counted apart from taken and is not logged as abandoned,
// because the frame is in custody.
TEST(CustodyDeposit, DuplicateIsAbsorbedAndKeepsTheHeldFrame) {
  platform::log::ScopedCapture capture;
  CustodyStore store(testing::enabled_config());
  take(store, frame(1), 100);
  const CustodyDepositOutcome again = take(store, frame(1), 200);
  EXPECT_EQ(again.kind, Outcome::Absorbed);
  EXPECT_EQ(store.find(id_n(1))->accepted_at_ms, 100);
  EXPECT_EQ(store.stats().duplicates_absorbed, 1u);
  EXPECT_EQ(store.stats().taken, 1u);
  auto logged = find_log(capture.sink(), "Deposit of a frame already held; absorbed");
  ASSERT_TRUE(logged);
  EXPECT_EQ(field(*logged, "message_id"), id_n(1).to_string());
  EXPECT_FALSE(find_log(capture.sink(), kAbandoned));
}

// alice's limit is 64 frames, so frame 65 forces the choice. Eviction for her quota looks at her
// own frames: frame 1 goes although carol's was deposited earlier. With drop_newest the new frame
// is refused and the held ones stay. Either way she ends with 64.
TEST(CustodyDeposit, FullDepositorTierEvictsItsOldestFrameOrRefuses) {
  for (bool drop_newest : {false, true}) {
    platform::log::ScopedCapture capture;
    protocol::CustodyConfig config = testing::enabled_config();
    config.drop_newest = drop_newest;
    CustodyStore store(config);
    take(store, frame(1000, "carol"));  // another depositor's older frame is spared
    for (std::uint64_t n = 1; n <= 64; ++n) take(store, frame(n));
    const CustodyDepositOutcome outcome = take(store, frame(65));
    if (drop_newest) {
      EXPECT_EQ(outcome.kind, Outcome::Refused);
      EXPECT_EQ(outcome.refusal, CustodyRefusal{Kind::DepositorFull});
      EXPECT_TRUE(store.holds(id_n(1)));
      EXPECT_FALSE(store.holds(id_n(65)));
      EXPECT_EQ(store.stats().refused_depositor_full, 1u);
      EXPECT_EQ(store.stats().evicted, 0u);
    } else {
      EXPECT_EQ(outcome.kind, Outcome::Taken);
      EXPECT_EQ(outcome.evicted, std::vector<Uuid>{id_n(1)});
      EXPECT_FALSE(store.holds(id_n(1)));
      EXPECT_TRUE(store.holds(id_n(65)));
      EXPECT_EQ(store.stats().evicted, 1u);
      // The capture holds 66 of these lines and the earlier 65 evicted nothing, so this relies on
      // find_log returning the last match.
      EXPECT_EQ(field(*find_log(capture.sink(), "Took a frame into custody"), "evicted"), "1");
    }
    EXPECT_TRUE(store.holds(id_n(1000)));
    EXPECT_EQ(store.usage("alice").entries, 64u);
  }
}

TEST(CustodyDeposit, ByteQuotaEvictsUntilTheFrameFits) {
  protocol::CustodyConfig config = testing::enabled_config();
  config.max_bytes_per_depositor = 300;
  CustodyStore store(config);
  for (std::uint64_t n = 1; n <= 3; ++n) take(store, frame(n, "alice", "bob", 78));  // 100 bytes each
  ASSERT_EQ(store.usage("alice").bytes, 300u);
  // Dropping frame 1 leaves 200 + 150 = 350, still above 300. Dropping frame 2 as well leaves 100
  // + 150 = 250, which fits, so frame 3 stays.
  const CustodyDepositOutcome outcome = take(store, frame(4, "alice", "bob", 128));  // 150 bytes
  EXPECT_EQ(outcome.kind, Outcome::Taken);
  EXPECT_EQ(outcome.evicted, (std::vector<Uuid>{id_n(1), id_n(2)}));
  EXPECT_EQ(store.usage("alice"), (DepositorUsage{2, 250}));
  EXPECT_EQ(store.total_bytes(), 250u);
}

// alice holds nothing yet, so her own quota has room and the limit of three for the whole store
// decides. All frames have acceptance time 0, and the first one deposited, carol's, goes.
TEST(CustodyDeposit, FullStoreEvictsTheOldestFrameOfAnyDepositor) {
  for (bool drop_newest : {false, true}) {
    protocol::CustodyConfig config = testing::enabled_config();
    config.max_entries = 3;
    config.drop_newest = drop_newest;
    CustodyStore store(config);
    take(store, frame(1, "carol"));
    take(store, frame(2, "dave"));
    take(store, frame(3, "erin"));
    store.mark_queued(id_n(1), "bob");  // a redelivery in flight does not spare it
    const CustodyDepositOutcome outcome = take(store, frame(4, "alice"));
    if (drop_newest) {
      EXPECT_EQ(outcome.refusal, CustodyRefusal{Kind::StoreFull});
      EXPECT_EQ(store.stats().refused_store_full, 1u);
      EXPECT_TRUE(store.holds(id_n(1)));
    } else {
      EXPECT_EQ(outcome.kind, Outcome::Taken);
      EXPECT_EQ(outcome.evicted, std::vector<Uuid>{id_n(1)});
      EXPECT_EQ(store.usage("carol"), DepositorUsage{});
      EXPECT_EQ(store.total_entries(), 3u);
      // The queued copy's outcome then finds no held frame.
      EXPECT_FALSE(store.complete_handover(id_n(1)));
      EXPECT_EQ(store.stats().delivered, 0u);
    }
  }
}

TEST(CustodyDeposit, FramesEvictedBeforeALateRefusalAreReported) {
  // Only reachable with totals below a tier, which the configuration check
  // forbids; the evicted frames must still reach the caller for deletion.
  protocol::CustodyConfig config = testing::enabled_config();
  config.max_entries_per_depositor = 1;
  config.max_entries = 0;
  CustodyStore store(config);
  core::Message held = frame(1);
  // Measured before the move in the next statement takes the content out of held.
  const std::uint64_t size = custody_footprint(held);
  // insert() goes past the quota checks; a deposit could not get in under a total limit of 0.
  store.insert({std::move(held), "alice", "data", std::nullopt, {}, 0, size});
  // The depositor limit of 1 evicts frame 1 first. The store limit of 0 then refuses frame 2 with
  // nothing left to evict, so a refusal can carry evicted ids.
  const CustodyDepositOutcome outcome = take(store, frame(2));
  EXPECT_EQ(outcome.refusal, CustodyRefusal{Kind::StoreFull});
  EXPECT_EQ(outcome.evicted, std::vector<Uuid>{id_n(1)});
  EXPECT_TRUE(store.empty());
}

// With both stranger limits set, an unknown depositor is admitted but held to that tier, and the
// third frame evicts the first. The same configuration without them refuses a stranger outright,
// as the refusal table shows.
TEST(CustodyDeposit, StrangerTierApplies) {
  protocol::CustodyConfig config = testing::enabled_config();
  config.stranger_max_entries = 2;
  config.stranger_max_bytes = 65536;
  CustodyStore store(config);
  for (std::uint64_t n = 1; n <= 3; ++n) {
    const CustodyDepositOutcome outcome = deposit_for_custody(store, request(frame(n, "sam"), "sam"), false, true, 0);
    EXPECT_EQ(outcome.kind, Outcome::Taken);
  }
  EXPECT_EQ(store.usage("sam").entries, 2u);
  EXPECT_FALSE(store.holds(id_n(1)));
}

}  // namespace
}  // namespace velkor::reliability::custody
