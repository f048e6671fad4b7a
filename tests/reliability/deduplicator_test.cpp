/*
 * Checks which messages a Deduplicator reports as already seen, in exact mode, where it keeps an
 * entry per key, and in Bloom mode, where it keeps filters. Each test builds its own Deduplicator
 * on a manual clock, records keys made of a message number and a sender, moves the clock by hand
 * and then asks again, so ages and ties come out to the nanosecond. Live entries hold times in
 * nanoseconds, while exported and imported ones hold milliseconds, and several expectations turn
 * on that conversion. The order of clock steps and records within a test is part of its meaning,
 * since first-seen time, last-seen time and origin together decide what is pruned, evicted or
 * exported.
 */
#include "reliability/deduplicator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "fixtures.h"

namespace velkor::reliability {
namespace {

using testing::id_n;
using testing::key_n;
using testing::manual_clock;

// Entry times are in nanoseconds, so the tests multiply seconds by this before adding them to a
// clock reading.
constexpr std::int64_t kSecond = 1'000'000'000;

// The sender hash text of `sender`, as the record holds it.
std::string hex_of(std::string_view sender) { return core::SenderHash::of(sender).to_hex(); }

// A persisted entry of message n from alice.
SeenId seen_n(std::uint64_t n, std::int64_t ms) { return SeenId{id_n(n).to_string(), hex_of("alice"), ms}; }

// Leaves the Bloom settings at their defaults and relies on those choosing exact mode, which the
// first row of the mode test checks. The default retention of 604,800 s is seven days, far longer
// than most tests run, so pruning plays a part only where a test passes a shorter one.
protocol::DedupConfig exact_config(std::uint64_t max = 5000, std::uint64_t retention_secs = 604'800) {
  protocol::DedupConfig config;
  config.max_tracked_messages = max;
  config.retention_time_secs = retention_secs;
  return config;
}

// Filter count and hash count stay at the config's defaults. The rotation test counts on four
// filters and the fill figure on seven hashes, so a change of those defaults shows up there.
protocol::DedupConfig bloom_config() {
  protocol::DedupConfig config;
  config.bloom_enabled = true;
  config.bloom_filter_bits = 8192;
  config.bloom_rotation_secs = 60;
  return config;
}

// The clock must stay declared before dedup: members are initialised in declaration order, and
// dedup is constructed from the clock. The test and the Deduplicator share that one clock, so
// advancing it here moves time for both.
struct DedupFixture {
  std::shared_ptr<platform::time::ManualClock> clock = manual_clock();
  Deduplicator dedup;
  explicit DedupFixture(const protocol::DedupConfig& config = exact_config()) : dedup(config, clock) {}
};

TEST(Deduplicator, ModeChoiceAndItsTexts) {
  struct Case {
    const char* name;
    protocol::DedupConfig config;
    DedupMode mode;
  };
  // Changes one setting on a fresh copy of the Bloom configuration. The zero rows therefore still
  // have bloom_enabled set, and an Exact result there can come only from the zeroed setting.
  auto with = [](auto change) {
    protocol::DedupConfig c = bloom_config();
    change(c);
    return c;
  };
  const Case cases[] = {
      {"defaults", protocol::DedupConfig{}, DedupMode::Exact},
      {"bloom enabled", bloom_config(), DedupMode::Bloom},
      {"zero bits", with([](auto& c) { c.bloom_filter_bits = 0; }), DedupMode::Exact},
      {"zero hashes", with([](auto& c) { c.bloom_hash_count = 0; }), DedupMode::Exact},
      {"zero filters", with([](auto& c) { c.bloom_filter_count = 0; }), DedupMode::Exact},
      {"zero rotation", with([](auto& c) { c.bloom_rotation_secs = 0; }), DedupMode::Exact},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DedupFixture f(c.config);
    EXPECT_EQ(f.dedup.mode(), c.mode);
  }
  EXPECT_EQ(mode_text(DedupMode::Exact), "HashMap");
  EXPECT_EQ(mode_text(DedupMode::Bloom), "BloomFilter");
}

TEST(Deduplicator, SecondRecordIsRefusedAndChangesNothing) {
  DedupFixture f;
  const std::int64_t t0 = f.clock->now_unix_nanos();
  EXPECT_FALSE(f.dedup.contains(key_n(1)));
  EXPECT_TRUE(f.dedup.record_outbound(key_n(1)));
  // Time has to move before the repeated records. Otherwise a refused record that wrongly renewed
  // the last-seen time would leave the same entry as one that changed nothing.
  f.clock->advance_secs(5);
  EXPECT_FALSE(f.dedup.record_inbound(key_n(1)));
  EXPECT_FALSE(f.dedup.record_outbound(key_n(1)));
  // The fields are first seen, last seen and origin. The refused inbound record must not turn the
  // origin from Outbound to Inbound either, because origin affects eviction and export.
  EXPECT_EQ(f.dedup.entry(key_n(1)), (SeenEntry{t0, t0, SeenOrigin::Outbound}));
  EXPECT_TRUE(f.dedup.contains(key_n(1)));
}

// One id from two senders is two messages in either mode: neither makes
// the other a duplicate, and in exact mode forgetting one leaves the other.
TEST(Deduplicator, OneIdFromTwoSendersIsTwoMessages) {
  for (const protocol::DedupConfig& config : {exact_config(), bloom_config()}) {
    DedupFixture f(config);
    SCOPED_TRACE(mode_text(f.dedup.mode()));
    ASSERT_TRUE(f.dedup.record_inbound(key_n(1, "alice")));
    // In Bloom mode a filter can answer yes for a key it never received, so this and the later
    // negative checks depend on there being very few keys in the 8192 bits.
    EXPECT_FALSE(f.dedup.contains(key_n(1, "mallory")));
    EXPECT_FALSE(f.dedup.refresh(key_n(1, "mallory")));
    EXPECT_TRUE(f.dedup.record_inbound(key_n(1, "mallory")));
    EXPECT_FALSE(f.dedup.record_inbound(key_n(1, "mallory")));
    EXPECT_FALSE(f.dedup.record_outbound(key_n(1, "alice")));
    EXPECT_TRUE(f.dedup.refresh(key_n(1, "alice")));
    EXPECT_FALSE(f.dedup.contains(key_n(2, "alice")));
    // The remaining steps need a single key to be removed, which Bloom mode refuses.
    if (f.dedup.mode() == DedupMode::Bloom) continue;
    EXPECT_TRUE(f.dedup.forget(key_n(1, "mallory")));
    EXPECT_FALSE(f.dedup.contains(key_n(1, "mallory")));
    EXPECT_TRUE(f.dedup.contains(key_n(1, "alice")));
  }
}

TEST(Deduplicator, RefreshRenewsLastSeenOnlyForPresentIds) {
  DedupFixture f;
  const std::int64_t t0 = f.clock->now_unix_nanos();
  ASSERT_TRUE(f.dedup.record_inbound(key_n(1)));
  f.clock->advance_secs(7);
  EXPECT_TRUE(f.dedup.refresh(key_n(1)));
  // Only the second time moves, by 7 s. The first-seen time stays at t0, and retention is measured
  // from that one.
  EXPECT_EQ(f.dedup.entry(key_n(1)), (SeenEntry{t0, t0 + 7 * kSecond, SeenOrigin::Inbound}));
  // Refreshing an unknown key returns false and must not insert it, which the next line confirms.
  EXPECT_FALSE(f.dedup.refresh(key_n(2)));
  EXPECT_FALSE(f.dedup.contains(key_n(2)));
}

TEST(Deduplicator, ForgetLetsAnIdThroughAgain) {
  DedupFixture f;
  ASSERT_TRUE(f.dedup.record_inbound(key_n(1)));
  EXPECT_TRUE(f.dedup.forget(key_n(1)));
  EXPECT_FALSE(f.dedup.forget(key_n(1)));
  EXPECT_TRUE(f.dedup.record_inbound(key_n(1)));
}

TEST(Deduplicator, ExpiredIdsAreAnsweredUntilPruned) {
  DedupFixture f(exact_config(5000, 100));
  ASSERT_TRUE(f.dedup.record_inbound(key_n(1)));
  f.clock->advance_secs(1);
  ASSERT_TRUE(f.dedup.record_inbound(key_n(2)));
  f.clock->advance_secs(150);
  // Id 1 is 151 s old and id 2 is 150 s old, both past the 100 s retention, yet lookup does not
  // look at age. Only the prune removes them, and it returns how many went.
  EXPECT_TRUE(f.dedup.contains(key_n(1)));
  EXPECT_EQ(f.dedup.prune_expired(), 2u);
  EXPECT_FALSE(f.dedup.contains(key_n(1)));
}

TEST(Deduplicator, PruneAtExactlyTheRetention) {
  DedupFixture f(exact_config(5000, 100));
  ASSERT_TRUE(f.dedup.record_inbound(key_n(1)));
  // One nanosecond short of 100 s the entry must survive; the boundary itself counts as expired.
  f.clock->advance_nanos(100 * kSecond - 1);
  EXPECT_EQ(f.dedup.prune_expired(), 0u);
  f.clock->advance_nanos(1);  // first seen exactly at now − retention
  EXPECT_EQ(f.dedup.prune_expired(), 1u);
  EXPECT_FALSE(f.dedup.contains(key_n(1)));
}

TEST(Deduplicator, OutboundIdsLeaveFirstAtCapacity) {
  DedupFixture f(exact_config(4));
  for (std::uint64_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(f.dedup.record_inbound(key_n(n)));
    f.clock->advance_secs(1);
  }
  ASSERT_TRUE(f.dedup.record_outbound(key_n(4)));  // the newest
  f.clock->advance_secs(1);
  // The map holds four entries, so this fifth one forces an eviction. Id 4 goes although it is the
  // newest, because it is the only outbound entry. That leaves only inbound ids, so the next
  // eviction falls on id 1, last seen earliest.
  ASSERT_TRUE(f.dedup.record_inbound(key_n(5)));
  EXPECT_FALSE(f.dedup.contains(key_n(4)));
  for (std::uint64_t n : {1, 2, 3, 5}) EXPECT_TRUE(f.dedup.contains(key_n(n)));
  // Then the inbound id not seen for longest.
  ASSERT_TRUE(f.dedup.record_inbound(key_n(6)));
  EXPECT_FALSE(f.dedup.contains(key_n(1)));
}

TEST(Deduplicator, CapacityPrunesBeforeEvicting) {
  DedupFixture f(exact_config(2, 10));
  ASSERT_TRUE(f.dedup.record_outbound(key_n(1)));
  f.clock->advance_secs(5);
  ASSERT_TRUE(f.dedup.record_outbound(key_n(2)));
  f.clock->advance_secs(5);  // id 1 is exactly at its retention
  // The map is full at 2 when id 3 arrives. Id 1 is 10 s old and is pruned, which frees a place.
  // Id 2 is outbound and would be the first to be evicted, so its survival shows that no eviction
  // followed.
  ASSERT_TRUE(f.dedup.record_inbound(key_n(3)));
  EXPECT_FALSE(f.dedup.contains(key_n(1)));
  EXPECT_TRUE(f.dedup.contains(key_n(2)));  // nothing evicted after the prune made room
}

TEST(Deduplicator, EvictionTieGoesToTheSmallestIdText) {
  DedupFixture f(exact_config(3));
  // All three share one instant and origin, so only the id text can decide. The order 8, 3, 5 puts
  // the smallest in the middle, so evicting either the first or the last one inserted would fail
  // the test.
  for (std::uint64_t n : {8, 3, 5}) ASSERT_TRUE(f.dedup.record_inbound(key_n(n)));
  ASSERT_TRUE(f.dedup.record_inbound(key_n(9)));
  EXPECT_FALSE(f.dedup.contains(key_n(3)));
}

TEST(Deduplicator, RefreshDelaysEvictionButNotPruning) {
  DedupFixture f(exact_config(2, 100));
  ASSERT_TRUE(f.dedup.record_inbound(key_n(1)));
  f.clock->advance_secs(1);
  ASSERT_TRUE(f.dedup.record_inbound(key_n(2)));
  f.clock->advance_secs(1);
  ASSERT_TRUE(f.dedup.refresh(key_n(1)));  // now seen after id 2
  // Id 1 was last seen at 2 s and id 2 at 1 s, so id 2 is evicted even though id 1 was recorded
  // earlier.
  ASSERT_TRUE(f.dedup.record_inbound(key_n(3)));
  EXPECT_TRUE(f.dedup.contains(key_n(1)));
  EXPECT_FALSE(f.dedup.contains(key_n(2)));

  // Pruned 100 s after it was first seen, as if never refreshed.
  f.clock->advance_secs(97);
  // The clock is at 99 s, so id 1 is still inside its 100 s. One second later it is pruned, while
  // id 3, first seen at 2 s, is only 98 s old.
  EXPECT_EQ(f.dedup.prune_expired(), 0u);
  f.clock->advance_secs(1);
  EXPECT_EQ(f.dedup.prune_expired(), 1u);
  EXPECT_FALSE(f.dedup.contains(key_n(1)));
  EXPECT_TRUE(f.dedup.contains(key_n(3)));
}

TEST(Deduplicator, ExactStats) {
  DedupFixture f(exact_config(8));
  ASSERT_TRUE(f.dedup.record_outbound(key_n(1)));
  f.clock->advance_secs(1);
  ASSERT_TRUE(f.dedup.record_inbound(key_n(2)));
  ASSERT_TRUE(f.dedup.record_inbound(key_n(3)));
  f.clock->advance_secs(59);  // id 1 first seen exactly 60 s ago: no longer recent
  EXPECT_EQ(f.dedup.stats(), (DeduplicatorStats{.mode = DedupMode::Exact,
                                                .tracked = 3,
                                                .recent = 2,
                                                .fill_percent = 37,  // 3 / 8 × 100 = 37.5
                                                .false_positive_estimate = std::nullopt}));
  // Ids 2 and 3 now reach 60 s as well, so the recent count falls from 2 to 0 without anything
  // being pruned.
  f.clock->advance_secs(1);
  EXPECT_EQ(f.dedup.stats().recent, 0u);
}

TEST(Deduplicator, ExportKeepsTheNewestReceivedIds) {
  // The loop records 12,000 keys into 7000 places. Outbound entries leave first, so all 6000
  // inbound ones survive beside 1000 outbound. The outbound numbers start at 100,000 to keep them
  // from colliding with the inbound ones.
  DedupFixture f(exact_config(7000));
  for (std::uint64_t n = 0; n < 6000; ++n) {
    ASSERT_TRUE(f.dedup.record_inbound(key_n(n)));
    ASSERT_TRUE(f.dedup.record_outbound(key_n(100'000 + n)));
    f.clock->advance_millis(1);
  }
  const std::vector<SeenId> seen = f.dedup.export_seen(5000);
  ASSERT_EQ(seen.size(), 5000u);
  const std::int64_t start_ms = 1'700'000'000'000;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The export runs from newest to oldest and holds inbound ids only: index 0 is id 5999 at
    // start + 5999 ms, and index 4999 is id 1000 at start + 1000 ms. The start is the manual
    // clock's default time.
    EXPECT_EQ(seen[i], seen_n(5999 - i, start_ms + 5999 - static_cast<std::int64_t>(i)));
  }
}

TEST(Deduplicator, ExportOrdersEqualMillisecondsByIdTextThenSender) {
  DedupFixture f;
  ASSERT_TRUE(f.dedup.record_inbound(key_n(9)));
  f.clock->advance_nanos(400'000);  // same millisecond
  const std::int64_t ms = 1'700'000'000'000;
  // One id from three senders in that millisecond: by their hash texts.
  std::vector<SeenId> twos;
  for (const char* sender : {"mallory", "alice", "carol"}) {
    ASSERT_TRUE(f.dedup.record_inbound(key_n(2, sender)));
    twos.push_back(SeenId{id_n(2).to_string(), hex_of(sender), ms});
  }
  // The expected order is computed because the order of the hash texts need not follow that of the
  // sender names.
  std::sort(twos.begin(), twos.end(), [](const SeenId& a, const SeenId& b) { return a.sender_hash < b.sender_hash; });
  // Together with the earlier 400,000 ns this makes exactly 1 ms, so id 5 falls into the next
  // millisecond and is exported first.
  f.clock->advance_nanos(600'000);
  ASSERT_TRUE(f.dedup.record_inbound(key_n(5)));
  std::vector<SeenId> expected{seen_n(5, ms + 1)};
  expected.insert(expected.end(), twos.begin(), twos.end());
  expected.push_back(seen_n(9, ms));
  EXPECT_EQ(f.dedup.export_seen(10), expected);
  EXPECT_EQ(f.dedup.export_seen(1).size(), 1u);
  EXPECT_TRUE(f.dedup.export_seen(0).empty());
}

TEST(Deduplicator, ExportOfTimesBeforeTheEpochRoundsDown) {
  // DedupFixture is not used because its clock offers no choice of start time. Division that
  // truncates toward zero would give -1 ms here; rounding down gives -2.
  auto clock = std::make_shared<platform::time::ManualClock>(-1'500'000);  // 1.5 ms before 1970
  Deduplicator dedup(exact_config(10, UINT64_MAX), clock);
  ASSERT_TRUE(dedup.record_inbound(key_n(1)));
  EXPECT_EQ(dedup.export_seen(1)[0].seen_at_ms, -2);
}

TEST(Deduplicator, ImportSkipsOldPresentAndUnrepresentableEntries) {
  DedupFixture f(exact_config(10, 100));
  ASSERT_TRUE(f.dedup.record_inbound(key_n(3)));
  const std::int64_t now = f.clock->now_unix_nanos();
  // The clock's default start is a whole number of milliseconds, so an entry at now_ms - 100,000
  // lands exactly on the cutoff with no remainder to blur the boundary.
  const std::int64_t now_ms = now / 1'000'000;
  const std::string hex = hex_of("alice");
  std::string upper = hex;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return std::toupper(c); });
  const std::vector<SeenId> entries = {
      seen_n(1, now_ms - 50'000),                                 // inserted
      seen_n(2, now_ms - 100'000),                                // exactly at the cutoff: skipped
      seen_n(3, now_ms - 10'000),                                 // already present: skipped
      seen_n(4, INT64_MAX),                                       // not a representable time: skipped
      seen_n(5, INT64_MIN),                                       // likewise
      seen_n(6, now_ms - 99'999),                                 // inserted
      seen_n(7, 7'000'000'000'000),                               // far ahead but representable: inserted
      {"not-an-id", hex, now_ms - 1},                             // no UUID, can match no message: skipped
      {id_n(8).to_string(), hex.substr(1), now_ms - 1},           // no sender hash: skipped
      {id_n(8).to_string(), hex + "0", now_ms - 1},               // likewise
      {id_n(8).to_string(), upper, now_ms - 1},                   // not the form written: skipped
      {id_n(8).to_string(), "g" + hex.substr(1), now_ms - 1},     // no hex: skipped
      {id_n(9).to_string(), hex_of("mallory"), now_ms - 1},       // another sender's: inserted
  };
  // Ids 1, 6, 7 and mallory's 9 go in; with id 3 already present that makes the 5 tracked below.
  // An entry's milliseconds must fit a signed 64-bit nanosecond count: 7,000,000,000,000 ms is 7 ×
  // 10^18 ns and fits below about 9.22 × 10^18, while INT64_MAX ms does not.
  EXPECT_EQ(f.dedup.import_seen(entries, now), 4u);
  EXPECT_EQ(f.dedup.entry(key_n(1)),
            (SeenEntry{(now_ms - 50'000) * 1'000'000, (now_ms - 50'000) * 1'000'000, SeenOrigin::Inbound}));
  for (std::uint64_t n : {2, 4, 5, 8, 9}) EXPECT_FALSE(f.dedup.contains(key_n(n)));
  for (std::uint64_t n : {6, 7}) EXPECT_TRUE(f.dedup.contains(key_n(n)));
  EXPECT_TRUE(f.dedup.contains(key_n(9, "mallory")));
  EXPECT_EQ(f.dedup.stats().tracked, 5u);
}

// An entry of a record written before senders were kept stands for its id
// under any sender, so that a message received then is still a duplicate
// when its sender sends it again; the sender's own entries are unchanged.
TEST(Deduplicator, AnIdRestoredWithoutItsSenderMatchesEverySender) {
  DedupFixture f(exact_config(10, 100));
  const std::int64_t now = f.clock->now_unix_nanos();
  const std::int64_t ms = now / 1'000'000 - 1'000;
  // Gives id 2 an entry of alice's own before the import. The senderless entry for id 2 is still
  // inserted, because it is kept apart from hers, so the import counts 2.
  ASSERT_TRUE(f.dedup.record_inbound(key_n(2)));
  EXPECT_EQ(f.dedup.import_seen({{id_n(1).to_string(), std::nullopt, ms}, {id_n(2).to_string(), std::nullopt, ms}}, now),
            2u);
  const SeenEntry restored{ms * 1'000'000, ms * 1'000'000, SeenOrigin::Inbound};
  for (const char* sender : {"alice", "mallory"}) {
    SCOPED_TRACE(sender);
    EXPECT_TRUE(f.dedup.contains(key_n(1, sender)));
    EXPECT_FALSE(f.dedup.record_inbound(key_n(1, sender)));
    EXPECT_FALSE(f.dedup.record_outbound(key_n(1, sender)));
    EXPECT_EQ(f.dedup.entry(key_n(1, sender)), restored);
  }
  // A sender's own entry comes first: the any-sender one stays as it was.
  f.clock->advance_secs(1);
  EXPECT_TRUE(f.dedup.refresh(key_n(2)));
  // Mallory has no entry of her own for id 2, so her lookup falls back to the senderless one,
  // which alice's refresh left alone. For id 1 there is only the senderless entry, so mallory's
  // refresh is visible to alice below.
  EXPECT_EQ(f.dedup.entry(key_n(2, "mallory")), restored);
  EXPECT_EQ(f.dedup.entry(key_n(2))->last_seen, now + kSecond);
  EXPECT_TRUE(f.dedup.refresh(key_n(1, "mallory")));
  EXPECT_EQ(f.dedup.entry(key_n(1))->last_seen, now + kSecond);
  // Written back with the all-zero sender hash, which reads as any sender.
  const std::vector<SeenId> exported = f.dedup.export_seen(10);
  // Alice's own id 2 is the newest and comes first. The two restored entries share a millisecond,
  // so id 1 precedes id 2, which puts the senderless id 2 at index 2.
  ASSERT_EQ(exported.size(), 3u);
  EXPECT_EQ(exported[2], (SeenId{id_n(2).to_string(), std::string(32, '0'), ms}));
  Deduplicator again(exact_config(10, 100), f.clock);
  EXPECT_EQ(again.import_seen(exported, now), 3u);
  EXPECT_TRUE(again.contains(key_n(2, "carol")));
  // Forgetting takes the entry a key matches; once no any-sender entry is
  // left, each key matches its own alone.
  EXPECT_TRUE(f.dedup.forget(key_n(1, "mallory")));
  EXPECT_FALSE(f.dedup.contains(key_n(1)));
  EXPECT_TRUE(f.dedup.forget(key_n(2)));
  // The first forget took alice's own entry and the senderless one still answers for her. It takes
  // the second forget to remove that one too.
  EXPECT_TRUE(f.dedup.contains(key_n(2)));
  EXPECT_TRUE(f.dedup.forget(key_n(2)));
  EXPECT_FALSE(f.dedup.contains(key_n(2, "mallory")));
  EXPECT_TRUE(f.dedup.record_inbound(key_n(2, "mallory")));
  EXPECT_FALSE(f.dedup.contains(key_n(2)));
}

TEST(Deduplicator, ImportStopsWhenTheMapIsFull) {
  DedupFixture f(exact_config(3));
  const std::int64_t now = f.clock->now_unix_nanos();
  const std::int64_t ms = now / 1'000'000;
  ASSERT_TRUE(f.dedup.record_outbound(key_n(1)));
  std::vector<SeenId> entries;
  for (std::uint64_t n = 10; n < 15; ++n) entries.push_back(seen_n(n, ms));
  // One of three places is taken, so ids 10 and 11 go in and the rest are left out, in list order.
  // Import only fills free places, whereas recording at capacity evicts.
  EXPECT_EQ(f.dedup.import_seen(entries, now), 2u);
  EXPECT_TRUE(f.dedup.contains(key_n(11)));
  EXPECT_FALSE(f.dedup.contains(key_n(12)));
  EXPECT_EQ(f.dedup.import_seen(entries, now), 0u);  // full: nothing goes in
}

TEST(Deduplicator, BloomModeOperations) {
  DedupFixture f(bloom_config());
  ASSERT_EQ(f.dedup.mode(), DedupMode::Bloom);
  EXPECT_TRUE(f.dedup.record_outbound(key_n(1)));
  EXPECT_FALSE(f.dedup.record_inbound(key_n(1)));
  EXPECT_TRUE(f.dedup.contains(key_n(1)));
  EXPECT_TRUE(f.dedup.refresh(key_n(1)));
  EXPECT_FALSE(f.dedup.refresh(key_n(2)));
  EXPECT_TRUE(f.dedup.record_inbound(key_n(2)));
  // A filter holds bits that several keys may share, not entries. A key therefore cannot be taken
  // out, and the calls below that need entries find nothing to prune, export, import or return.
  EXPECT_FALSE(f.dedup.forget(key_n(1)));
  EXPECT_TRUE(f.dedup.contains(key_n(1)));
  EXPECT_EQ(f.dedup.prune_expired(), 0u);
  EXPECT_TRUE(f.dedup.export_seen(5000).empty());
  EXPECT_EQ(f.dedup.import_seen({seen_n(3, 1'700'000'000'000)}, f.clock->now_unix_nanos()), 0u);
  EXPECT_FALSE(f.dedup.entry(key_n(1)).has_value());

  const DeduplicatorStats stats = f.dedup.stats();
  EXPECT_EQ(stats.mode, DedupMode::Bloom);
  EXPECT_EQ(stats.tracked, 2u);
  EXPECT_EQ(stats.recent, 2u);
  EXPECT_EQ(stats.fill_percent, 0);  // 2 of 8192 / 7 = 1170
  // Must be an ASSERT, since the next line dereferences the optional.
  ASSERT_TRUE(stats.false_positive_estimate.has_value());
  EXPECT_GT(*stats.false_positive_estimate, 0.0);
}

TEST(Deduplicator, BloomRecordRotatesTheBank) {
  DedupFixture f(bloom_config());  // 4 filters, 60 s
  ASSERT_TRUE(f.dedup.record_inbound(key_n(1)));
  for (int i = 0; i < 3; ++i) {
    f.clock->advance_secs(60);
    // Refreshing reports the id as present at 60, 120 and 180 s but does not extend its life. At
    // 240 s, four rotations of 60 s after it was recorded, the same id is accepted as new.
    EXPECT_TRUE(f.dedup.refresh(key_n(1)));
  }
  f.clock->advance_secs(60);
  EXPECT_TRUE(f.dedup.record_inbound(key_n(1)));  // its filter was cleared by this rotation
}

TEST(Deduplicator, ReconfigureCarriesRecentExactEntriesOver) {
  DedupFixture f(exact_config(10, 1000));
  const std::int64_t t0 = f.clock->now_unix_nanos();
  ASSERT_TRUE(f.dedup.record_inbound(key_n(1)));  // t0
  f.clock->advance_secs(10);
  ASSERT_TRUE(f.dedup.record_outbound(key_n(2)));  // t0 + 10
  ASSERT_TRUE(f.dedup.record_inbound(key_n(4)));   // t0 + 10, same time, larger id
  f.clock->advance_secs(10);
  ASSERT_TRUE(f.dedup.record_inbound(key_n(3)));  // t0 + 20
  ASSERT_TRUE(f.dedup.refresh(key_n(1)));

  // Retention 20 s keeps the ids first seen after t0; the limit 2 keeps the
  // newest (id 3) and, of the two at t0 + 10, the smaller id text.
  f.dedup.reconfigure(exact_config(2, 20));
  EXPECT_EQ(f.dedup.config().max_tracked_messages, 2u);
  // At t0 + 20 with 20 s of retention the cutoff is t0 itself, so id 1 is dropped although it was
  // refreshed a moment ago. First-seen time decides here, not last-seen.
  EXPECT_FALSE(f.dedup.contains(key_n(1)));
  EXPECT_EQ(f.dedup.entry(key_n(2)), (SeenEntry{t0 + 10 * kSecond, t0 + 10 * kSecond, SeenOrigin::Outbound}));
  EXPECT_EQ(f.dedup.entry(key_n(3)), (SeenEntry{t0 + 20 * kSecond, t0 + 20 * kSecond, SeenOrigin::Inbound}));
  // Id 4 is inbound and id 2 outbound, yet id 2 is kept. Origin does not count when entries are
  // carried over, unlike in eviction at capacity.
  EXPECT_FALSE(f.dedup.contains(key_n(4)));
  EXPECT_EQ(f.dedup.stats().tracked, 2u);
}

TEST(Deduplicator, ReconfigureThroughBloomModeStartsEmpty) {
  DedupFixture f;
  ASSERT_TRUE(f.dedup.record_inbound(key_n(1)));
  // Exact entries are not carried into the filters, and going back to exact mode below starts from
  // zero as well. Only a change from exact to exact keeps entries.
  f.dedup.reconfigure(bloom_config());
  EXPECT_EQ(f.dedup.mode(), DedupMode::Bloom);
  EXPECT_FALSE(f.dedup.contains(key_n(1)));
  ASSERT_TRUE(f.dedup.record_inbound(key_n(2)));
  f.dedup.reconfigure(bloom_config());  // Bloom to Bloom: a fresh bank
  EXPECT_FALSE(f.dedup.contains(key_n(2)));
  ASSERT_TRUE(f.dedup.record_inbound(key_n(3)));
  f.dedup.reconfigure(exact_config());
  EXPECT_EQ(f.dedup.mode(), DedupMode::Exact);
  EXPECT_EQ(f.dedup.stats().tracked, 0u);
  EXPECT_FALSE(f.dedup.contains(key_n(3)));
}

TEST(Deduplicator, HugeRetentionNeverPrunes) {
  // This many seconds cannot be expressed in 64-bit nanoseconds. A product left to wrap would read
  // as -1 s when signed, which would put the cutoff after the present and prune everything, so the
  // retention has to act as unlimited.
  DedupFixture f(exact_config(10, UINT64_MAX));
  ASSERT_TRUE(f.dedup.record_inbound(key_n(1)));
  f.clock->advance_secs(100'000'000);
  EXPECT_EQ(f.dedup.prune_expired(), 0u);
  EXPECT_TRUE(f.dedup.contains(key_n(1)));
}

}  // namespace
}  // namespace velkor::reliability
