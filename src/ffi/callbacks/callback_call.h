// One call into a host callback table: a fresh status and result buffer,
// then the interpretation of what the host wrote. The engine owns the
// result and error buffers afterwards and releases them. Every way the
// host can break the contract ends as a CallbackFailure. Stateless.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "ffi/api/host_callbacks.h"
#include "ffi/boundary/byte_buffer.h"
#include "ffi/boundary/value_codec.h"
#include "ffi/callbacks/storage_error.h"
#include "velkor/velkor.h"

namespace velkor::ffi {

// What a callback method wrote: its status and result, owned by the engine.
struct CallbackReturn {
  std::int8_t code = 0;
  OwnedBuffer error;
  OwnedBuffer result;
};

// A method without a declared error: code 0 succeeds (whatever error_buf
// holds), code 1 fails with "Callback interface method returned unexpected
// error", any other code with "Callback interface failure: " and the text.
void check_plain_return(CallbackReturn returned);

// A storage method: code 0 succeeds, code 1 gives the lifted StorageError,
// any other code fails with error_buf as its text.
std::expected<void, StorageError> storage_status(const CallbackReturn& returned);

// As storage_status, then the result lifted whole on success.
template <typename T>
std::expected<T, StorageError> storage_result(const CallbackReturn& returned);

// The bytes the host wrote; a malformed buffer is the host's failure.
ByteView host_bytes(const OwnedBuffer& buffer);

// A host-written StorageError, or a CallbackFailure reporting why it could
// not be lifted.
StorageError lift_storage_error(const OwnedBuffer& error_buf);

// Runs `call(out_return, status)` against a fresh status; `Out` is the
// result slot type (ByteBuffer for a method with a result, std::uint8_t
// otherwise).
template <typename Out, typename Call>
CallbackReturn invoke_callback(Call&& call) {
  CallStatus status{0, kEmptyBuffer};
  Out out{};
  std::forward<Call>(call)(&out, &status);
  CallbackReturn returned{status.code, OwnedBuffer(status.error_buf), {}};
  if constexpr (std::is_same_v<Out, ByteBuffer>) returned.result = OwnedBuffer(out);
  return returned;
}

// An argument for the host, in a fresh buffer that the host frees once it
// has been handed over.
template <typename T>
OwnedBuffer lower_argument(const T& value) {
  return OwnedBuffer(buffer_from(lower_whole(value)));
}

template <typename T>
std::expected<T, StorageError> storage_result(const CallbackReturn& returned) {
  if (auto status = storage_status(returned); !status) return std::unexpected(status.error());
  auto lifted = lift_whole<T>(host_bytes(returned.result));
  if (!lifted) throw CallbackFailure(lifted.error().reason);
  return std::move(*lifted);
}

}  // namespace velkor::ffi
