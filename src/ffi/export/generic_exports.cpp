// The exports with fixed signatures: buffers, handle clone and free, the
// callback-table registrations, the contract version and the futures.
#include <cstdint>

#include "ffi/boundary/byte_buffer.h"
#include "ffi/boundary/call_frame.h"
#include "ffi/boundary/future.h"
#include "ffi/boundary/object_handle.h"
#include "ffi/callbacks/callback_registry.h"
#include "ffi/export/callback_reentry.h"
#include "ffi/export/export_table.h"
#include "ffi/export/table_types.h"
#include "velkor/velkor.h"

namespace velkor::ffi::table {

namespace {

// Reaches the host only through ffi_velkor_bind_bind_contract_version.
constexpr std::uint32_t kContractVersion = 30;

// For the entry points without a call status: a failure (a null handle)
// has nowhere to be reported and leaves everything as it was.
template <typename F>
void without_status(F&& body) noexcept {
  // The null status tells guarded that there is nowhere to write an outcome. Poll, cancel and free
  // of the futures come through here, while complete has a status and calls guarded itself.
  // Because the wrapper is noexcept, an exception that got past guarded would end the process
  // instead of unwinding into the host's frames.
  guarded<void>(nullptr, std::forward<F>(body));
}

}  // namespace

extern "C" {

// The work runs in a lambda inside guarded, as in the other buffer calls, so a failure is reported
// through status and does not cross the C boundary as an exception.
VELKOR_EXPORT ByteBuffer ffi_velkor_bind_buffer_alloc(std::uint64_t size, CallStatus* status) {
  return guarded<ByteBuffer>(status, [&] { return buffer_alloc(size); });
}

// Gives the host's bytes the ByteBuffer form, the one that buffer_reserve and buffer_free accept.
VELKOR_EXPORT ByteBuffer ffi_velkor_bind_buffer_from_bytes(ForeignBytes bytes, CallStatus* status) {
  return guarded<ByteBuffer>(status, [&] { return buffer_from_foreign(bytes); });
}

// The struct arrives by value, so the host's own copy still looks the same afterwards. It must not
// be used or freed a second time.
VELKOR_EXPORT void ffi_velkor_bind_buffer_free(ByteBuffer buffer, CallStatus* status) {
  guarded<void>(status, [&] { buffer_free(buffer); });
}

// Takes one buffer struct and returns another. The host has to carry on with the returned one and
// drop the one it passed in, since growing may have replaced the storage that the old struct
// describes.
VELKOR_EXPORT ByteBuffer ffi_velkor_bind_buffer_reserve(ByteBuffer buffer, std::uint64_t additional,
                                                        CallStatus* status) {
  return guarded<ByteBuffer>(status, [&] { return buffer_reserve(buffer, additional); });
}

// Needs neither a status nor guarded, because returning a compile-time constant cannot fail.
VELKOR_EXPORT std::uint32_t ffi_velkor_bind_bind_contract_version() { return kContractVersion; }

// The interface type selects the registry, so each kind of callback table is set apart from the
// others. There is no CallStatus here or in the other registrations, so the host gets no result
// back from them.
VELKOR_EXPORT void bind_velkor_bind_fn_init_callback_vtable_eventcallback(const EventCallbackVTable* vtable) {
  CallbackRegistry<EventCallbackInterface>::set(vtable);
}

// The end of the symbol is the callback's name in lower case: BleTransportCallback gives
// bletransportcallback. The host looks the function up by that exact spelling, so renaming it
// breaks the binding.
VELKOR_EXPORT void bind_velkor_bind_fn_init_callback_vtable_bletransportcallback(
    const BleTransportCallbackVTable* vtable) {
  CallbackRegistry<BleTransportCallbackInterface>::set(vtable);
}

VELKOR_EXPORT void bind_velkor_bind_fn_init_callback_vtable_wifidirecttransportcallback(
    const WifiDirectTransportCallbackVTable* vtable) {
  CallbackRegistry<WifiDirectTransportCallbackInterface>::set(vtable);
}

VELKOR_EXPORT void bind_velkor_bind_fn_init_callback_vtable_reticulumtransportcallback(
    const ReticulumTransportCallbackVTable* vtable) {
  CallbackRegistry<ReticulumTransportCallbackInterface>::set(vtable);
}

VELKOR_EXPORT void bind_velkor_bind_fn_init_callback_vtable_nostrtransportcallback(
    const NostrTransportCallbackVTable* vtable) {
  CallbackRegistry<NostrTransportCallbackInterface>::set(vtable);
}

// Covers MlsStorageProvider only; a host that also supplies a ProtocolStateStorageProvider has to
// register that table with its own call.
VELKOR_EXPORT void bind_velkor_bind_fn_init_callback_vtable_mlsstorageprovider(
    const MlsStorageProviderVTable* vtable) {
  CallbackRegistry<MlsStorageProviderInterface>::set(vtable);
}

VELKOR_EXPORT void bind_velkor_bind_fn_init_callback_vtable_protocolstatestorageprovider(
    const ProtocolStateStorageProviderVTable* vtable) {
  CallbackRegistry<ProtocolStateStorageProviderInterface>::set(vtable);
}

}  // extern "C"

// Clone and free of each object, on the content its handle holds. A clone
// of a handle being released fails (status 2, null) rather than revive it;
// a free of it does nothing.
#define VELKOR_HANDLE_EXPORTS(object)                                                                         \
  extern "C" VELKOR_EXPORT VelkorHandle bind_velkor_bind_fn_clone_##object(VelkorHandle handle,               \
                                                                           CallStatus* status) {              \
    return guarded<void*>(status, [&] {                                                                       \
      if (!HandleBox<objects::object::Content>::add_ref(handle)) raise_called_from_callback();                \
      return handle;                                                                                          \
    });                                                                                                       \
  }                                                                                                           \
  extern "C" VELKOR_EXPORT void bind_velkor_bind_fn_free_##object(VelkorHandle handle, CallStatus* status) {  \
    guarded<void>(status, [&] { HandleBox<objects::object::Content>::release(handle); });                     \
  }

// Expands the macro once for each object in the list. The entry is both pasted into the symbols
// and used as a name inside objects, so an entry foo would give bind_velkor_bind_fn_clone_foo and
// bind_velkor_bind_fn_free_foo, both working on objects::foo::Content. A clone returns the same
// handle value after adding a reference, so equal handles still count separately: an original and
// two clones need three frees.
VELKOR_OBJECTS(VELKOR_HANDLE_EXPORTS)

#define VELKOR_FUTURE_EXPORTS(suffix, CRet)                                                                   \
  extern "C" VELKOR_EXPORT void ffi_velkor_bind_future_poll_##suffix(                                        \
      VelkorFutureHandle handle, VelkorFutureContinuation continuation, void* data) {                         \
    without_status([&] { FutureHandle<CRet>::get(handle)->poll(continuation, data); });                       \
  }                                                                                                           \
  extern "C" VELKOR_EXPORT CRet ffi_velkor_bind_future_complete_##suffix(                 \
      VelkorFutureHandle handle, CallStatus* status) {                                                        \
    return guarded<CRet>(status, [&] { return FutureHandle<CRet>::get(handle)->complete(status); });         \
  }                                                                                                           \
  extern "C" VELKOR_EXPORT void ffi_velkor_bind_future_cancel_##suffix(VelkorFutureHandle handle) {          \
    without_status([&] { FutureHandle<CRet>::get(handle)->cancel(); });                                       \
  }                                                                                                           \
  extern "C" VELKOR_EXPORT void ffi_velkor_bind_future_free_##suffix(VelkorFutureHandle handle) {            \
    without_status([&] { FutureHandle<CRet>::free(handle); });                                                \
  }

VELKOR_FUTURE_TYPES(VELKOR_FUTURE_EXPORTS)

}  // namespace velkor::ffi::table
