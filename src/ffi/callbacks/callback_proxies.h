// The engine-side objects that stand for a host callback handle: the event
// sink, the four link notifiers and the two storage providers. Each holds
// its handle (released through the table's free slot with the last shared
// reference) and turns every call into one table call with fresh argument
// buffers. Thread-safe as far as the host's implementation is; no locks.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ffi/api/host_callbacks.h"
#include "ffi/callbacks/callback_registry.h"
#include "ffi/callbacks/foreign_handle.h"
#include "ffi/callbacks/storage_error.h"
#include "platform/base/bytes.h"

namespace velkor::ffi {

class EventCallbackProxy final : public EventCallback {
 public:
  using Interface = EventCallbackInterface;
  explicit EventCallbackProxy(std::uint64_t handle) : handle_(handle) {}
  void on_event(const std::string& event_json) override;

 private:
  ForeignHandle<EventCallbackInterface> handle_;
};

class BleTransportCallbackProxy final : public BleTransportCallback {
 public:
  using Interface = BleTransportCallbackInterface;
  explicit BleTransportCallbackProxy(std::uint64_t handle) : handle_(handle) {}
  void on_fragments_available() override;

 private:
  ForeignHandle<BleTransportCallbackInterface> handle_;
};

class WifiDirectTransportCallbackProxy final : public WifiDirectTransportCallback {
 public:
  using Interface = WifiDirectTransportCallbackInterface;
  explicit WifiDirectTransportCallbackProxy(std::uint64_t handle) : handle_(handle) {}
  void on_messages_available() override;

 private:
  ForeignHandle<WifiDirectTransportCallbackInterface> handle_;
};

class ReticulumTransportCallbackProxy final : public ReticulumTransportCallback {
 public:
  using Interface = ReticulumTransportCallbackInterface;
  explicit ReticulumTransportCallbackProxy(std::uint64_t handle) : handle_(handle) {}
  void on_messages_available() override;

 private:
  ForeignHandle<ReticulumTransportCallbackInterface> handle_;
};

class NostrTransportCallbackProxy final : public NostrTransportCallback {
 public:
  using Interface = NostrTransportCallbackInterface;
  explicit NostrTransportCallbackProxy(std::uint64_t handle) : handle_(handle) {}
  void on_messages_available() override;

 private:
  ForeignHandle<NostrTransportCallbackInterface> handle_;
};

// A host key-value store; the slot order is store, load, delete, list_keys.
template <typename HostInterface>
class StorageProviderProxy {
 public:
  using Interface = HostInterface;
  explicit StorageProviderProxy(std::uint64_t handle) : handle_(handle) {}

  std::expected<void, StorageError> store(const std::string& name_space, const std::string& key, const Bytes& data);
  // None when the host has no value under the key.
  std::expected<std::optional<Bytes>, StorageError> load(const std::string& name_space, const std::string& key);
  std::expected<void, StorageError> delete_key(const std::string& name_space, const std::string& key);
  std::expected<std::vector<std::string>, StorageError> list_keys(const std::string& name_space);

 private:
  ForeignHandle<HostInterface> handle_;
};

using MlsStorageProviderProxy = StorageProviderProxy<MlsStorageProviderInterface>;
using ProtocolStateStorageProviderProxy = StorageProviderProxy<ProtocolStateStorageProviderInterface>;

extern template class StorageProviderProxy<MlsStorageProviderInterface>;
extern template class StorageProviderProxy<ProtocolStateStorageProviderInterface>;

}  // namespace velkor::ffi
