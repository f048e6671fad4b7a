/*
 * Writes and reads protocol-state records, with the category table deciding whether the value
 * passes through the cipher. A write is checked for size, category and key before the storage is
 * touched, so a refused one leaves any earlier record in place. A read sorts what the storage
 * answers into present, absent, dropped or key unavailable, and hands unusable records to drop(),
 * which asks the delete share first.
 */
#include "protocol/storage/record_store.h"

#include <fmt/format.h>

#include "platform/crypto/secret_bytes.h"
#include "platform/log/log.h"
#include "protocol/storage/protocol_state_category.h"
#include "protocol/storage/sealed_record.h"
#include "protocol/log_targets.h"

namespace velkor::protocol {

namespace log = platform::log;

namespace {


std::vector<log::Field> record_fields(std::string_view category, std::string_view key_id) {
  return {log::field("key_type", category), log::field("key_id", key_id)};
}

// Answers Dropped whether the delete was refused by the share, failed or succeeded, so the caller
// can't tell from the result if the record is still stored.
ProtocolStateRead drop(ProtocolStateStorage& storage, std::string_view category, std::string_view key_id,
                       DeleteShare* share) {
  if (admit_delete(share)) {
    (void)storage.delete_record(category, key_id);  // a record that stays is met again next launch
  }
  return {ProtocolStateRead::Dropped{}};
}

}  // namespace

std::expected<void, StateStoreError> store_protocol_state_record(ProtocolStateStorage& storage,
                                                                  const RecordKeySlot& record_key,
                                                                  std::string_view category, std::string_view key_id,
                                                                  ByteView value,
                                                                  platform::crypto::RandomSource& random) {
  // The limit applies to the value before sealing. A value of exactly 4194304 bytes passes and, if
  // sealed, is stored as 4194336 bytes, which is just what the read path still accepts.
  if (value.size() > kProtocolStateValueLimit) {
    return std::unexpected(StateStoreError::store_failed(
        fmt::format("record is {} bytes, over the {} byte limit", value.size(), kProtocolStateValueLimit)));
  }
  // Stricter than the read path, which treats an unknown name as plain: a misspelt category fails
  // here instead of being written unsealed.
  const auto known = category_from_name(category);
  if (!known) {
    return std::unexpected(StateStoreError::store_failed(
        fmt::format("unknown protocol-state category '{}'; refusing to persist a record whose sensitivity has "
                    "not been decided",
                    category)));
  }
  if (!is_sealed(*known)) return storage.store(category, key_id, value);
  if (!record_key.present()) {
    return std::unexpected(
        StateStoreError::store_failed("protocol state record key unavailable; refusing to persist in the clear"));
  }
  auto sealed = seal_protocol_state_record(record_key.key(), category, key_id, value, random);
  if (!sealed) return std::unexpected(StateStoreError::store_failed("failed to seal protocol state record"));
  return storage.store(category, key_id, *sealed);
}

std::expected<ProtocolStateRead, StateStoreError> read_protocol_state_record(ProtocolStateStorage& storage,
                                                                              const RecordKeySlot& record_key,
                                                                              std::string_view category,
                                                                              std::string_view key_id,
                                                                              DeleteShare* share) {
  auto loaded = storage.load(category, key_id);
  if (!loaded) {
    // Only a Corrupted answer leads to a delete. Other failures, such as LoadFailed, go back to
    // the caller with the record untouched, as they don't show that its bytes are bad.
    switch (loaded.error().kind) {
      case StateStoreError::Kind::NotFound:
        return ProtocolStateRead{ProtocolStateRead::Absent{}};
      case StateStoreError::Kind::Corrupted: {
        auto fields = record_fields(category, key_id);
        fields.push_back(log::field("detail", loaded.error().display()));
        log::warn(kStorageLogTarget, "Protocol state record reported corrupt by its store; dropping", std::move(fields));
        return drop(storage, category, key_id, share);
      }
      default:
        return std::unexpected(std::move(loaded.error()));
    }
  }
  if (!loaded->has_value()) return ProtocolStateRead{ProtocolStateRead::Absent{}};
  Bytes& stored = **loaded;
  const bool sealed = is_sealed_category_name(category);
  const std::uint64_t limit = sealed ? kSealedStateValueLimit : kProtocolStateValueLimit;
  // Checked before the key, so an oversized sealed record is dropped even when no record key is
  // held.
  if (stored.size() > limit) {
    auto fields = record_fields(category, key_id);
    fields.push_back(log::field("len", std::uint64_t{stored.size()}));
    fields.push_back(log::field("limit", limit));
    log::warn(kStorageLogTarget, "Dropping oversized protocol state record", std::move(fields));
    return drop(storage, category, key_id, share);
  }
  if (!sealed) return ProtocolStateRead{ProtocolStateRead::Present{std::move(stored)}};
  // Without a key nothing can be said about the bytes, so the record is not dropped and the delete
  // share is not charged; it can still be opened once the key is present.
  if (!record_key.present()) {
    log::warn(kStorageLogTarget, "Protocol state record key unavailable; skipping sealed record", record_fields(category, key_id));
    return ProtocolStateRead{ProtocolStateRead::KeyUnavailable{}};
  }
  // Opening also fails for a record sealed under another key, or copied from another category or
  // key id, and such a record is dropped like a damaged one.
  auto opened = open_sealed_record(record_key.key(), category, key_id, stored);
  if (opened) return ProtocolStateRead{ProtocolStateRead::Present{std::move(*opened)}};
  // Feeds the log field only; the record is dropped either way. The length test comes first
  // because taking the first 4 bytes of a shorter value would be out of range.
  const bool looks_sealed =
      stored.size() >= 5 && as_text(ByteView(stored).first(kSealedRecordMagic.size())) == kSealedRecordMagic;
  auto fields = record_fields(category, key_id);
  fields.push_back(log::field("sealed", looks_sealed ? "true" : "false"));
  log::warn(kStorageLogTarget, "Protocol state record failed to open; deleting", std::move(fields));
  return drop(storage, category, key_id, share);
}

}  // namespace velkor::protocol
