/*
 * Judges whether the records in a state store can be opened with the record key held by the MLS
 * store. pairing_verdict compares the pair ids first and falls back to probe_records, which
 * samples the sealed categories on disk. check_state_pairing then turns the resulting verdict into
 * success or an error. A single record that opens settles the question, so reading stops there.
 */
#include "file_store/pair/state_probe.h"

#include <cerrno>
#include <variant>

#include "file_store/log_targets.h"
#include "file_store/mls/mls_file_store.h"
#include "file_store/records/file_primitives.h"
#include "file_store/records/record_frame.h"
#include "file_store/records/store_names.h"
#include "file_store/state/state_file_store.h"
#include "mls/storage/record_key_store.h"
#include "platform/log/log.h"
#include "protocol/storage/protocol_state_category.h"

namespace velkor::file_store {
namespace {

using mls::RecordKeyLoad;

// What one category's records said.
enum class CategoryProbe : std::uint8_t { NoRecord, RecordOpens, RecordsDoNotOpen };

}  // namespace

// Goes through the sealed categories in index order and returns Opens at the first record that
// opens. Only when none does are the categories' results combined into Empty, Foreign or
// KeyDamaged.
std::expected<StateProbe, FileStoreError> StateFileStore::probe_records(MlsFileStore& mls) {
  std::lock_guard guard(lock_);
  if (!store_lock_->held()) return std::unexpected(FileStoreError::closed(dir_.string()));

  RecordKeyLoad loaded = mls::load_protocol_state_record_key(mls);
  // Failing to load the key says nothing about the records, so it is an error of its own and not a
  // verdict.
  if (auto* failed = std::get_if<RecordKeyLoad::Failed>(&loaded.outcome)) {
    return std::unexpected(FileStoreError::record_key_unreadable(failed->error.display()));
  }
  const auto* present = std::get_if<RecordKeyLoad::Present>(&loaded.outcome);
  // Without a usable key no record can open, so one well-formed record per category is enough to
  // show that records exist.
  const std::size_t allowance = present ? kProbeRecordsPerCategory : 1;

  FileSystem& fs = *services_.fs;
  bool records_seen = false;
  for (std::size_t index = 0; index < protocol::kProtocolStateCategoryCount; ++index) {
    const auto category = static_cast<protocol::ProtocolStateCategory>(index);
    // Categories that are not sealed carry no evidence about the key.
    if (!protocol::is_sealed(category)) continue;
    const std::string_view name = protocol::category_name(category);
    const std::filesystem::path type_directory = type_dir(name);
    auto listing = fs.open_directory(type_directory.string());
    if (!listing) {
      // A category whose directory does not exist simply has no records.
      if (listing.error().code == ENOENT) continue;
      return std::unexpected(FileStoreError::directory_unusable(type_directory.string(), listing.error()));
    }
    CategoryProbe outcome = CategoryProbe::NoRecord;
    std::size_t counted = 0;
    // Reading stops at the allowance or the first record that opens; the rest of the listing is not needed.
    for (std::size_t examined = 0; examined < kListingEntryLimit && counted < allowance &&
                                   outcome != CategoryProbe::RecordOpens;) {
      auto entry = (*listing)->next();
      if (!entry) return std::unexpected(FileStoreError::directory_unusable(type_directory.string(), entry.error()));
      if (!entry->has_value()) break;
      const DirEntry& found = **entry;
      if (!name_has_prefix(found.name, kStateEntryPrefix)) continue;
      // Counts names with the entry prefix, whether or not they prove to be records, so a
      // directory full of unusable files still ends the loop at kListingEntryLimit.
      ++examined;
      if (entry_type(fs, type_directory, found) != EntryType::Regular) continue;
      const std::filesystem::path path = type_directory / found.name;
      auto read = read_capped(fs, path, kStateEntryCeiling);
      if (!read) return std::unexpected(FileStoreError::directory_unusable(path.string(), read.error()));
      // A file that vanished after the listing or is over the ceiling is passed over and does not
      // use up the allowance.
      if (read->kind != CappedRead::Kind::Bytes) continue;
      const auto frame = parse_record_frame(read->data);
      // A file that does not parse, or whose frame names another type than this category, is no
      // evidence either way and is not counted.
      if (!frame || frame->type != name) continue;
      ++counted;
      // Set before the key is tried, so the category counts as holding records even when there is
      // no key to try.
      outcome = CategoryProbe::RecordsDoNotOpen;
      if (present && protocol::record_opens_under_key(present->key.view(), name, frame->key, read->data,
                                                      frame->value_offset)) {
        outcome = CategoryProbe::RecordOpens;
      }
    }
    if (outcome == CategoryProbe::RecordOpens) return StateProbe::Opens;
    records_seen = records_seen || outcome == CategoryProbe::RecordsDoNotOpen;
  }
  if (!records_seen) return StateProbe::Empty;
  // Foreign covers two cases here: a present key that opened nothing, and no stored key at all
  // beside existing records.
  return std::holds_alternative<RecordKeyLoad::NotAKey>(loaded.outcome) ? StateProbe::KeyDamaged
                                                                         : StateProbe::Foreign;
}

std::expected<StateProbe, FileStoreError> pairing_verdict(StateFileStore& state, MlsFileStore& mls,
                                                          const PairingRead& pairing) {
  auto state_id = state.read_pairing();
  if (!state_id) return std::unexpected(std::move(state_id.error()));
  // Without an id on both sides there is nothing to compare, and the records alone decide.
  if (!*state_id || pairing.kind != PairingRead::Kind::Present) return state.probe_records(mls);
  if (**state_id == pairing.id) return StateProbe::Opens;
  auto probe = state.probe_records(mls);
  if (!probe) return probe;
  // Differing ids leave only two answers. Empty and KeyDamaged also become Foreign, so a damaged
  // key combined with differing ids is refused by check_state_pairing instead of passing with a
  // warning.
  return *probe == StateProbe::Opens ? StateProbe::Opens : StateProbe::Foreign;
}

// Foreign is the one verdict that stops the opening; mls_root serves only to name the other store
// in that error.
std::expected<void, FileStoreError> check_state_pairing(StateProbe verdict, const std::filesystem::path& state_dir,
                                                        std::string_view mls_root) {
  switch (verdict) {
    case StateProbe::Empty:
    case StateProbe::Opens: return {};
    case StateProbe::Foreign:
      return std::unexpected(FileStoreError::state_of_another_identity(state_dir.string(), std::string(mls_root)));
    case StateProbe::KeyDamaged:
      platform::log::warn(kPairLogTarget,
                          "the protocol-state record key is damaged: the sealed state beside it cannot be opened "
                          "again, and the engine will settle it as failed",
                          {platform::log::field("state", state_dir.string())});
      return {};
  }
  return {};
}

}  // namespace velkor::file_store
