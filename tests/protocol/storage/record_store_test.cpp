/*
 * Checks how protocol state records are written to and read back from a store: which categories
 * stay plain, which are sealed, what is refused, and what becomes of a record that cannot be used.
 * Write cases go through store_protocol_state_record and inspect the stored bytes or the call log.
 * Most read cases put bytes straight into the in-memory store, so the read path also meets values
 * the write path would not produce. The read tests then compare the outcome, and where it matters
 * also what is left in the store and what was logged. Sealing and opening both take the key from a
 * slot that may be empty.
 */
#include "protocol/storage/record_store.h"

#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "protocol/storage/memory_state_storage.h"
#include "protocol/storage/sealed_record.h"
#include "support/bytes_of.h"

namespace velkor::protocol {
namespace {

using testing::FaultInjectingStorage;
using testing::MemoryStateStorage;
using testing::StorageOp;

using test_support::text_bytes;

// A slot with a key already installed, for tests where sealing must succeed. A default
// RecordKeySlot holds no key.
struct Keyed {
  RecordKeySlot key;
  Keyed() { key.install(Bytes(kRecordKeySize, 9)); }
};

// Takes the message of every captured record without looking at its level, so a row that expects
// no warning fails on any captured line.
std::vector<std::string> warn_messages(platform::log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& record : sink.records()) out.push_back(record.message);
  return out;
}

TEST(StateStoreError, DisplayTextsAndFirstErrorKept) {
  EXPECT_EQ(StateStoreError::not_found("k").display(), "Protocol state entry not found: k");
  EXPECT_EQ(StateStoreError::corrupted("k").display(), "Protocol state entry corrupted: k");
  EXPECT_EQ(StateStoreError::store_failed("k").display(), "Failed to store protocol state: k");
  EXPECT_EQ(StateStoreError::load_failed("k").display(), "Failed to load protocol state: k");
  EXPECT_EQ(StateStoreError::delete_failed("k").display(), "Failed to delete protocol state: k");
  std::optional<std::string> slot;
  // The slot starts empty, so the first error's display text fills it and the second finds it
  // taken and changes nothing.
  keep_first_error(slot, StateStoreError::delete_failed("first"));
  keep_first_error(slot, StateStoreError::delete_failed("second"));
  EXPECT_EQ(slot, "Failed to delete protocol state: first");
}

// A refusal has to come before the storage is touched: the storage is new for each case, and after
// an error its call log must still be empty.
TEST(StoreProtocolState, RefusalsWriteNothing) {
  Keyed keyed;
  // The empty slot is enough for session_states but not for outbox, so a missing key matters for a
  // sealed category and not for a plain one.
  RecordKeySlot no_key;
  const Bytes limit(kProtocolStateValueLimit, 1);
  // One byte past the limit, 4194304 + 1 = 4194305, which are the two numbers in the error text.
  const Bytes over(kProtocolStateValueLimit + 1, 1);
  struct Case {
    std::string_view category;
    const Bytes* value;
    const RecordKeySlot* key;
    std::string error;  // empty: stored
  };
  const std::vector<Case> cases = {
      {"session_states", &limit, &no_key, ""},
      {"outbox", &limit, &keyed.key, ""},
      {"session_states", &over, &keyed.key, "Failed to store protocol state: record is 4194305 bytes, over the 4194304 byte limit"},
      // The size is judged before the category.
      {"Outbox", &over, &keyed.key, "Failed to store protocol state: record is 4194305 bytes, over the 4194304 byte limit"},
      {"Outbox", &limit, &keyed.key,
       "Failed to store protocol state: unknown protocol-state category 'Outbox'; refusing to persist a record whose "
       "sensitivity has not been decided"},
      {"", &limit, &keyed.key,
       "Failed to store protocol state: unknown protocol-state category ''; refusing to persist a record whose "
       "sensitivity has not been decided"},
      {"outbox", &limit, &no_key,
       "Failed to store protocol state: protocol state record key unavailable; refusing to persist in the clear"},
  };
  for (const Case& c : cases) {
    MemoryStateStorage storage;
    auto stored = store_protocol_state_record(storage, *c.key, c.category, "k", *c.value);
    if (c.error.empty()) {
      EXPECT_TRUE(stored.has_value()) << c.category;
      // The write is the single storage call; nothing is loaded or listed first.
      EXPECT_EQ(storage.calls.size(), 1U);
    } else {
      // This has to stop the test, because reading error() from a result that holds a value is
      // undefined.
      ASSERT_FALSE(stored.has_value()) << c.error;
      EXPECT_EQ(stored.error().display(), c.error);
      EXPECT_TRUE(storage.calls.empty()) << c.error;
    }
  }
}

TEST(StoreProtocolState, PlainGoesAsIsSealedGoesSealedAndStorageErrorsComeBackUnchanged) {
  Keyed keyed;
  MemoryStateStorage storage;
  ASSERT_TRUE(store_protocol_state_record(storage, keyed.key, "session_states", "s", text_bytes("plain")));
  ASSERT_TRUE(store_protocol_state_record(storage, keyed.key, "outbox", "o", text_bytes("secret")));
  EXPECT_EQ(*storage.find("session_states", "s"), text_bytes("plain"));
  const Bytes& sealed = *storage.find("outbox", "o");
  // The text has 6 bytes and sealing adds a fixed overhead, so the size depends on the length of
  // the value and not on its content.
  EXPECT_EQ(sealed.size(), 6 + kSealedRecordOverhead);
  EXPECT_EQ(as_text(ByteView(sealed).first(4)), "VKS1");
  EXPECT_EQ(as_text(sealed).find("secret"), std::string_view::npos);

  auto inner = std::make_shared<MemoryStateStorage>();
  // The injected error is of the corrupted kind, not store_failed, so the comparison below would
  // fail if the write path wrapped or renamed what the storage returned.
  FaultInjectingStorage failing(inner, StorageOp::Store, 1, StateStoreError::corrupted("disk"));
  auto refused = store_protocol_state_record(failing, keyed.key, "outbox", "o", text_bytes("x"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), StateStoreError::corrupted("disk"));
}

// What one read gave and what it left behind.
struct ReadCase {
  std::string name;
  std::string category;
  std::optional<Bytes> stored;           // what the store holds under key "k"
  std::optional<StateStoreError> load;   // the load fails with this instead
  // False leaves the slot empty, so a sealed record cannot be tried at all.
  bool with_key = true;
  std::string outcome;                   // "present", "absent", "dropped", "key-unavailable", or an error text
  // Looked up in the inner store after the read. False covers both a record that was deleted and
  // one that was not there to begin with.
  bool still_stored = false;
  std::string warning;                   // the one log line, if any
};

// Flattens errors and outcomes into one string so a single table column can hold either. It relies
// on the order of the alternatives in the outcome variant: adding or moving one means changing
// this switch, and any index past 2 reads as key-unavailable.
std::string outcome_text(const std::expected<ProtocolStateRead, StateStoreError>& read) {
  if (!read) return read.error().display();
  switch (read->outcome.index()) {
    case 0:
      return "present";
    case 1:
      return "absent";
    case 2:
      return "dropped";
    default:
      return "key-unavailable";
  }
}

TEST(ReadProtocolStateRecord, OutcomesOverOneTable) {
  const Bytes key(kRecordKeySize, 9);
  const Bytes sealed_a = *seal_protocol_state_record(key, "outbox", "k", text_bytes("v"));
  // Properly sealed with the same key, but for the id "other". Stored under "k" it must fail to
  // open.
  const Bytes sealed_other_id = *seal_protocol_state_record(key, "outbox", "other", text_bytes("v"));
  // peer_capabilities is a plain category, so these bytes must come back untouched: the category
  // decides whether a value is opened, not its first bytes.
  Bytes plain_vks1 = text_bytes("VKS1 looks sealed but is plain");
  // Size is judged before opening, with a larger limit for sealed categories. Filler of exactly
  // kSealedStateValueLimit bytes therefore fails to open, while one byte more is reported as
  // oversized. An unknown category is held to the plain limit here. A failed load leaves the
  // record alone since it may still be good, but a store that reports corruption gets the record
  // deleted.
  const std::vector<ReadCase> cases = {
      {"nothing stored", "session_states", std::nullopt, std::nullopt, true, "absent", false, ""},
      {"not found", "session_states", std::nullopt, StateStoreError::not_found("k"), true, "absent", false, ""},
      {"load failed", "session_states", Bytes{1}, StateStoreError::load_failed("io"), true,
       "Failed to load protocol state: io", true, ""},
      {"store calls it corrupt", "session_states", Bytes{1}, StateStoreError::corrupted("bad"), true, "dropped",
       false, "Protocol state record reported corrupt by its store; dropping"},
      {"plain at limit", "session_states", Bytes(kProtocolStateValueLimit, 1), std::nullopt, true, "present", true, ""},
      {"plain over limit", "session_states", Bytes(kProtocolStateValueLimit + 1, 1), std::nullopt, true, "dropped",
       false, "Dropping oversized protocol state record"},
      {"unknown category over limit", "telemetry_batch", Bytes(kProtocolStateValueLimit + 1, 1), std::nullopt, true,
       "dropped", false, "Dropping oversized protocol state record"},
      {"sealed at limit", "outbox", Bytes(kSealedStateValueLimit, 1), std::nullopt, true, "dropped", false,
       "Protocol state record failed to open; deleting"},
      {"sealed over limit", "outbox", Bytes(kSealedStateValueLimit + 1, 1), std::nullopt, true, "dropped", false,
       "Dropping oversized protocol state record"},
      {"plain starting VKS1", "peer_capabilities", plain_vks1, std::nullopt, true, "present", true, ""},
      {"sealed opens", "outbox", sealed_a, std::nullopt, true, "present", true, ""},
      {"sealed without key", "outbox", sealed_a, std::nullopt, false, "key-unavailable", true,
       "Protocol state record key unavailable; skipping sealed record"},
      {"sealed copied to another id", "outbox", sealed_other_id, std::nullopt, true, "dropped", false,
       "Protocol state record failed to open; deleting"},
  };
  for (const ReadCase& c : cases) {
    platform::log::ScopedCapture capture;
    auto inner = std::make_shared<MemoryStateStorage>();
    if (c.stored) inner->put(c.category, "k", *c.stored);
    // The fault wrapper goes on only when the row asks for a load error. Holding on to inner lets
    // the test seed and inspect the data without passing through the injected failure.
    std::shared_ptr<ProtocolStateStorage> storage = inner;
    if (c.load) storage = std::make_shared<FaultInjectingStorage>(inner, StorageOp::Load, 1, *c.load);
    RecordKeySlot slot;
    if (c.with_key) slot.install(key);
    // With a null share no budget limits the deletes, so the rows marked dropped also expect the
    // record to be gone.
    auto read = read_protocol_state_record(*storage, slot, c.category, "k", nullptr);
    EXPECT_EQ(outcome_text(read), c.outcome) << c.name;
    EXPECT_EQ(inner->find(c.category, "k") != nullptr, c.still_stored) << c.name;
    const auto warnings = warn_messages(capture.sink());
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << c.name;
    } else {
      // Comparing the whole vector demands exactly one line, so a second warning for the same
      // record fails too.
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning}) << c.name;
    }
    if (c.name == "plain starting VKS1") {
      EXPECT_EQ(*read->value(), plain_vks1);
    }
    if (c.name == "sealed opens") {
      EXPECT_EQ(*read->value(), text_bytes("v"));
    }
  }
}

// A missing key says nothing about the record, so the first read must leave the bytes where they
// are for a later read to open.
TEST(ReadProtocolStateRecord, KeyUnavailableRecordOpensOnceAKeyIsInstalled) {
  MemoryStateStorage storage;
  Keyed keyed;
  ASSERT_TRUE(store_protocol_state_record(storage, keyed.key, "dedup_seen_ids", "current", text_bytes("ids")));
  RecordKeySlot slot;
  EXPECT_EQ(outcome_text(read_protocol_state_record(storage, slot, "dedup_seen_ids", "current", nullptr)),
            "key-unavailable");
  // The reading slot receives the key the record was sealed under; the record itself is not
  // written again.
  slot.install(keyed.key.key());
  auto read = read_protocol_state_record(storage, slot, "dedup_seen_ids", "current", nullptr);
  ASSERT_TRUE(read && read->present());
  EXPECT_EQ(*read->value(), text_bytes("ids"));
}

TEST(ReadProtocolStateRecord, OpenFailureLogsWhetherTheValueLooksSealed) {
  Keyed keyed;
  // The flag needs the magic and something after it: "VKS1" alone is false, "VKS1x" with its fifth
  // byte is true, and "junk-junk" is long enough but lacks the magic. All three fail to open and
  // are dropped.
  for (auto [stored, looks_sealed] : std::vector<std::pair<std::string, std::string>>{
           {"VKS1", "false"}, {"VKS1x", "true"}, {"junk-junk", "false"}}) {
    platform::log::ScopedCapture capture;
    MemoryStateStorage storage;
    storage.put("outbox", "k", text_bytes(stored));
    ASSERT_EQ(outcome_text(read_protocol_state_record(storage, keyed.key, "outbox", "k", nullptr)), "dropped");
    const auto records = capture.sink().records();
    ASSERT_EQ(records.size(), 1U);
    // The flag is looked up as the last field, so a field logged after it would break this check.
    EXPECT_EQ(records[0].fields.back().name, "sealed");
    EXPECT_EQ(records[0].fields.back().value, looks_sealed) << stored;
  }
}

TEST(ReadProtocolStateRecord, DeletesAreBoundByTheShareAndTheirFailuresIgnored) {
  Keyed keyed;
  // Strict pool of 1: the first unusable record goes, the second stays.
  {
    MemoryStateStorage storage;
    storage.put("outbox", "a", text_bytes("junk"));
    storage.put("outbox", "b", text_bytes("junk"));
    LaunchDeleteBudget pool{.remaining = 1, .restores_left = 1};
    // Passing true makes the share strict: it takes the pool's one delete and has to stop there.
    DeleteShare share = pool.take_whole_remaining(true);
    EXPECT_EQ(outcome_text(read_protocol_state_record(storage, keyed.key, "outbox", "a", &share)), "dropped");
    // The outcome is still dropped although the record stays in the store: it tells the caller the
    // value is unusable, not that it was removed.
    EXPECT_EQ(outcome_text(read_protocol_state_record(storage, keyed.key, "outbox", "b", &share)), "dropped");
    EXPECT_EQ(storage.find("outbox", "a"), nullptr);
    EXPECT_NE(storage.find("outbox", "b"), nullptr);
    EXPECT_TRUE(share.exhausted);
    EXPECT_EQ(share.deleted, 1U);
  }
  // Not strict: every unusable record is deleted past the pool.
  {
    MemoryStateStorage storage;
    LaunchDeleteBudget pool{.remaining = 1, .restores_left = 1};
    DeleteShare share = pool.take_whole_remaining(false);
    for (std::string id : {"a", "b", "c"}) {
      storage.put("outbox", id, text_bytes("junk"));
      EXPECT_EQ(outcome_text(read_protocol_state_record(storage, keyed.key, "outbox", id, &share)), "dropped");
      EXPECT_EQ(storage.find("outbox", id), nullptr);
    }
    EXPECT_EQ(share.deleted, 3U);
    // The share is marked exhausted even though no delete was held back: the count of 3 has passed
    // the pool of 1.
    EXPECT_TRUE(share.exhausted);
  }
  // A failing delete still reports the record dropped.
  {
    auto inner = std::make_shared<MemoryStateStorage>();
    inner->put("outbox", "a", text_bytes("junk"));
    FaultInjectingStorage storage(inner, StorageOp::Delete, 1, StateStoreError::delete_failed("io"));
    EXPECT_EQ(outcome_text(read_protocol_state_record(storage, keyed.key, "outbox", "a", nullptr)), "dropped");
    // The injected error stopped the delete before it reached the inner store, so a later read
    // would meet the same record again.
    EXPECT_NE(inner->find("outbox", "a"), nullptr);
  }
}

}  // namespace
}  // namespace velkor::protocol
