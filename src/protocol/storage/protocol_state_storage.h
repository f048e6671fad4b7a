// ProtocolStateStorage: where protocol-state records live, as opaque byte
// values under (category name, key id). Served by the host's provider or a
// built-in file store; implementations guard their own state.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/bytes.h"
#include "protocol/storage/state_store_error.h"

namespace velkor::protocol {

class ProtocolStateStorage {
 public:
  virtual ~ProtocolStateStorage() = default;

  virtual std::expected<void, StateStoreError> store(std::string_view category, std::string_view key_id,
                                                     ByteView value) = 0;
  // Absent when nothing is stored (some stores answer NotFound instead).
  virtual std::expected<std::optional<Bytes>, StateStoreError> load(std::string_view category,
                                                                    std::string_view key_id) = 0;
  virtual std::expected<void, StateStoreError> delete_record(std::string_view category, std::string_view key_id) = 0;
  virtual std::expected<std::vector<std::string>, StateStoreError> list_keys(std::string_view category) = 0;
};

using SharedProtocolStateStorage = std::shared_ptr<ProtocolStateStorage>;

}  // namespace velkor::protocol
