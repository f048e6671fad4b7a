// The MLS storage interface: a key-value store of byte values under
// (namespace, key) text pairs, shared by the MLS manager, the storage
// adapter and the secure-session layer through one reference-counted
// handle. Implementations guard their own state; calls arrive from
// whichever host thread made the engine call.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mls/mls_error.h"
#include "platform/base/bytes.h"

namespace velkor::mls {

class MlsStorageBackend {
 public:
  virtual ~MlsStorageBackend() = default;

  // Replaces any value stored under (name_space, key); an empty value is a value.
  virtual std::expected<void, MlsStorageError> store(std::string_view name_space, std::string_view key,
                                                     ByteView value) = 0;
  // Absent (not an error) when nothing is stored; a stored empty value
  // comes back empty.
  virtual std::expected<std::optional<Bytes>, MlsStorageError> load(std::string_view name_space,
                                                                    std::string_view key) = 0;
  // Deleting a key that is not stored succeeds.
  virtual std::expected<void, MlsStorageError> delete_key(std::string_view name_space, std::string_view key) = 0;
  // Exactly the keys stored in the namespace, in no fixed order.
  virtual std::expected<std::vector<std::string>, MlsStorageError> list_keys(std::string_view name_space) = 0;

  // load, reporting whether a value came back; a load failure as is.
  virtual std::expected<bool, MlsStorageError> exists(std::string_view name_space, std::string_view key);
  // list_keys (its failure returned before anything is deleted), then
  // delete_key of each key in the order listed; the first failing delete is
  // returned and the keys after it are left.
  virtual std::expected<void, MlsStorageError> delete_namespace(std::string_view name_space);
};

using SharedMlsStorage = std::shared_ptr<MlsStorageBackend>;

}  // namespace velkor::mls
