/*
 * Runs the storage conformance checks against a correct in-memory store and against stores that
 * misbehave in one chosen way, then compares the reports. QuirkyStorage forwards to a
 * MemoryStateStorage and bends one behaviour per switch, so each failure can be traced to a single
 * fault. Most reports are compared as JSON text, character for character, which also fixes the
 * check names and their order. A failure of the first check, on separation between categories,
 * leaves it as the only entry in the report.
 */
#include "protocol/storage/storage_conformance.h"

#include <algorithm>
#include <gtest/gtest.h>

#include "protocol/storage/memory_state_storage.h"

namespace velkor::protocol {
namespace {

using testing::MemoryStateStorage;

// Names stand in report order, and passed_except repeats the same list: adding, renaming or moving
// a check means changing both. Adjacent literals join without a separator, so the commas between
// names sit inside the pieces.
constexpr std::string_view kAllPassed =
    R"({"passed":["key_types_are_separate_namespaces","store_then_load","binary_values_round_trip",)"
    R"("empty_value_is_not_missing","store_overwrites","absent_key_loads_as_none",)"
    R"("delete_removes_and_is_idempotent","list_keys_is_accurate_and_scoped","unused_key_type_lists_empty",)"
    R"("composed_key_ids_round_trip","long_key_ids_round_trip","large_records_round_trip",)"
    R"("listed_records_can_all_be_deleted"],"failures":[]})";

// The ways real providers get it wrong, each a switch over a correct store.
struct Quirks {
  bool key_id_only = false;          // ignores the category
  bool listing_by_prefix = false;    // lists every category that starts with the name
  bool absent_is_not_found = false;  // an absent key loads as NotFound
  bool empty_is_none = false;        // an empty value loads as none
  bool one_mib_cap = false;          // refuses values over 1 MiB
  // Deleting a key that is not there fails instead of succeeding quietly.
  bool refuses_absent_delete = false;
  // Delete reports success but leaves the record in place.
  bool delete_keeps_value = false;
  // Every store call fails before it reaches the inner store.
  bool store_fails = false;
};

// With all switches off this is a plain pass-through to the inner store, so whatever a check
// reports comes from the switch that was set.
class QuirkyStorage final : public ProtocolStateStorage {
 public:
  explicit QuirkyStorage(Quirks quirks) : quirks_(quirks) {}

  std::expected<void, StateStoreError> store(std::string_view category, std::string_view key_id,
                                             ByteView value) override {
    if (quirks_.store_fails) return std::unexpected(StateStoreError::store_failed("Store failed"));
    // 1 << 20 is 1048576 bytes: a value of exactly that size still goes through, one byte more is
    // refused.
    if (quirks_.one_mib_cap && value.size() > (1U << 20)) {
      return std::unexpected(StateStoreError::store_failed("too large"));
    }
    return inner_.store(slot(category), key_id, value);
  }
  std::expected<std::optional<Bytes>, StateStoreError> load(std::string_view category,
                                                            std::string_view key_id) override {
    auto loaded = inner_.load(slot(category), key_id);
    // The result has two layers: the outer one says whether the load worked, the inner one whether
    // a record was found. The outer must be tested first, because the inner can be reached only
    // through a successful load.
    if (loaded && !loaded->has_value() && quirks_.absent_is_not_found) {
      return std::unexpected(StateStoreError::not_found(std::string(key_id)));
    }
    // Turns a stored value of zero bytes into "nothing stored", the mix-up that
    // empty_value_is_not_missing looks for.
    if (loaded && loaded->has_value() && (*loaded)->empty() && quirks_.empty_is_none) return std::optional<Bytes>();
    return loaded;
  }
  std::expected<void, StateStoreError> delete_record(std::string_view category, std::string_view key_id) override {
    // Presence has to be looked up beforehand, as the inner delete is not relied on to tell an
    // absent key from a removed one.
    if (quirks_.refuses_absent_delete && inner_.find(slot(category), key_id) == nullptr) {
      return std::unexpected(StateStoreError::delete_failed("Delete failed"));
    }
    if (quirks_.delete_keeps_value) return {};
    return inner_.delete_record(slot(category), key_id);
  }
  std::expected<std::vector<std::string>, StateStoreError> list_keys(std::string_view category) override {
    if (!quirks_.listing_by_prefix) return inner_.list_keys(slot(category));
    std::vector<std::string> keys;
    // Walks all records, whose keys are pairs of category and key id. Asking for "ab" would also
    // list the ids stored under "abc", and the same id could appear twice.
    for (const auto& [record, value] : *inner_.records()) {
      if (record.first.starts_with(category)) keys.push_back(record.second);
    }
    return keys;
  }

  std::size_t size() const { return inner_.records()->size(); }

 private:
  // With key_id_only set, all categories fall together into the empty one, so the same id written
  // under two categories is a single record and the second write replaces the first.
  std::string slot(std::string_view category) const { return quirks_.key_id_only ? "" : std::string(category); }

  Quirks quirks_;
  MemoryStateStorage inner_;
};

TEST(StorageConformance, ACorrectProviderPassesEveryCheckAndIsLeftEmpty) {
  MemoryStateStorage storage;
  EXPECT_EQ(run_storage_conformance(storage), kAllPassed);
  // The probe records must be gone afterwards, so running the checks leaves nothing behind in a
  // store that deletes properly.
  EXPECT_TRUE(storage.records()->empty());
}

// Builds the inside of the "passed" array: all check names in report order, less the ones given.
// The caller adds the brackets.
std::string passed_except(std::initializer_list<std::string_view> failed) {
  std::string out;
  for (std::string_view name :
       {"key_types_are_separate_namespaces", "store_then_load", "binary_values_round_trip",
        "empty_value_is_not_missing", "store_overwrites", "absent_key_loads_as_none",
        "delete_removes_and_is_idempotent", "list_keys_is_accurate_and_scoped", "unused_key_type_lists_empty",
        "composed_key_ids_round_trip", "long_key_ids_round_trip", "large_records_round_trip",
        "listed_records_can_all_be_deleted"}) {
    if (std::ranges::find(failed, name) != failed.end()) continue;
    // The first name gets only its opening quote and later ones a comma before it, giving "a","b"
    // with no comma at either end.
    out += (out.empty() ? "\"" : ",\"") + std::string(name) + "\"";
  }
  return out;
}

TEST(StorageConformance, EachFaultyProviderGetsItsExactReport) {
  struct Case {
    std::string name;
    Quirks quirks;
    std::string report;
  };
  // The first three providers fail the separation check, so their passed list is empty and nothing
  // after it is reported. The others get past it and lose only the checks their fault touches.
  // Loading absent keys as NotFound costs two, because the load after a delete is also a load of
  // an absent key.
  const std::vector<Case> cases = {
      {"keyed by id alone", {.key_id_only = true},
       R"({"passed":[],"failures":[{"check":"key_types_are_separate_namespaces","detail":"the same key id in two )"
       R"(key types collided: a write under one replaced the other"}]})"},
      {"listing by prefix", {.listing_by_prefix = true},
       R"({"passed":[],"failures":[{"check":"key_types_are_separate_namespaces","detail":"list_keys named a )"
       R"(record written under another key type"}]})"},
      {"store always fails", {.store_fails = true},
       R"({"passed":[],"failures":[{"check":"key_types_are_separate_namespaces","detail":"store failed, so )"
       R"(isolation could not be checked and nothing was deleted: Failed to store protocol state: Store failed"}]})"},
      {"absent loads as not found", {.absent_is_not_found = true},
       "{\"passed\":[" + passed_except({"absent_key_loads_as_none", "delete_removes_and_is_idempotent"}) +
           R"(],"failures":[{"check":"absent_key_loads_as_none","detail":"absent keys must load as Ok(None), not )"
           R"(NotFound"},{"check":"delete_removes_and_is_idempotent","detail":"load after delete failed: Protocol )"
           R"(state entry not found: deletable"}]})"},
      {"empty is none", {.empty_is_none = true},
       "{\"passed\":[" + passed_except({"empty_value_is_not_missing"}) +
           R"(],"failures":[{"check":"empty_value_is_not_missing","detail":"stored value loaded back as missing"}]})"},
      {"1 MiB cap", {.one_mib_cap = true},
       "{\"passed\":[" + passed_except({"large_records_round_trip"}) +
           R"(],"failures":[{"check":"large_records_round_trip","detail":"store of a large record failed: Failed )"
           R"(to store protocol state: too large"}]})"},
      {"refuses absent delete", {.refuses_absent_delete = true},
       "{\"passed\":[" + passed_except({"delete_removes_and_is_idempotent"}) +
           R"(],"failures":[{"check":"delete_removes_and_is_idempotent","detail":"second delete must succeed, got: )"
           R"(Failed to delete protocol state: Delete failed"}]})"},
  };
  for (const Case& c : cases) {
    // Each case gets its own store, so records left by one provider cannot affect the next report.
    QuirkyStorage storage(c.quirks);
    EXPECT_EQ(run_storage_conformance(storage), c.report) << c.name;
  }
}

// A delete that only claims to work shows wherever a check looks again afterwards: loading the
// key, listing the keys, and deleting everything listed. Separation itself still holds, so the
// later checks do run.
TEST(StorageConformance, DeleteThatKeepsTheValueFailsThreeChecks) {
  QuirkyStorage storage({.delete_keeps_value = true});
  // Takes the report as a structure instead of text, so single failures can be picked out by
  // position.
  const ConformanceReport report = run_checks(storage);
  ASSERT_EQ(report.failures.size(), 3U);
  EXPECT_EQ(report.failures[0].check, "delete_removes_and_is_idempotent");
  EXPECT_EQ(report.failures[0].detail, "value survived a delete");
  EXPECT_EQ(report.failures[1].detail, "list_keys named a deleted record");
  // Nine probe records and check 1's shared key id were never removed.
  EXPECT_EQ(report.failures[2].detail, "10 records survived a listed delete in storage_conformance_probe");
}

TEST(StorageConformance, IsolationProbeMatchesWholeKeyIdsOnly) {
  // One whole match anywhere in the list is enough. An extra trailing character or a capital
  // letter makes it another key, and an empty list holds no probe.
  EXPECT_TRUE(keys_contain_isolation_probe({"a", "storage_conformance_isolation_listing"}));
  EXPECT_FALSE(keys_contain_isolation_probe({"storage_conformance_isolation_listingx"}));
  EXPECT_FALSE(keys_contain_isolation_probe({"Storage_conformance_isolation_listing"}));
  EXPECT_FALSE(keys_contain_isolation_probe({}));
}

}  // namespace
}  // namespace velkor::protocol
