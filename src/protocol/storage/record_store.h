// The one write path and the one read path of protocol-state records: the
// size limits, the category table's sealed-or-plain decision, sealing under
// the record key, and the deletion of unusable records within a delete
// share. Runs on the caller's thread; the caller holds the engine's
// protocol lock over the key slot.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <variant>

#include "platform/base/bytes.h"
#include "platform/crypto/random.h"
#include "protocol/storage/delete_budget.h"
#include "protocol/storage/protocol_state_storage.h"
#include "protocol/storage/record_key.h"
#include "protocol/storage/state_store_error.h"

namespace velkor::protocol {

// The largest value handed to the write path, and the largest plain stored value.
inline constexpr std::uint64_t kProtocolStateValueLimit = 4194304;
// The largest stored value of a sealed category.
inline constexpr std::uint64_t kSealedStateValueLimit = kProtocolStateValueLimit + kSealedRecordOverhead;

// Checks the size, then the category; stores plain values as they are and
// sealed ones under the record key. The storage's own error is returned
// unchanged; nothing is retried or logged.
std::expected<void, StateStoreError> store_protocol_state_record(
    ProtocolStateStorage& storage, const RecordKeySlot& record_key, std::string_view category,
    std::string_view key_id, ByteView value,
    platform::crypto::RandomSource& random = platform::crypto::system_random());

struct ProtocolStateRead {
  struct Present {
    Bytes value;  // opened when the category is sealed
  };
  struct Absent {};
  // Unusable (reported corrupt, oversized or failing to open): deleted, or
  // left in place when the share refused.
  struct Dropped {};
  // Sealed, but there is no record key: left in place.
  struct KeyUnavailable {};

  std::variant<Present, Absent, Dropped, KeyUnavailable> outcome;

  bool present() const { return std::holds_alternative<Present>(outcome); }
  Bytes* value() {
    auto* present = std::get_if<Present>(&outcome);
    return present != nullptr ? &present->value : nullptr;
  }
};

// Loads one record and judges it; deletes of unusable records are asked of
// `share` (none: always deleted) and their failures ignored. Load errors
// other than NotFound and Corrupted are returned.
std::expected<ProtocolStateRead, StateStoreError> read_protocol_state_record(ProtocolStateStorage& storage,
                                                                              const RecordKeySlot& record_key,
                                                                              std::string_view category,
                                                                              std::string_view key_id,
                                                                              DeleteShare* share);

}  // namespace velkor::protocol
