// The storage one data-layer operation works on: the resolved storage,
// held for the length of the operation, with the engine's record key that
// seals every data record. Not internally locked.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/bytes.h"
#include "protocol/storage/protocol_state_storage.h"
#include "protocol/storage/record_store.h"

namespace velkor::datastore {

inline constexpr std::string_view kDataLogTarget = "velkor::protocol::data";
// The largest value one record holds.
inline constexpr std::uint64_t kRecordLimit = protocol::kProtocolStateValueLimit;

class DataStorage {
 public:
  DataStorage(protocol::SharedProtocolStateStorage storage, const protocol::RecordKeySlot& record_key)
      : storage_(std::move(storage)), record_key_(&record_key) {}

  // Sealed under the record key, within the record limit.
  std::expected<void, protocol::StateStoreError> store(std::string_view category, std::string_view key,
                                                       ByteView value) const;
  // Opened; records that fail to open are deleted.
  std::expected<protocol::ProtocolStateRead, protocol::StateStoreError> read(std::string_view category,
                                                                             std::string_view key) const;
  // NotFound reads as no key.
  std::expected<std::vector<std::string>, protocol::StateStoreError> list_keys(std::string_view category) const;
  std::expected<void, protocol::StateStoreError> delete_record(std::string_view category, std::string_view key) const;

  const protocol::SharedProtocolStateStorage& shared() const { return storage_; }

 private:
  protocol::SharedProtocolStateStorage storage_;
  const protocol::RecordKeySlot* record_key_;
};

// Deletes the document's snapshot and every delta record (from `delta_keys`
// when given, else from a listing), going on past failures; the first
// failure's text. Removal records and sync records stay.
std::optional<std::string> delete_doc_records(const DataStorage& storage, std::string_view space, std::string_view doc,
                                              std::optional<std::span<const std::string>> delta_keys);

// Deletes every listed delta key of the document; failures are ignored.
void delete_delta_records(const DataStorage& storage, std::string_view space, std::string_view doc);

}  // namespace velkor::datastore
