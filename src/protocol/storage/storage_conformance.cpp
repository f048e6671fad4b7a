/*
 * Puts a storage through a series of writes, loads, listings and deletes under probe categories
 * and reports which checks held. Each check returns a detail text, empty for a pass, which
 * ConformanceReport::record files under passed or failures. The checks share the records they
 * leave in the storage, so their order in run() matters: the listing check looks for keys written
 * earlier. Isolation comes first and ends the run if it fails, because the later sweeps delete
 * whatever a listing names.
 */
#include "protocol/storage/storage_conformance.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <optional>

#include "platform/json/writer.h"
#include "platform/text/debug_quote.h"

namespace velkor::protocol {

namespace {

// None of the probe categories is in the protocol-state category table. kOther begins with kMain's
// name and kSuffixed ends with it, so a store that matches categories by prefix or suffix shows up
// in the isolation check.
constexpr std::string_view kMain = "storage_conformance_probe";
constexpr std::string_view kOther = "storage_conformance_probe_other";
constexpr std::string_view kSuffixed = "suffixed_storage_conformance_probe";
constexpr std::string_view kUnused = "storage_conformance_probe_unused";
constexpr std::string_view kSharedId = "storage_conformance_isolation";
// Slashes, a dot and an underscore test a store that turns key ids into paths or escapes them.
constexpr std::string_view kComposedId = "space-1/doc.name_2/000000000000002a";
constexpr std::size_t kLargeSize = 4194304;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// 274 characters: two parts of 128, two slashes and 16 hex digits.
std::string long_key_id() { return std::string(128, 's') + "/" + std::string(128, 'd') + "/ffffffffffffffff"; }

bool contains(const std::vector<std::string>& keys, std::string_view key) {
  return std::ranges::find(keys, key) != keys.end();
}

class Checker {
 public:
  explicit Checker(ProtocolStateStorage& storage) : storage_(storage) {}

  ConformanceReport run() {
    report_.record("key_types_are_separate_namespaces", check_isolation());
    // With categories that run together, list_keys(kMain) could name records that are not probes,
    // and the sweep would then delete them. Stopping here keeps that from happening.
    if (!report_.failures.empty()) return std::move(report_);
    // Clears what an earlier, interrupted run may have left, which would otherwise upset the exact
    // listing of kOther.
    sweep_probe_categories();
    report_.record("store_then_load", store_and_check("basic", bytes_of("hello")));
    // Holds each byte value from 0 to 255 once, so a store that stops at a zero byte or treats
    // values as text is caught.
    Bytes every_byte(256);
    for (std::size_t i = 0; i < every_byte.size(); ++i) every_byte[i] = static_cast<std::uint8_t>(i);
    report_.record("binary_values_round_trip", store_and_check("binary", every_byte));
    // The load must give a value of zero bytes, not an absent one.
    report_.record("empty_value_is_not_missing", store_and_check("empty", {}));
    report_.record("store_overwrites", check_overwrite());
    report_.record("absent_key_loads_as_none", check_absent());
    report_.record("delete_removes_and_is_idempotent", check_delete());
    report_.record("list_keys_is_accurate_and_scoped", check_listing());
    report_.record("unused_key_type_lists_empty", check_unused());
    report_.record("composed_key_ids_round_trip", check_composed());
    report_.record("long_key_ids_round_trip", check_long());
    report_.record("large_records_round_trip", check_large());
    // Deletes by listed name everything the checks wrote under kMain and kOther; the check after
    // it lists again to see whether anything stayed.
    sweep_probe_categories();
    report_.record("listed_records_can_all_be_deleted", check_all_deleted());
    return std::move(report_);
  }

 private:
  std::string check_isolation() {
    // The order matters: "mine" is written after "theirs" under the same key id, so a store that
    // ignores the category has replaced the first value by the time kOther is loaded.
    const std::array<std::pair<std::string_view, std::string_view>, 4> writes = {{{kOther, kSharedId},
                                                                                  {kMain, kSharedId},
                                                                                  {kOther, kIsolationListingProbe},
                                                                                  {kSuffixed, kIsolationListingProbe}}};
    const std::array<std::string_view, 4> values = {"theirs", "mine", "x", "x"};
    std::string detail;
    for (std::size_t i = 0; i < writes.size() && detail.empty(); ++i) {
      if (auto stored = storage_.store(writes[i].first, writes[i].second, bytes_of(values[i])); !stored) {
        detail = "store failed, so isolation could not be checked and nothing was deleted: " + stored.error().display();
      }
    }
    // Only a proven collision fails here. A failed load or a missing value is not reported by this
    // check.
    if (detail.empty()) {
      auto loaded = storage_.load(kOther, kSharedId);
      if (loaded && loaded->has_value() && **loaded == bytes_of("mine")) {
        detail = "the same key id in two key types collided: a write under one replaced the other";
      }
    }
    // The listing probe is written under kOther and kSuffixed but not under kMain, so finding it
    // in kMain's listing means that categories leak.
    if (detail.empty()) {
      auto keys = storage_.list_keys(kMain);
      if (keys && keys_contain_isolation_probe(*keys)) {
        detail = "list_keys named a record written under another key type";
      }
    }
    // Deletes by the exact names written above instead of by listing, since a leaking listing
    // could name other records. It is also the only cleanup for kSuffixed, which the sweeps don't
    // visit.
    for (const auto& [category, key_id] : {std::pair{kMain, kSharedId}, std::pair{kOther, kSharedId},
                                           std::pair{kOther, kIsolationListingProbe},
                                           std::pair{kSuffixed, kIsolationListingProbe}}) {
      (void)storage_.delete_record(category, key_id);
    }
    return detail;
  }

  // Errors are ignored here; after the final sweep, check_all_deleted reports a failing listing or
  // records that stayed.
  void sweep_probe_categories() {
    for (std::string_view category : {kMain, kOther}) {
      auto keys = storage_.list_keys(category);
      if (!keys) continue;
      for (const std::string& key_id : *keys) (void)storage_.delete_record(category, key_id);
    }
  }

  // Keeps a failed load, a missing value and differing contents apart in the detail text; an empty
  // text means the value matched.
  std::string check_loaded_value(std::string_view key_id, ByteView expected) {
    auto loaded = storage_.load(kMain, key_id);
    if (!loaded) return "load failed: " + loaded.error().display();
    if (!loaded->has_value()) return "stored value loaded back as missing";
    const Bytes& value = **loaded;
    if (!std::ranges::equal(value, expected)) {
      return fmt::format("loaded {} bytes, expected {} (contents differ)", value.size(), expected.size());
    }
    return {};
  }

  // The failure prefix is used only when the store itself fails; load problems carry the texts of
  // check_loaded_value.
  std::string store_and_check(std::string_view key_id, ByteView value, std::string_view failure = "store failed: ") {
    if (auto stored = storage_.store(kMain, key_id, value); !stored) {
      return std::string(failure) + stored.error().display();
    }
    return check_loaded_value(key_id, value);
  }

  std::string check_overwrite() {
    if (auto stored = storage_.store(kMain, "overwrite", bytes_of("first")); !stored) {
      return "store failed: " + stored.error().display();
    }
    // The two values differ in length, so a store that keeps the old one is reported as "loaded 5
    // bytes, expected 6".
    return store_and_check("overwrite", bytes_of("second"));
  }

  std::string check_absent() {
    auto loaded = storage_.load(kMain, "never_written");
    if (loaded) return loaded->has_value() ? "a key that was never written returned a value" : "";
    // Stricter than read_protocol_state_record, which takes NotFound as absent: a storage that
    // answers so works there but fails this check.
    if (loaded.error().kind == StateStoreError::Kind::NotFound) {
      return "absent keys must load as Ok(None), not NotFound";
    }
    return "load of an absent key failed: " + loaded.error().display();
  }

  // Leaves "deletable" deleted, and check_listing later relies on that to see whether a listing
  // still names removed records.
  std::string check_delete() {
    auto stored = storage_.store(kMain, "deletable", bytes_of("x"));
    if (!stored) return "store/delete failed: " + stored.error().display();
    if (auto deleted = storage_.delete_record(kMain, "deletable"); !deleted) {
      return "store/delete failed: " + deleted.error().display();
    }
    auto loaded = storage_.load(kMain, "deletable");
    if (!loaded) return "load after delete failed: " + loaded.error().display();
    if (loaded->has_value()) return "value survived a delete";
    if (auto again = storage_.delete_record(kMain, "deletable"); !again) {
      return "second delete must succeed, got: " + again.error().display();
    }
    return {};
  }

  std::string check_listing() {
    for (auto [category, value] : {std::pair{kMain, "mine"}, std::pair{kOther, "theirs"}}) {
      if (auto stored = storage_.store(category, "shared_id", bytes_of(value)); !stored) {
        return "store failed: " + stored.error().display();
      }
    }
    auto keys = storage_.list_keys(kMain);
    if (!keys) return "list_keys failed: " + keys.error().display();
    // Apart from "shared_id", these keys come from the earlier checks in run(). Renaming a key
    // there or moving this check before them makes it fail.
    for (std::string_view expected : {"basic", "binary", "empty", "overwrite", "shared_id"}) {
      if (!contains(*keys, expected)) return fmt::format("list_keys omitted {}", expected);
    }
    if (contains(*keys, "deletable")) return "list_keys named a deleted record";
    auto others = storage_.list_keys(kOther);
    if (!others) return "list_keys failed: " + others.error().display();
    // Compares the whole list, as "shared_id" is the one record kOther should hold after the first
    // sweep. A leaked, leftover or repeated key fails alike.
    if (*others != std::vector<std::string>{"shared_id"}) {
      return "list_keys leaked across key types: " + platform::text::debug_quoted_list(*others);
    }
    return {};
  }

  std::string check_unused() {
    // No check writes under this category. The storage must answer with an empty list, not an
    // error, for a category it has not seen.
    auto keys = storage_.list_keys(kUnused);
    if (!keys) return "list_keys on an unused key type failed: " + keys.error().display();
    if (!keys->empty()) return fmt::format("an unused key type listed {} keys", keys->size());
    return {};
  }

  std::string check_composed() {
    std::string detail =
        store_and_check(kComposedId, bytes_of("composed"), "store with a composed key failed: ");
    if (!detail.empty()) return detail;
    auto keys = storage_.list_keys(kMain);
    if (!keys) return "list_keys failed: " + keys.error().display();
    // A store that encodes key ids has to decode them when listing; otherwise the listed name
    // would not work for a later load or delete.
    if (!contains(*keys, kComposedId)) return "list_keys did not return a composed key verbatim";
    return {};
  }

  std::string check_long() {
    return store_and_check(long_key_id(), bytes_of("long"), "store with a long key failed: ");
  }

  std::string check_large() {
    // The same size as kProtocolStateValueLimit, the largest value the write path accepts.
    large_ = Bytes(kLargeSize, 0xA5);
    return store_and_check("large", large_, "store of a large record failed: ");
  }

  // Relies on the sweep just before it. A key that was listed but could not be deleted under that
  // name is still listed here and counted.
  std::string check_all_deleted() {
    for (std::string_view category : {kMain, kOther}) {
      auto keys = storage_.list_keys(category);
      if (!keys) return "list_keys failed: " + keys.error().display();
      if (!keys->empty()) return fmt::format("{} records survived a listed delete in {}", keys->size(), category);
    }
    return {};
  }

  ProtocolStateStorage& storage_;
  ConformanceReport report_;
  Bytes large_;  // kept to the end of the run
};

}  // namespace

// Looks for the exact probe key id, so other keys in the listing don't matter.
bool keys_contain_isolation_probe(const std::vector<std::string>& keys) {
  return contains(keys, kIsolationListingProbe);
}

void ConformanceReport::record(std::string_view name, std::string detail) {
  // The empty text is the pass signal for all checks, so a failing check must return some text.
  if (detail.empty()) {
    passed.emplace_back(name);
  } else {
    failures.push_back(Failure{std::string(name), std::move(detail)});
  }
}

// Names and failures appear in the order the checks ran. After a failed isolation check, "passed"
// is empty and "failures" has one entry.
std::string ConformanceReport::to_json() const {
  platform::json::Writer out;
  out.begin_object().key("passed").begin_array();
  for (const std::string& name : passed) out.string(name);
  out.end_array().key("failures").begin_array();
  for (const Failure& failure : failures) {
    out.begin_object().key("check").string(failure.check).key("detail").string(failure.detail).end_object();
  }
  out.end_array().end_object();
  return out.take();
}

ConformanceReport run_checks(ProtocolStateStorage& storage) { return Checker(storage).run(); }

std::string run_storage_conformance(ProtocolStateStorage& storage) {
  ConformanceReport report = run_checks(storage);
  // Covers only the writing of the JSON: an exception thrown while the checks run goes to the
  // caller. If writing fails, the results are lost and the fallback lists a single failure,
  // "report_serialization".
  try {
    return report.to_json();
  } catch (const std::exception& error) {
    std::string detail = error.what();
    std::ranges::replace(detail, '"', '\'');
    return R"({"passed":[],"failures":[{"check":"report_serialization","detail":")" + detail + "\"}]}";
  }
}

}  // namespace velkor::protocol
