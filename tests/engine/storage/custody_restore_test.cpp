// Refilling the custody store from stored records at launch: which records
// come back, in what order and within which quotas; which are deleted,
// counted as deferred or left for a later launch as the delete budget and
// the processing cap allow.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine_storage_fixture.h"
#include "platform/log/log.h"
#include "reliability/custody/custody_record.h"
#include "reliability/custody/custody_store.h"

namespace velkor::engine {
namespace {

using platform::codec::Uuid;
using protocol::StateStoreError;
using protocol::testing::FaultInjectingStorage;
using protocol::testing::MemoryStateStorage;
using protocol::testing::StorageOp;
using reliability::custody::custody_record_json;
using testing::custody_entry_n;
using testing::id_n;
using testing::StoredEngine;

constexpr std::string_view kCustodyCategory = "custody_entries";
using testing::kHoldMs;

// The hold time is the same in every configuration, so tests can place a frame exactly at the
// expiry limit with kHoldMs.
EngineConfig custody_config(bool enabled = true, std::uint64_t max_entries = 512,
                            std::uint64_t max_entries_per_depositor = 64) {
  EngineConfig config = testing::valid_config();
  config.protocol.custody.enabled = enabled;
  config.protocol.custody.hold_ms = kHoldMs;
  config.protocol.custody.max_entries = max_entries;
  config.protocol.custody.max_entries_per_depositor = max_entries_per_depositor;
  return config;
}

// Lists the inner store's keys back to front, so listing order and restore
// order differ.
class ReversedListing final : public protocol::ProtocolStateStorage {
 public:
  // Shares ownership of the inner store, so a test can keep its own handle to it.
  explicit ReversedListing(std::shared_ptr<MemoryStateStorage> inner) : inner_(std::move(inner)) {}
  std::expected<void, StateStoreError> store(std::string_view category, std::string_view key_id,
                                             ByteView value) override {
    return inner_->store(category, key_id, value);
  }
  std::expected<std::optional<Bytes>, StateStoreError> load(std::string_view category,
                                                            std::string_view key_id) override {
    return inner_->load(category, key_id);
  }
  std::expected<void, StateStoreError> delete_record(std::string_view category, std::string_view key_id) override {
    return inner_->delete_record(category, key_id);
  }
  std::expected<std::vector<std::string>, StateStoreError> list_keys(std::string_view category) override {
    auto keys = inner_->list_keys(category);
    // Reverses a successful listing only; an error passes through as it came.
    if (keys) std::ranges::reverse(*keys);
    return keys;
  }

 private:
  std::shared_ptr<MemoryStateStorage> inner_;
};

// Holds an engine over stored records together with the time its restore will see. A test fills
// the store with put(), calls run() once and then compares held() and stored_under().
struct Restore {
  StoredEngine stored;
  std::int64_t now_ms;

  explicit Restore(EngineConfig config = custody_config(),
                   std::shared_ptr<protocol::ProtocolStateStorage> storage = nullptr)
      : stored(std::move(storage), std::move(config)) {
    // The clock moves before now_ms is read and not again afterwards, so ages counted back from
    // now_ms are exact when the restore runs.
    stored.fixture.clock->advance_secs(30 * 24 * 3600);
    now_ms = stored.fixture.clock->now_unix_millis();
  }
  Velkor& engine() { return stored.engine(); }

  // Stored sealed, as the deposit stores it.
  void put(std::string_view key, std::string_view json) {
    ASSERT_TRUE(engine().store_protocol_state(kCustodyCategory, key, as_bytes(json)));
  }
  void put(const reliability::custody::CustodyEntry& entry) {
    // Files the entry under its own message ID, the key the restore expects. The overload above
    // allows any key and any text, for records that break that rule.
    put(entry.message.id.to_string(), custody_record_json(entry));
  }
  bool stored_under(std::string_view key) const { return stored.state->find(kCustodyCategory, key) != nullptr; }
  bool stored_under(const Uuid& id) const { return stored_under(id.to_string()); }

  // Runs the restore over a pool with `remaining` deletes; answers what is left.
  std::uint64_t run(std::uint64_t remaining) {
    protocol::LaunchDeleteBudget pool{.remaining = remaining, .restores_left = 5};
    // Forgets the calls made by put(), so that the list afterwards holds the restore's own calls.
    stored.state->calls.clear();
    engine().restore_custody_records(pool);
    return pool.remaining;
  }
  // Copies the store's order, which lets a test check the sequence as well as the membership.
  std::vector<Uuid> held() const {
    const auto& order = stored.fixture.engine->custody().order();
    return {order.begin(), order.end()};
  }
};

// The result points into the given vector, so callers keep that vector in a local for as long as
// they use the line. It is null when no message matches exactly.
const platform::log::Record* line(const std::vector<platform::log::Record>& records, std::string_view message) {
  auto found = std::ranges::find_if(records, [&](const auto& record) { return record.message == message; });
  return found == records.end() ? nullptr : &*found;
}

// Answers a marker for an absent field, so that it cannot be confused with a field whose value is
// empty.
std::string field(const platform::log::Record& record, std::string_view name) {
  for (const auto& f : record.fields) {
    if (f.name == name) return f.value;
  }
  return "<missing>";
}

// restored / expired / deferred of the summary line.
std::vector<std::string> summary(const std::vector<platform::log::Record>& records) {
  const auto* done = line(records, "Restored custody records");
  // An empty list stands for no summary line, which fails any comparison with three counts.
  if (done == nullptr) return {};
  EXPECT_EQ(done->level, platform::log::Level::Info);
  EXPECT_EQ(done->target, "velkor::protocol::custodian");
  return {field(*done, "restored"), field(*done, "expired"), field(*done, "deferred")};
}

// Eight records meet a limit of two frames per depositor. Three come back and five are unwanted:
// the unknown version, the misfiled one, the corrupted one, the expired one and the one over the
// limit. The restored frames must be the same with no deletes available as with plenty; the budget
// affects only what stays on disk.
TEST(CustodyRestore, EveryRecordKindWithANoAndAPlentifulDeleteBudget) {
  for (const std::uint64_t budget : {0U, 512U}) {
    SCOPED_TRACE(budget);
    Restore r(custody_config(true, 512, 2));
    std::string unversioned = custody_record_json(custody_entry_n(1, r.now_ms));
    // Cuts the 12 characters of "version":1, with its comma, so the rest is still valid JSON.
    unversioned.erase(unversioned.find(R"("version":1,)"), 12);
    r.put(id_n(1).to_string(), unversioned);  // read as version 1
    std::string version_2 = custody_record_json(custody_entry_n(2, r.now_ms));
    // Replaces 11 characters, without the comma, so only the number changes.
    version_2.replace(version_2.find(R"("version":1)"), 11, R"("version":2)");
    r.put(id_n(2).to_string(), version_2);
    // The record inside carries ID 3, and the mismatch with its key is what gets it dropped.
    r.put(id_n(9).to_string(), custody_record_json(custody_entry_n(3, r.now_ms)));  // filed under another id
    r.put(custody_entry_n(4, r.now_ms - kHoldMs));                                  // exactly the hold: kept
    r.put(custody_entry_n(5, r.now_ms - kHoldMs - 1));                              // a millisecond over: expired
    r.put("0-corrupted", "not a custody record");
    r.put(custody_entry_n(6, r.now_ms));  // carol's third: over her two
    r.put(custody_entry_n(7, r.now_ms - 10, "erin"));

    platform::log::ScopedCapture capture;
    const std::uint64_t left = r.run(budget);
    const auto records = capture.sink().records();

    // Frame 4 is oldest at the full hold time, then 7 at 10 ms, then 1 at age zero. Frames 1 and 6
    // have the same time, so ID order lets 1 in as carol's second and leaves 6 out.
    EXPECT_EQ(r.held(), (std::vector<Uuid>{id_n(4), id_n(7), id_n(1)}));  // oldest first
    const auto* restored = r.engine().custody().find(id_n(7));
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(restored->size, reliability::custody::custody_footprint(restored->message));
    EXPECT_EQ(restored->depositor, "erin");
    EXPECT_EQ(restored->accepted_at_ms, r.now_ms - 10);
    EXPECT_FALSE(restored->handover_neighbor.has_value());
    EXPECT_EQ(r.engine().custody().stats().taken, 0U);  // the store's counters are the live run's

    if (budget == 0) {
      // Expired is 0 because it counts records actually deleted, and none could be. Of the five
      // unwanted records two are counted as deferred.
      EXPECT_EQ(summary(records), (std::vector<std::string>{"3", "0", "2"}));
      // There is no 3 in the list, because that frame's record is stored under 9.
      for (std::uint8_t n : {1, 2, 9, 4, 5, 6, 7}) EXPECT_TRUE(r.stored_under(id_n(n))) << int{n};
      EXPECT_TRUE(r.stored_under("0-corrupted"));
    } else {
      EXPECT_EQ(summary(records), (std::vector<std::string>{"3", "1", "0"}));
      // One delete for each of the five unwanted records.
      EXPECT_EQ(left, budget - 5);
      for (std::uint8_t n : {1, 4, 7}) EXPECT_TRUE(r.stored_under(id_n(n))) << int{n};
      for (std::uint8_t n : {2, 9, 5, 6}) EXPECT_FALSE(r.stored_under(id_n(n))) << int{n};
      EXPECT_FALSE(r.stored_under("0-corrupted"));
    }
    // These checks run for both budgets: a dropped record is logged even when it could not be
    // deleted.
    const auto* version = line(records, "Dropping a custody record of an unknown version");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->level, platform::log::Level::Warn);
    EXPECT_EQ(field(*version, "key"), id_n(2).to_string());
    EXPECT_EQ(field(*version, "version"), "2");
    const auto* filed = line(records, "Dropping a custody record filed under another id");
    ASSERT_NE(filed, nullptr);
    EXPECT_EQ(field(*filed, "key"), id_n(9).to_string());
    EXPECT_EQ(field(*filed, "message_id"), id_n(3).to_string());
    const auto* corrupted = line(records, "Dropping a corrupted custody record");
    ASSERT_NE(corrupted, nullptr);
    EXPECT_EQ(field(*corrupted, "key"), "0-corrupted");
    EXPECT_NE(field(*corrupted, "error"), "<missing>");
  }
}

// Frame 3 is oldest and comes first. Frames 1 and 2 tie on time, and the reversed listing offers 2
// before 1, so keeping the listing order for ties would give 3, 2, 1 and fail.
TEST(CustodyRestore, OlderFramesFirstThenIdTextWhateverTheListingOrder) {
  auto inner = std::make_shared<MemoryStateStorage>();
  Restore r(custody_config(), std::make_shared<ReversedListing>(inner));
  r.put(custody_entry_n(1, r.now_ms - 5));
  r.put(custody_entry_n(2, r.now_ms - 5));
  r.put(custody_entry_n(3, r.now_ms - 9));
  r.run(512);
  EXPECT_EQ(r.held(), (std::vector<Uuid>{id_n(3), id_n(1), id_n(2)}));
}

// Room for two frames in total goes to the ages 3 ms and 2 ms. The newest, from erin, finds the
// store full; it does not push out an older frame, and its record is deleted.
TEST(CustodyRestore, StoreQuotasAreFilledOldestFirstWithoutEviction) {
  Restore r(custody_config(true, 2, 2));
  r.put(custody_entry_n(1, r.now_ms - 1, "erin"));
  r.put(custody_entry_n(2, r.now_ms - 3, "carol"));
  r.put(custody_entry_n(3, r.now_ms - 2, "frank"));
  platform::log::ScopedCapture capture;
  r.run(512);
  EXPECT_EQ(r.held(), (std::vector<Uuid>{id_n(2), id_n(3)}));
  // The record that did not fit is deleted without showing up in any of the three counts.
  EXPECT_EQ(summary(capture.sink().records()), (std::vector<std::string>{"2", "0", "0"}));
  EXPECT_FALSE(r.stored_under(id_n(1)));
}

// With custody off the records are deleted by key alone. A budget of 2 against 3 records gives 2
// erased and 1 deferred, and the deferred one waits for a later launch.
TEST(CustodyRestore, DisabledCustodyErasesTheRecordsWithinTheBudget) {
  struct Case {
    std::uint64_t budget;
    std::string erased, deferred;
  };
  for (const Case& c : {Case{0, "0", "3"}, Case{2, "2", "1"}, Case{512, "3", "0"}}) {
    SCOPED_TRACE(c.budget);
    Restore r(custody_config(false));
    for (std::uint8_t n = 1; n <= 3; ++n) r.put(custody_entry_n(n, r.now_ms));
    platform::log::ScopedCapture capture;
    r.run(c.budget);
    EXPECT_TRUE(r.engine().custody().empty());
    const auto records = capture.sink().records();
    const auto* erased = line(records, "Erased custody records left by a launch with custody enabled");
    ASSERT_NE(erased, nullptr);
    EXPECT_EQ(erased->level, platform::log::Level::Info);
    EXPECT_EQ(field(*erased, "erased"), c.erased);
    EXPECT_EQ(field(*erased, "deferred"), c.deferred);
    EXPECT_EQ(line(records, "Restored custody records"), nullptr);
    // Records that are going to be deleted need not be loaded or decoded, whatever their content.
    for (const auto& call : r.stored.state->calls) EXPECT_NE(call.op, StorageOp::Load);  // nothing is read
    EXPECT_EQ(r.stored.state->records()->size(), 3 - std::stoul(c.erased));
  }
}

// The processing cap limits the keys looked at, apart from the delete budget, which is ample here.
// Of six records four are handled: one fills the single place and three are deleted.
TEST(CustodyRestore, OnlyTheFirstKeysUpToTheProcessingCapAreHandled) {
  // max_entries 1: at most 4 keys per launch.
  Restore r(custody_config(true, 1, 1));
  for (std::uint8_t n = 1; n <= 6; ++n) r.put(custody_entry_n(n, r.now_ms));
  r.run(512);
  EXPECT_EQ(r.held(), (std::vector<Uuid>{id_n(1)}));
  for (std::uint8_t n : {2, 3, 4}) EXPECT_FALSE(r.stored_under(id_n(n)));  // handled, did not fit
  for (std::uint8_t n : {5, 6}) EXPECT_TRUE(r.stored_under(id_n(n)));      // left for a later launch
  // Keys beyond the cap must not be touched at all, neither loaded nor deleted.
  for (const auto& call : r.stored.state->calls) {
    EXPECT_NE(call.key_id, id_n(5).to_string());
    EXPECT_NE(call.key_id, id_n(6).to_string());
  }
}

// A frame can be in memory before the restore runs. Its record must not be taken for a surplus one
// and deleted, or the held frame would be lost at the next launch.
TEST(CustodyRestore, AFrameAlreadyHeldKeepsItsRecord) {
  Restore r;
  const auto held = custody_entry_n(1, r.now_ms);
  ASSERT_TRUE(r.engine().store_custody_record(held));
  r.engine().custody().insert(held);
  r.put(custody_entry_n(2, r.now_ms - 1));
  platform::log::ScopedCapture capture;
  r.run(512);
  // Frame 2 is older but comes second, because restored frames are added behind those already
  // held. The count of 1 below covers frame 2 alone.
  EXPECT_EQ(r.held(), (std::vector<Uuid>{id_n(1), id_n(2)}));
  EXPECT_TRUE(r.stored_under(id_n(1)));
  EXPECT_EQ(summary(capture.sink().records()), (std::vector<std::string>{"1", "0", "0"}));
}

// A storage error says nothing about the record itself, so neither a failed listing nor a failed
// load may lead to a delete.
TEST(CustodyRestore, ListingAndReadFailuresLeaveRecordsStored) {
  for (const StateStoreError& error : protocol::testing::every_state_store_error()) {
    SCOPED_TRACE(error.display());
    auto inner = std::make_shared<MemoryStateStorage>();
    Restore r(custody_config(), std::make_shared<FaultInjectingStorage>(inner, StorageOp::List, 1, error));
    r.put(custody_entry_n(1, r.now_ms));
    platform::log::ScopedCapture capture;
    r.run(512);
    EXPECT_TRUE(r.engine().custody().empty());
    const auto records = capture.sink().records();
    // NotFound on the listing is treated as an empty store and logs nothing; every other kind
    // gives one warning.
    const bool not_found = error.kind == StateStoreError::Kind::NotFound;
    EXPECT_EQ(records.size(), not_found ? 0U : 1U);
    if (!not_found) {
      ASSERT_EQ(records[0].message, "Failed to list custody records");
      EXPECT_EQ(records[0].level, platform::log::Level::Warn);
      EXPECT_EQ(field(records[0], "error"), error.display());
    }
    // Looks in the inner store directly, past the wrapper that injects the fault.
    EXPECT_NE(inner->find(kCustodyCategory, id_n(1).to_string()), nullptr);
  }
  {
    auto inner = std::make_shared<MemoryStateStorage>();
    Restore r(custody_config(),
              std::make_shared<FaultInjectingStorage>(inner, StorageOp::Load, 1, StateStoreError::load_failed("io")));
    r.put(custody_entry_n(1, r.now_ms));
    r.put(custody_entry_n(2, r.now_ms));
    platform::log::ScopedCapture capture;
    r.run(512);
    // The first load, for frame 1, fails, and the restore carries on with frame 2.
    EXPECT_EQ(r.held(), (std::vector<Uuid>{id_n(2)}));
    const auto records = capture.sink().records();
    const auto* unread = line(records, "Custody record could not be read; leaving it");
    ASSERT_NE(unread, nullptr);
    EXPECT_EQ(unread->level, platform::log::Level::Debug);
    EXPECT_EQ(field(*unread, "key"), id_n(1).to_string());
    EXPECT_EQ(field(*unread, "error"), "Failed to load protocol state: io");
    // The unread record is counted neither as expired nor as deferred.
    EXPECT_EQ(summary(records), (std::vector<std::string>{"1", "0", "0"}));
    EXPECT_NE(inner->find(kCustodyCategory, id_n(1).to_string()), nullptr);
  }
}

TEST(CustodyRestore, NothingStoredOrNoStorageLogsNothing) {
  Restore r;
  // An engine without any state storage, for which the restore must return quietly.
  testing::EngineFixture bare(custody_config());
  platform::log::ScopedCapture capture;
  r.run(512);
  protocol::LaunchDeleteBudget pool;
  bare.engine->restore_custody_records(pool);
  EXPECT_TRUE(capture.sink().records().empty());
  // The pool still has its full launch allowance, so a restore with nothing to do takes no deletes
  // from the ones after it.
  EXPECT_EQ(pool.remaining, protocol::LaunchDeleteBudget::kLaunchDeletes);
}

}  // namespace
}  // namespace velkor::engine
