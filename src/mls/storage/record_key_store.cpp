/*
 * Fills the record key slot from secure storage, creating the key when there is none. Loading only
 * sorts what it finds into four outcomes and changes nothing; establish_record_key then decides. A
 * present key is installed, a missing or unusable one is replaced by a fresh random key, and a
 * failed load is returned without writing to the storage.
 */
#include "mls/storage/record_key_store.h"

#include <fmt/format.h>

#include "platform/base/internal_fault.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"

namespace velkor::mls {

namespace crypto = platform::crypto;
namespace log = platform::log;

namespace {

using protocol::kRecordKeyName;
using protocol::kRecordKeyNamespace;
using protocol::kRecordKeySize;
using protocol::kStorageLogTarget;
using protocol::RecordKeySlot;
using protocol::SecureStorageKind;

void warn_no_key(std::string message, const MlsStorageError& error) {
  log::warn(kStorageLogTarget, std::move(message), {log::field("error", error.display())});
}

constexpr std::string_view kNotStored =
    "Failed to persist protocol state record key; sensitive protocol state will not be persisted this session";

std::expected<void, MlsError> generate_and_store(RecordKeySlot& slot, MlsStorageBackend& secure_storage,
                                                 crypto::RandomSource& random) {
  // Storing comes before installing, so the slot never holds a key that would be gone after a
  // restart along with every record sealed under it.
  crypto::SecretBytes fresh(kRecordKeySize);
  try {
    // A failing random source throws; it is turned into a returned error here, before anything is
    // stored.
    random.fill(fresh.mutable_view());
  } catch (const InternalFault& fault) {
    log::warn(kStorageLogTarget, std::string(kNotStored), {log::field("error", fault.what())});
    return std::unexpected(MlsError::with_text(MlsError::Kind::CryptoGeneration, fault.what()));
  }
  if (auto stored = secure_storage.store(kRecordKeyNamespace, kRecordKeyName, fresh.view()); !stored) {
    warn_no_key(std::string(kNotStored), stored.error());
    return std::unexpected(MlsError::storage_error(std::move(stored.error())));  // `fresh` wipes itself
  }
  log::info(kStorageLogTarget, "Generated and persisted per-install protocol state record key");
  slot.install(fresh.view());
  return {};
}

}  // namespace

RecordKeyLoad load_protocol_state_record_key(MlsStorageBackend& secure_storage) {
  auto loaded = secure_storage.load(kRecordKeyNamespace, kRecordKeyName);
  if (!loaded) {
    // Corruption is kept apart from other failures, with the storage's error in `reported`,
    // because whether it permits regeneration depends on the kind of storage.
    if (loaded.error().kind == MlsStorageError::Kind::CorruptedData) {
      return {RecordKeyLoad::NotAKey{loaded.error().display(), loaded.error()}};
    }
    return {RecordKeyLoad::Failed{std::move(loaded.error())}};
  }
  if (!loaded->has_value()) return {RecordKeyLoad::Missing{}};
  Bytes& value = **loaded;
  RecordKeyLoad result;
  // Length is the only test. A stored empty value is therefore NotAKey, not Missing.
  if (value.size() == kRecordKeySize) {
    result.outcome = RecordKeyLoad::Present{crypto::SecretBytes(value)};
  } else {
    result.outcome =
        RecordKeyLoad::NotAKey{fmt::format("stored key is {} bytes, expected {}", value.size(), kRecordKeySize), {}};
  }
  // Reached for both outcomes, so bytes of the wrong length are wiped too.
  crypto::wipe(value);
  return result;
}

std::expected<void, MlsError> establish_record_key(RecordKeySlot& slot, MlsStorageBackend* secure_storage,
                                                   SecureStorageKind kind, crypto::RandomSource& random) {
  // Cleared first so that every early return below leaves no earlier key in place.
  slot.clear();
  // Success here comes with an empty slot, so the result alone does not tell the caller that a key
  // exists.
  if (secure_storage == nullptr) return {};
  RecordKeyLoad loaded = load_protocol_state_record_key(*secure_storage);
  if (auto* present = std::get_if<RecordKeyLoad::Present>(&loaded.outcome)) {
    slot.install(present->key.view());
    log::debug(kStorageLogTarget, "Restored protocol state record key from secure storage");
    return {};
  }
  auto* not_a_key = std::get_if<RecordKeyLoad::NotAKey>(&loaded.outcome);
  // Applies only to corruption reported by a Host storage. A wrong length, or a report from
  // another kind, goes on to regeneration.
  if (not_a_key != nullptr && not_a_key->reported && kind == SecureStorageKind::Host) {
    // A keystore may call a value corrupted for a passing reason; replacing
    // the key on that word would make every sealed record unreadable.
    loaded.outcome = RecordKeyLoad::Failed{*not_a_key->reported};
    // The assignment destroyed the alternative this pointed to. Null also keeps the regeneration
    // warning from running.
    not_a_key = nullptr;
  }
  if (auto* failed = std::get_if<RecordKeyLoad::Failed>(&loaded.outcome)) {
    warn_no_key(
        "Failed to load protocol state record key; sensitive protocol state will not be persisted this session",
        failed->error);
    return std::unexpected(MlsError::storage_error(std::move(failed->error)));
  }
  if (not_a_key != nullptr) {
    log::warn(kStorageLogTarget,
              "Protocol state record key is not a key and cannot be recovered; regenerating. Every record sealed "
              "under the old key is unrecoverable and will be settled as failed on restore; this is not routine "
              "key generation",
              {log::field("reason", not_a_key->reason)});
  }
  // Reached for Missing and for NotAKey; in the second case the store overwrites the unusable
  // value.
  return generate_and_store(slot, *secure_storage, random);
}

}  // namespace velkor::mls
