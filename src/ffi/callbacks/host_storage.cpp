/*
 * Adapts the host's two storage providers to the engine's storage interfaces. Each operation
 * copies its view arguments into owned strings, makes one proxy call and either passes the result
 * on or translates the StorageError, with the operation and key that only the adapter knows. The
 * MLS and the state side run in parallel and differ in their error types and names, so a change to
 * one translation usually belongs in the other too. A CallbackFailure thrown by the proxy is not
 * caught here and passes through to the caller.
 */
#include "ffi/callbacks/host_storage.h"

#include <string>

namespace velkor::ffi {

namespace {

using MlsKind = mls::MlsStorageError::Kind;
using StateKind = protocol::StateStoreError::Kind;

// Meant for the three values that is_host_failure accepts: the default branch stands for
// DeleteFailed, and would give the same text to KeyNotFound or CorruptedData.
std::string_view host_failure_text(StorageError error) {
  switch (error) {
    case StorageError::StoreFailed:
      return "Store failed";
    case StorageError::LoadFailed:
      return "Load failed";
    default:
      return "Delete failed";
  }
}

// Separates the failures whose kind follows the operation from KeyNotFound and CorruptedData,
// which keep their own kind whatever was called.
bool is_host_failure(StorageError error) {
  return error == StorageError::StoreFailed || error == StorageError::LoadFailed ||
         error == StorageError::DeleteFailed;
}

// A listing that fails is a failed load.
template <typename Kind>
Kind failure_kind(StorageOperation operation, Kind store, Kind load, Kind remove) {
  // The kind follows what the engine asked for, not what the host answered. If a store call comes
  // back as LoadFailed, the result is the StoreFailed kind with the text "Load failed".
  switch (operation) {
    case StorageOperation::Store:
      return store;
    case StorageOperation::Delete:
      return remove;
    default:
      return load;
  }
}

// A listing has no single key to report, so whatever key was passed is dropped.
std::string key_text(StorageOperation operation, std::string_view key) {
  return operation == StorageOperation::ListKeys ? std::string() : std::string(key);
}

}  // namespace

mls::MlsStorageError to_mls_storage_error(StorageOperation operation, StorageError error, std::string_view key) {
  if (is_host_failure(error)) {
    // Operation and error are used separately here: the first selects the kind, the second the
    // text.
    return {failure_kind(operation, MlsKind::StoreFailed, MlsKind::LoadFailed, MlsKind::DeleteFailed),
            std::string(host_failure_text(error))};
  }
  if (error == StorageError::KeyNotFound) return {MlsKind::KeyNotFound, key_text(operation, key)};
  // Reached for CorruptedData and for a value outside the enum, so an unexpected code is reported
  // as corruption rather than as a missing key.
  return {MlsKind::CorruptedData, "Data corrupted"};
}

// Same decision order as to_mls_storage_error, with NotFound and Corrupted as the names of the
// last two kinds.
protocol::StateStoreError to_state_store_error(StorageOperation operation, StorageError error, std::string_view key) {
  if (is_host_failure(error)) {
    return {failure_kind(operation, StateKind::StoreFailed, StateKind::LoadFailed, StateKind::DeleteFailed),
            std::string(host_failure_text(error))};
  }
  if (error == StorageError::KeyNotFound) return {StateKind::NotFound, key_text(operation, key)};
  return {StateKind::Corrupted, "Data corrupted"};
}

std::expected<void, mls::MlsStorageError> HostMlsStorage::store(std::string_view name_space, std::string_view key,
                                                                ByteView value) {
  // The proxy takes references to owning types, so the views are copied into temporaries that live
  // until the call returns.
  auto stored = provider_->store(std::string(name_space), std::string(key), Bytes(value.begin(), value.end()));
  if (!stored) return std::unexpected(to_mls_storage_error(StorageOperation::Store, stored.error(), key));
  return {};
}

std::expected<std::optional<Bytes>, mls::MlsStorageError> HostMlsStorage::load(std::string_view name_space,
                                                                               std::string_view key) {
  auto loaded = provider_->load(std::string(name_space), std::string(key));
  if (!loaded) return std::unexpected(to_mls_storage_error(StorageOperation::Load, loaded.error(), key));
  // Dereferencing the expected gives the optional itself, so an absent value is returned as a
  // successful empty optional. The move avoids copying the loaded bytes.
  return std::move(*loaded);
}

std::expected<void, mls::MlsStorageError> HostMlsStorage::delete_key(std::string_view name_space,
                                                                     std::string_view key) {
  auto deleted = provider_->delete_key(std::string(name_space), std::string(key));
  if (!deleted) return std::unexpected(to_mls_storage_error(StorageOperation::Delete, deleted.error(), key));
  return {};
}

std::expected<std::vector<std::string>, mls::MlsStorageError> HostMlsStorage::list_keys(
    std::string_view name_space) {
  auto keys = provider_->list_keys(std::string(name_space));
  // The empty key is enough because key_text ignores it for ListKeys.
  if (!keys) return std::unexpected(to_mls_storage_error(StorageOperation::ListKeys, keys.error(), {}));
  return std::move(*keys);
}

std::expected<void, protocol::StateStoreError> HostStateStorage::store(std::string_view category,
                                                                       std::string_view key_id, ByteView value) {
  // The category travels in the proxy's name_space parameter and key_id in its key parameter.
  auto stored = provider_->store(std::string(category), std::string(key_id), Bytes(value.begin(), value.end()));
  if (!stored) return std::unexpected(to_state_store_error(StorageOperation::Store, stored.error(), key_id));
  return {};
}

std::expected<std::optional<Bytes>, protocol::StateStoreError> HostStateStorage::load(std::string_view category,
                                                                                      std::string_view key_id) {
  auto loaded = provider_->load(std::string(category), std::string(key_id));
  if (!loaded) return std::unexpected(to_state_store_error(StorageOperation::Load, loaded.error(), key_id));
  return std::move(*loaded);
}

std::expected<void, protocol::StateStoreError> HostStateStorage::delete_record(std::string_view category,
                                                                               std::string_view key_id) {
  // The engine's delete_record is the proxy's delete_key; both providers share one proxy template
  // and thus its method names.
  auto deleted = provider_->delete_key(std::string(category), std::string(key_id));
  if (!deleted) return std::unexpected(to_state_store_error(StorageOperation::Delete, deleted.error(), key_id));
  return {};
}

std::expected<std::vector<std::string>, protocol::StateStoreError> HostStateStorage::list_keys(
    std::string_view category) {
  auto keys = provider_->list_keys(std::string(category));
  if (!keys) return std::unexpected(to_state_store_error(StorageOperation::ListKeys, keys.error(), {}));
  return std::move(*keys);
}

}  // namespace velkor::ffi
