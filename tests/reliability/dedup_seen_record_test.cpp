/*
 * Tests the JSON record that carries a deduplicator's received ids across a restart. Data runs
 * from export_seen through to_json into a string, then through from_json and import_seen into a
 * second Deduplicator. The first tests pin the text format and the reader's errors on their own;
 * the last two join the record to real deduplicators under a manual clock, so the time between the
 * two runs is set by hand.
 */
#include "reliability/dedup_seen_record.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace velkor::reliability {
namespace {

using testing::id_n;
using testing::key_n;
using testing::manual_clock;

constexpr const char* kA = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr const char* kB = "0b7f2f0a-2d5e-4c3b-8a11-5f1e9d2c7b44";
constexpr const char* kHash = "00112233445566778899aabbccddeeff";

TEST(DedupSeenRecord, WrittenCompactlyInMemberOrder) {
  const DedupSeenRecord record{.version = 1,
                               .entries = {{kA, kHash, 1'700'000'000'123}, {kB, std::nullopt, -5}}};
  // The exact text pins the member order and the lack of spaces. An entry with no sender hash
  // leaves that member out instead of writing null, and a negative time keeps its sign.
  EXPECT_EQ(record.to_json(),
            R"({"version":1,"entries":[{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
            R"("sender_hash":"00112233445566778899aabbccddeeff","seen_at_ms":1700000000123},)"
            R"({"id":"0b7f2f0a-2d5e-4c3b-8a11-5f1e9d2c7b44","seen_at_ms":-5}]})");
  EXPECT_EQ(DedupSeenRecord{}.to_json(), R"({"version":1,"entries":[]})");
  EXPECT_EQ(DedupSeenRecord::from_json(record.to_json()), record);
}

TEST(DedupSeenRecord, ReadingAcceptsAnyOrderAndUnknownMembers) {
  // Unknown members are skipped at both levels and outer spaces are allowed. The id x is no UUID
  // but is read as plain text, and the two entries that share it are both kept, in their written
  // order.
  const auto read =
      DedupSeenRecord::from_json(R"( {"extra":[1,2],"entries":[{"seen_at_ms":7,"note":null,"id":"x"},)"
                                 R"({"seen_at_ms":8,"sender_hash":"y","id":"x"}],"version":2} )");
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(read->version, 2);  // read; the restore step drops it
  // The sender hash text is judged where it is imported.
  EXPECT_EQ(read->entries, (std::vector<SeenId>{{"x", std::nullopt, 7}, {"x", "y", 8}}));
}

TEST(DedupSeenRecord, MalformedRecordsFailWithTheReaderText) {
  struct Case {
    const char* json;
    const char* error;
  };
  // The version 256 is one past the largest 8-bit value. Where the error is null only the failure
  // is checked, not its text; those rows include an array in place of the object and text after
  // the closing brace.
  const Case cases[] = {
      {R"({"version":1})", "missing field `entries`"},
      {R"({"entries":[]})", "missing field `version`"},
      {R"({"version":256,"entries":[]})", "invalid value: integer `256`, expected u8"},
      {R"({"version":1,"version":1,"entries":[]})", "duplicate field `version`"},
      {R"({"version":1,"entries":[{"id":"x"}]})", "missing field `seen_at_ms`"},
      {R"({"version":1,"entries":[{"id":"x","seen_at_ms":1.5}]})", nullptr},
      {R"({"version":1,"entries":[{"id":5,"seen_at_ms":1}]})", nullptr},
      {R"({"version":1,"entries":[{"id":"x","sender_hash":5,"seen_at_ms":1}]})", nullptr},
      {R"({"version":1,"entries":{}})", nullptr},
      {R"([1,[]])", nullptr},
      {R"({"version":1,"entries":[]} x)", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const auto read = DedupSeenRecord::from_json(c.json);
    ASSERT_FALSE(read.has_value());
    if (c.error != nullptr) {
      EXPECT_EQ(read.error().display(), c.error);
    }
  }
}

TEST(DedupSeenRecord, ExportedIdsSurviveARestartWithTheirSenders) {
  auto clock = manual_clock();
  Deduplicator before(protocol::DedupConfig{}, clock);
  for (std::uint64_t n = 0; n < 10; ++n) {
    ASSERT_TRUE(before.record_inbound(key_n(n, n % 2 == 0 ? "alice" : "carol")));
    ASSERT_TRUE(before.record_outbound(key_n(100 + n)));
    clock->advance_millis(3);
  }
  // Twenty keys were recorded, but the export carries only the ten inbound ones, which is why the
  // import below reports 10.
  const std::string stored = DedupSeenRecord{.entries = before.export_seen(kDedupSeenPersistLimit)}.to_json();

  clock->advance_secs(3600);
  Deduplicator after(protocol::DedupConfig{}, clock);
  const auto record = DedupSeenRecord::from_json(stored);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(after.import_seen(record->entries, clock->now_unix_nanos()), 10u);
  for (std::uint64_t n = 0; n < 10; ++n) {
    EXPECT_FALSE(after.record_inbound(key_n(n, n % 2 == 0 ? "alice" : "carol")));
    // The sender is part of the key, so the same id from mallory is new even though the original
    // sender's is a duplicate.
    EXPECT_TRUE(after.record_inbound(key_n(n, "mallory")));
    EXPECT_TRUE(after.record_outbound(key_n(100 + n)));  // sent ids are not persisted
  }
  // Import keeps the original first_seen, so the hour between the runs counts toward the entry's
  // age instead of starting it afresh.
  EXPECT_EQ(after.entry(key_n(4))->first_seen, before.entry(key_n(4))->first_seen);
}

// A record as builds that kept no senders wrote it: each id stands for any
// sender, so what was received then stays a duplicate of its resend.
TEST(DedupSeenRecord, AnEntryWithoutASenderHashImportsForAnySender) {
  auto clock = manual_clock();
  const std::int64_t ms = clock->now_unix_millis() - 1'000;
  const auto record = DedupSeenRecord::from_json(R"({"version":1,"entries":[{"id":")" + id_n(1).to_string() +
                                                 R"(","seen_at_ms":)" + std::to_string(ms) + "}]}");
  ASSERT_TRUE(record.has_value()) << record.error().display();
  Deduplicator restored(protocol::DedupConfig{}, clock);
  EXPECT_EQ(restored.import_seen(record->entries, clock->now_unix_nanos()), 1u);
  // Refreshing through alice does not tie the entry to her, since carol still matches it
  // afterwards. The id must still agree, so id 2 is unknown.
  EXPECT_TRUE(restored.refresh(key_n(1, "alice")));
  EXPECT_TRUE(restored.contains(key_n(1, "carol")));
  EXPECT_FALSE(restored.contains(key_n(2, "alice")));
}

}  // namespace
}  // namespace velkor::reliability
