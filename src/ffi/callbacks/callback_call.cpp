/*
 * Turns the status a host callback wrote into success, a StorageError value or a thrown
 * CallbackFailure. Error bytes are reached through host_bytes, so a malformed buffer surfaces as a
 * CallbackFailure too, not as an InternalFault.
 */
#include "ffi/callbacks/callback_call.h"

#include "platform/base/internal_fault.h"

namespace velkor::ffi {

ByteView host_bytes(const OwnedBuffer& buffer) {
  try {
    return buffer.view();
  } catch (const InternalFault& fault) {
    throw CallbackFailure(fault.what());
  }
}

void check_plain_return(CallbackReturn returned) {
  if (returned.code == 0) return;
  if (returned.code == 1) throw CallbackFailure("Callback interface method returned unexpected error");
  throw CallbackFailure("Callback interface failure: " + std::string(as_text(host_bytes(returned.error))));
}

std::expected<void, StorageError> storage_status(const CallbackReturn& returned) {
  if (returned.code == 0) return {};
  if (returned.code == 1) return std::unexpected(lift_storage_error(returned.error));
  throw CallbackFailure(std::string(as_text(host_bytes(returned.error))));
}

StorageError lift_storage_error(const OwnedBuffer& error_buf) {
  // Lifting whole means bytes left over after the error also end in the throw below.
  auto lifted = lift_whole<StorageError>(host_bytes(error_buf));
  if (!lifted) throw CallbackFailure("Failed to lift the storage callback's error: " + lifted.error().reason);
  return *lifted;
}

}  // namespace velkor::ffi
