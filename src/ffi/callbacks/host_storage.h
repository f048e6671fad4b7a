// The host's storage providers as the engine's storage interfaces:
// HostMlsStorage over an MlsStorageProvider, HostStateStorage over a
// ProtocolStateStorageProvider. One host call per operation on the calling
// thread, arguments copied, the host's StorageError translated (the
// operation picks the variant, the host's index the text). No state beyond
// the provider handle, no lock, no retry, no log.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "ffi/callbacks/callback_proxies.h"
#include "ffi/callbacks/storage_error.h"
#include "mls/storage/mls_storage_backend.h"
#include "protocol/storage/protocol_state_storage.h"

namespace velkor::ffi {

enum class StorageOperation : std::uint8_t { Store, Load, Delete, ListKeys };

// Index 0–2: the operation's failure with "Store failed" / "Load failed" /
// "Delete failed" (a listing's is a load failure); 3: not found carrying
// the key (empty for a listing); 4: corrupted, "Data corrupted".
mls::MlsStorageError to_mls_storage_error(StorageOperation operation, StorageError error, std::string_view key);
protocol::StateStoreError to_state_store_error(StorageOperation operation, StorageError error, std::string_view key);

class HostMlsStorage final : public mls::MlsStorageBackend {
 public:
  explicit HostMlsStorage(std::shared_ptr<MlsStorageProviderProxy> provider) : provider_(std::move(provider)) {}

  std::expected<void, mls::MlsStorageError> store(std::string_view name_space, std::string_view key,
                                                  ByteView value) override;
  std::expected<std::optional<Bytes>, mls::MlsStorageError> load(std::string_view name_space,
                                                                 std::string_view key) override;
  std::expected<void, mls::MlsStorageError> delete_key(std::string_view name_space, std::string_view key) override;
  std::expected<std::vector<std::string>, mls::MlsStorageError> list_keys(std::string_view name_space) override;

 private:
  std::shared_ptr<MlsStorageProviderProxy> provider_;
};

class HostStateStorage final : public protocol::ProtocolStateStorage {
 public:
  explicit HostStateStorage(std::shared_ptr<ProtocolStateStorageProviderProxy> provider)
      : provider_(std::move(provider)) {}

  std::expected<void, protocol::StateStoreError> store(std::string_view category, std::string_view key_id,
                                                       ByteView value) override;
  std::expected<std::optional<Bytes>, protocol::StateStoreError> load(std::string_view category,
                                                                      std::string_view key_id) override;
  std::expected<void, protocol::StateStoreError> delete_record(std::string_view category,
                                                               std::string_view key_id) override;
  std::expected<std::vector<std::string>, protocol::StateStoreError> list_keys(std::string_view category) override;

 private:
  std::shared_ptr<ProtocolStateStorageProviderProxy> provider_;
};

}  // namespace velkor::ffi
