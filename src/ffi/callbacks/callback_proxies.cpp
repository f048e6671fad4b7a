/*
 * Carries engine calls to the host through the tables in the callback registry. A call picks its
 * slot from the table registered at that moment, rejects an empty one, lowers its arguments into
 * buffers and runs the slot inside invoke_callback, which supplies the out pointer and the
 * CallStatus. The outcome then goes through check_plain_return for events and notifiers, and
 * through storage_status or storage_result for storage calls.
 */
#include "ffi/callbacks/callback_proxies.h"

#include "ffi/callbacks/callback_call.h"

namespace velkor::ffi {

namespace {

// A table slot the host left empty cannot be called.
template <typename Slot>
Slot checked(Slot slot) {
  if (slot == nullptr) throw CallbackFailure("Callback interface table has no function in the called slot");
  return slot;
}

using NotifySlot = void (*)(std::uint64_t, std::uint8_t*, CallStatus*);

// Shared by the four transport notifiers, whose slots have one signature. The slot comes as a
// pointer to member, so the function is read from the table at call time and a table registered
// later takes effect on existing handles.
template <typename Interface>
void notify(const ForeignHandle<Interface>& handle, NotifySlot Interface::VTable::*slot) {
  NotifySlot method = checked(handle.vtable().*slot);
  check_plain_return(invoke_callback<std::uint8_t>(
      [&](std::uint8_t* out, CallStatus* status) { method(handle.value(), out, status); }));
}

}  // namespace

void EventCallbackProxy::on_event(const std::string& event_json) {
  // Checked before the event is lowered, so an empty slot throws CallbackFailure before a buffer
  // exists.
  auto method = checked(handle_.vtable().on_event);
  OwnedBuffer event = lower_argument(event_json);
  check_plain_return(invoke_callback<std::uint8_t>(
      [&](std::uint8_t* out, CallStatus* status) { method(handle_.value(), event.take(), out, status); }));
}

void BleTransportCallbackProxy::on_fragments_available() {
  notify(handle_, &BleTransportCallbackVTable::on_fragments_available);
}

void WifiDirectTransportCallbackProxy::on_messages_available() {
  notify(handle_, &WifiDirectTransportCallbackVTable::on_messages_available);
}

void ReticulumTransportCallbackProxy::on_messages_available() {
  notify(handle_, &ReticulumTransportCallbackVTable::on_messages_available);
}

void NostrTransportCallbackProxy::on_messages_available() {
  notify(handle_, &NostrTransportCallbackVTable::on_messages_available);
}

template <typename Interface>
std::expected<void, StorageError> StorageProviderProxy<Interface>::store(const std::string& name_space,
                                                                         const std::string& key, const Bytes& data) {
  auto method = checked(handle_.vtable().store);
  // All three arguments are lowered before the lambda runs, so a throw while lowering happens
  // before the host is called. take() gives each buffer up only as the call is made.
  OwnedBuffer ns_arg = lower_argument(name_space);
  OwnedBuffer key_arg = lower_argument(key);
  OwnedBuffer data_arg = lower_argument(data);
  return storage_status(invoke_callback<std::uint8_t>([&](std::uint8_t* out, CallStatus* status) {
    method(handle_.value(), ns_arg.take(), key_arg.take(), data_arg.take(), out, status);
  }));
}

template <typename Interface>
std::expected<std::optional<Bytes>, StorageError> StorageProviderProxy<Interface>::load(const std::string& name_space,
                                                                                        const std::string& key) {
  auto method = checked(handle_.vtable().load);
  OwnedBuffer ns_arg = lower_argument(name_space);
  OwnedBuffer key_arg = lower_argument(key);
  // A missing key is a success holding an empty optional, not a StorageError.
  return storage_result<std::optional<Bytes>>(invoke_callback<ByteBuffer>(
      [&](ByteBuffer* out, CallStatus* status) { method(handle_.value(), ns_arg.take(), key_arg.take(), out, status); }));
}

template <typename Interface>
std::expected<void, StorageError> StorageProviderProxy<Interface>::delete_key(const std::string& name_space,
                                                                              const std::string& key) {
  // The slot ends in an underscore because delete is a C++ keyword.
  auto method = checked(handle_.vtable().delete_);
  OwnedBuffer ns_arg = lower_argument(name_space);
  OwnedBuffer key_arg = lower_argument(key);
  return storage_status(invoke_callback<std::uint8_t>([&](std::uint8_t* out, CallStatus* status) {
    method(handle_.value(), ns_arg.take(), key_arg.take(), out, status);
  }));
}

template <typename Interface>
std::expected<std::vector<std::string>, StorageError> StorageProviderProxy<Interface>::list_keys(
    const std::string& name_space) {
  auto method = checked(handle_.vtable().list_keys);
  OwnedBuffer ns_arg = lower_argument(name_space);
  return storage_result<std::vector<std::string>>(invoke_callback<ByteBuffer>(
      [&](ByteBuffer* out, CallStatus* status) { method(handle_.value(), ns_arg.take(), out, status); }));
}

// The member templates are defined only in this file, so another storage interface needs its own
// instantiation here or its users fail to link.
template class StorageProviderProxy<MlsStorageProviderInterface>;
template class StorageProviderProxy<ProtocolStateStorageProviderInterface>;

}  // namespace velkor::ffi
