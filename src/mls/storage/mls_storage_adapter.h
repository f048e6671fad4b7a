// The MLS implementation's storage over the MLS storage backend: each
// library storage operation becomes exactly one backend call on a fixed
// namespace, under the SHA-256 of the key object's compact JSON, with the
// value as compact JSON. The only state beyond the backend handle is a
// small cache of the backend keys of group keys (every group load asks for
// the same few), guarded by its own mutex; the backend's thread-safety is
// its own.
#pragma once

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "mls/mls_error.h"
#include "mls/storage/mls_storage_backend.h"
#include "platform/mls/mls_lib_error.h"
#include "platform/mls/storage_provider.h"

namespace velkor::mls {

class MlsStorageAdapter final : public platform::mls::StorageProvider {
 public:
  explicit MlsStorageAdapter(SharedMlsStorage backend) : backend_(std::move(backend)) {}

  // A failure is a library error whose cause is the MlsError: Storage with
  // the backend's error, or Deserialization with the JSON reader's text.
  std::expected<void, platform::mls::MlsLibError> write(platform::mls::StorageEntry entry,
                                                        const platform::mls::StorageKey& key,
                                                        const platform::mls::JsonWritable& value) override;
  std::expected<bool, platform::mls::MlsLibError> read(platform::mls::StorageEntry entry,
                                                       const platform::mls::StorageKey& key,
                                                       platform::mls::JsonReadable& value) override;
  std::expected<void, platform::mls::MlsLibError> remove(platform::mls::StorageEntry entry,
                                                         const platform::mls::StorageKey& key) override;

 private:
  // storage_key(key), served from the cache for a group key.
  std::string backend_key(const platform::mls::StorageKey& key);

  SharedMlsStorage backend_;
  std::mutex group_keys_mutex_;
  std::map<Bytes, std::string> group_keys_;  // group id -> backend key
};

// The namespace of a library entry.
std::string_view storage_namespace(platform::mls::StorageEntry entry);
// The compact JSON of a key object, e.g. {"value":{"vec":[97,98]}}.
std::string key_object_json(const platform::mls::StorageKey& key);
// The backend key: SHA-256 of key_object_json as 64 lower-case hex digits.
std::string storage_key(const platform::mls::StorageKey& key);

// The MlsError a library failure carries when it came from the adapter.
std::optional<MlsError> adapter_error(const platform::mls::MlsLibError& error);

}  // namespace velkor::mls
