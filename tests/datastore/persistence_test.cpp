// Flushing documents into delta records, compaction, the document cap and
// the failures a flush meets: nothing committed is lost to a failed write.
#include <gtest/gtest.h>

#include <random>

#include "data_fixture.h"
#include "datastore/record_keys.h"

namespace velkor::datastore {
namespace {

using protocol::ProtocolEvent;
using protocol::StateStoreError;
using protocol::testing::FaultInjectingStorage;
using protocol::testing::StorageOp;
using testing::DataFixture;
using testing::failure;

// Pseudo-random bytes, the low eight bits of each draw. They hardly compress, so stored sizes
// follow the requested size, and a fixed seed gives the same bytes on each run.
Bytes noise(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(size);
  for (auto& byte : out) byte = static_cast<std::uint8_t>(rng());
  return out;
}

// Takes the delta size from each DataChanged event in the order they were emitted and skips other
// kinds, so its length is also the number of reported changes.
std::vector<std::uint64_t> changed_sizes(const testing::FakeEnginePort& port) {
  std::vector<std::uint64_t> sizes;
  for (const ProtocolEvent& event : port.events) {
    if (const auto* changed = event.get_if<ProtocolEvent::DataChanged>()) sizes.push_back(changed->delta_bytes);
  }
  return sizes;
}

// Counts in the raw records under the store and not in its cache, so it shows what a later
// reopening would find.
std::size_t delta_records(const DataFixture& f, std::string_view space, std::string_view doc) {
  std::size_t count = 0;
  for (const auto& [slot, value] : *f.memory->records()) {
    count += slot.first == kDeltaLogCategory && slot.second.starts_with(delta_prefix(space, doc)) ? 1 : 0;
  }
  return count;
}

TEST(Persistence, EachFlushStoresOneDeltaUnderTheNextSequence) {
  DataFixture f;
  // A flush with no edits behind it succeeds, but writes no record and emits no event.
  EXPECT_TRUE(f.store.flush_document("home", "notes").has_value());
  EXPECT_TRUE(f.memory->records()->empty());
  EXPECT_TRUE(f.port.events.empty());
  ASSERT_TRUE(f.store.text_insert("home", "notes", "t", 0, "one").has_value());
  ASSERT_TRUE(f.store.flush_document("home", "notes").has_value());
  ASSERT_TRUE(f.store.text_insert("home", "notes", "t", 3, " two").has_value());
  ASSERT_TRUE(f.store.flush_document("home", "notes").has_value());
  // Sequence numbers start at 0 and appear in the key as 16 hex digits.
  const Bytes* first = f.memory->find(kDeltaLogCategory, "home/notes/0000000000000000");
  const Bytes* second = f.memory->find(kDeltaLogCategory, "home/notes/0000000000000001");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  const std::vector<std::uint64_t> sizes = changed_sizes(f.port);
  ASSERT_EQ(sizes.size(), 2U);
  const CachedDocument* entry = f.store.cached_document("home", "notes");
  EXPECT_EQ(entry->next_delta_seq, 2U);
  // The log size kept for the compaction decision has to agree with the sizes reported in the
  // events.
  EXPECT_EQ(entry->delta_log_bytes, sizes[0] + sizes[1]);

  // A second data layer over the same records reads the document back.
  DataFixture reopened(f.memory);
  EXPECT_EQ(reopened.store.text_value("home", "notes", "t"), "one two");
  // The count carries on after the stored deltas 0 and 1. Starting again at 0 would overwrite a
  // delta that is still needed.
  EXPECT_EQ(reopened.store.cached_document("home", "notes")->next_delta_seq, 2U);
}

TEST(Persistence, TheThousandTwentyFourthDeltaCompacts) {
  DataFixture f;
  ASSERT_TRUE(f.store.counter_increment("s", "d", "c", 1).has_value());
  ASSERT_TRUE(f.store.flush_document("s", "d").has_value());
  CachedDocument* entry = f.store.cached_document("s", "d");
  // Puts the count at 1023 and keeps the byte figures low, so the next flush is the 1024th delta
  // and only the count can set off compaction.
  entry->handle.set_counters(entry->handle.measured_size(), 0, 1023);
  ASSERT_TRUE(f.store.counter_increment("s", "d", "c", 1).has_value());
  ASSERT_TRUE(f.store.flush_document("s", "d").has_value());
  EXPECT_NE(f.memory->find(kDocsCategory, "s/d"), nullptr);
  // The snapshot takes the place of the whole log, including the delta that set off the
  // compaction.
  EXPECT_EQ(delta_records(f, "s", "d"), 0U);
  // Compaction clears the log size but not the sequence. Numbers 0 and 1 stay used up, so a new
  // delta can't share a key with an old one whose deletion failed; the next flush below lands on
  // 2.
  EXPECT_EQ(entry->next_delta_seq, 2U);
  EXPECT_EQ(entry->delta_log_bytes, 0U);
  EXPECT_EQ(entry->handle.deltas_since_snapshot(), 0U);
  ASSERT_TRUE(f.store.counter_increment("s", "d", "c", 1).has_value());
  ASSERT_TRUE(f.store.flush_document("s", "d").has_value());
  EXPECT_NE(f.memory->find(kDeltaLogCategory, delta_key("s", "d", 2)), nullptr);
}

TEST(Persistence, CompactionStoresTheWholeHistoryAndCountsTheCompactedSize) {
  DataFixture f;
  std::vector<Bytes> versions;  // after each flush
  // Each piece goes in at position 0, so the final text reads "cba".
  for (const char* piece : {"a", "b", "c"}) {
    ASSERT_TRUE(f.store.text_insert("s", "d", "t", 0, piece).has_value());
    ASSERT_TRUE(f.store.flush_document("s", "d").has_value());
    versions.push_back(f.store.cached_document("s", "d")->handle.encoded_current_version());
  }
  // Called directly, since three tiny deltas are far from setting off compaction by themselves.
  ASSERT_TRUE(f.store.compact_document(f.storage(), "s", "d").has_value());
  const std::uint64_t compacted = f.store.doc_size("s", "d").value();
  const CachedDocument* entry = f.store.cached_document("s", "d");
  // The record holds the full history, yet both size figures use the compacted length, the one
  // that is held against the document cap.
  EXPECT_EQ(entry->snapshot_size, compacted);
  EXPECT_EQ(entry->handle.measured_size(), compacted);

  // A replica that stopped at the first version still gets changes, not a
  // snapshot: the history below the compaction is kept.
  DataFixture reopened(f.memory);
  EXPECT_EQ(reopened.store.text_value("s", "d", "t"), "cba");
  CachedDocument* loaded = reopened.store.cached_document("s", "d");
  EXPECT_EQ(loaded->snapshot_size, compacted);
  // The first version knows only "a", so "b" and "c" have to come out of the history. A document
  // loaded from a history-free form would answer NeedsSnapshot here.
  auto catch_up = loaded->handle.catch_up_export(versions[0]);
  ASSERT_TRUE(catch_up.has_value());
  EXPECT_EQ(catch_up->kind, CatchUp::Kind::Changes);
}

TEST(Persistence, SizeWarningAndTheCap) {
  DataFixture f;
  // 100000 incompressible bytes per flush until the document nears its cap.
  const ProtocolEvent::DataDocSizeWarning* warning = nullptr;
  // Serves as both noise seed and item count. Seven items make about 700000 bytes and eight about
  // 800000, past the 786432 warning level, so the limit of 12 only stops a loop whose warning
  // fails to come.
  std::uint32_t pushed = 0;
  while (warning == nullptr && pushed < 12) {
    ASSERT_TRUE(f.store.list_push("s", "d", "l", DataValue::bytes(noise(100000, pushed++))).has_value());
    ASSERT_EQ(failure(f.store.flush_document("s", "d")), "ok");
    // Only the last event is looked at, so the warning has to follow the other events of the same
    // flush.
    warning = f.port.events.back().get_if<ProtocolEvent::DataDocSizeWarning>();
  }
  ASSERT_NE(warning, nullptr);
  // The pointer leads into the port's event list, so its fields are checked before further flushes
  // add to that list.
  EXPECT_EQ(warning->cap_bytes, 1048576U);
  EXPECT_GE(warning->compacted_bytes, 786432U);
  EXPECT_LE(warning->compacted_bytes, 1048576U);

  // A default-constructed expected of void counts as success, which lets the loop start. It ends
  // at the first refused flush, at around eleven items, or 1100000 bytes against a cap of 1048576.
  std::expected<void, protocol::ProtocolError> over;
  while (over && pushed < 20) {
    ASSERT_TRUE(f.store.list_push("s", "d", "l", DataValue::bytes(noise(100000, pushed++))).has_value());
    over = f.store.flush_document("s", "d");
  }
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), protocol::ProtocolError::Kind::DocumentTooLarge);
  EXPECT_GT(over.error().compacted_bytes(), 1048576U);
  // The sequence has already moved past the delta that went over the cap, so its number is one
  // less. The error reports the size; it does not undo the write.
  const std::uint64_t stored_seq = f.store.cached_document("s", "d")->next_delta_seq - 1;
  EXPECT_NE(f.memory->find(kDeltaLogCategory, delta_key("s", "d", stored_seq)), nullptr);  // stored all the same
  // Over the cap even a tiny addition is refused at the edit itself, before any flush.
  EXPECT_EQ(f.store.map_set("s", "d", "m", "k", DataValue::null()).error().kind(),
            protocol::ProtocolError::Kind::DocumentTooLarge);
  // Deletion has to stay possible over the cap, or the document could never shrink. The flush that
  // follows finds it small again and writes are accepted once more.
  ASSERT_TRUE(f.store.list_delete("s", "d", "l", 0, pushed).has_value());
  ASSERT_EQ(failure(f.store.flush_document("s", "d")), "ok");
  EXPECT_TRUE(f.store.map_set("s", "d", "m", "k", DataValue::null()).has_value());
}

TEST(Persistence, ACommitOverTheRecordLimitIsCompactedInstead) {
  DataFixture f;
  // Over the record limit as a commit, small once compacted.
  for (std::uint32_t i = 0; i < 5; ++i) {
    // Five items of 900000 bytes make 4500000 in one commit, over the 4194304 record limit.
    // Deleting four leaves one item, which fits under the document cap, but the commit still
    // carries all five.
    ASSERT_TRUE(f.store.list_push("s", "d", "l", DataValue::bytes(noise(900000, 10 + i))).has_value());
  }
  ASSERT_TRUE(f.store.list_delete("s", "d", "l", 0, 4).has_value());
  CachedDocument* entry = f.store.cached_document("s", "d");
  // An incomplete log means the loaded document may lack stored changes, and a snapshot made from
  // it would replace them for good. The flush therefore has to refuse and not compact.
  entry->log_complete = false;
  auto refused = f.store.flush_document("s", "d");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().display().starts_with("commit for document s/d is "));
  EXPECT_TRUE(refused.error().display().ends_with(
      " bytes, over the 4194304 byte record limit, and its delta log is incomplete so it cannot be compacted instead"));
  EXPECT_TRUE(f.port.events.empty());

  entry->log_complete = true;
  // The same commit goes through once the log counts as complete, so the refused flush had kept it
  // pending.
  ASSERT_EQ(failure(f.store.flush_document("s", "d")), "ok");
  EXPECT_EQ(delta_records(f, "s", "d"), 0U);
  EXPECT_NE(f.memory->find(kDocsCategory, "s/d"), nullptr);
  const std::vector<std::uint64_t> sizes = changed_sizes(f.port);
  ASSERT_EQ(sizes.size(), 1U);
  // The event gives the size of the commit, not that of the much smaller record written in its
  // place.
  EXPECT_GT(sizes[0], 4194304U);
  EXPECT_EQ(f.port.offers, (std::vector<std::string>{"s oversized_commit"}));
  // No delta record was written, so no sequence number was used.
  EXPECT_EQ(entry->next_delta_seq, 0U);
  // Its whole history does not fit one record: the compacted form is stored.
  DataFixture reopened(f.memory);
  EXPECT_EQ(reopened.store.list_len("s", "d", "l"), 1U);
  EXPECT_TRUE(reopened.store.cached_document("s", "d")->handle.holds_compacted_form());
}

TEST(Persistence, AFailedStoreLosesNothing) {
  DataFixture f;
  // Makes the first store operation fail and lets later ones through.
  f.fail_nth(StorageOp::Store, 1, StateStoreError::store_failed("full"));
  ASSERT_TRUE(f.store.text_insert("s", "d", "t", 0, "kept").has_value());
  EXPECT_EQ(failure(f.store.flush_document("s", "d")),
            "failed to persist document delta: Failed to store protocol state: full");
  EXPECT_TRUE(f.port.events.empty());
  // The failed flush rolled the stored version back, so this one exports the same text again, and
  // under sequence 0, since the failure used up no number.
  ASSERT_TRUE(f.store.flush_document("s", "d").has_value());
  const Bytes* stored = f.memory->find(kDeltaLogCategory, delta_key("s", "d", 0));
  ASSERT_NE(stored, nullptr);
  DataFixture reopened(f.memory);
  EXPECT_EQ(reopened.store.text_value("s", "d", "t"), "kept");
}

TEST(Persistence, CompactionWithFailingDeletesKeepsTheStaleDeltas) {
  DataFixture f;
  ASSERT_TRUE(f.store.text_insert("s", "d", "t", 0, "a").has_value());
  ASSERT_TRUE(f.store.flush_document("s", "d").has_value());
  // Wraps the same memory, so the snapshot really is stored and only the first delete fails.
  auto faulty = std::make_shared<FaultInjectingStorage>(f.memory, StorageOp::Delete, 1,
                                                        StateStoreError::delete_failed("locked"));
  // Compaction still counts as a success. By the time deletes run the snapshot holds everything,
  // so a leftover delta costs space but no data.
  ASSERT_TRUE(f.store.compact_document(DataStorage(faulty, f.port.record_key), "s", "d").has_value());
  EXPECT_NE(f.memory->find(kDocsCategory, "s/d"), nullptr);
  EXPECT_EQ(delta_records(f, "s", "d"), 1U);
  DataFixture reopened(f.memory);
  // The stale delta repeats changes already in the snapshot. Loading both gives "a" and not "aa",
  // because known changes are not applied twice.
  EXPECT_EQ(reopened.store.text_value("s", "d", "t"), "a");
}

TEST(Persistence, FlushAllGoesOnPastAFailingDocumentAndReportsIt) {
  DataFixture f;
  ASSERT_TRUE(f.store.text_insert("s", "bad", "t", 0, "x").has_value());
  ASSERT_TRUE(f.store.text_insert("s", "good", "t", 0, "y").has_value());
  f.store.cached_document("s", "bad")->log_complete = false;
  // Over the record limit with an incomplete log: this one cannot be stored.
  for (std::uint32_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(f.store.list_push("s", "bad", "l", DataValue::bytes(noise(900000, 20 + i))).has_value());
  }
  // One failure must not stop the others from being stored, and must still reach the caller once
  // the rest have been tried.
  const auto flushed = f.store.flush_all_documents();
  ASSERT_FALSE(flushed.has_value());
  EXPECT_TRUE(flushed.error().display().find("commit for document s/bad is ") != std::string::npos)
      << flushed.error().display();
  EXPECT_NE(f.memory->find(kDeltaLogCategory, delta_key("s", "good", 0)), nullptr);
  EXPECT_EQ(delta_records(f, "s", "bad"), 0U);

  DataFixture off(false);
  EXPECT_TRUE(off.store.flush_all_documents().has_value());
  DataFixture none;
  // With no storage and no open documents there is nothing to lose, so the call succeeds.
  none.port.storage = nullptr;
  EXPECT_TRUE(none.store.flush_all_documents().has_value());
}

}  // namespace
}  // namespace velkor::datastore
