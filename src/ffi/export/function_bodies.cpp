#include "ffi/export/function_bodies.h"

#include "ffi/callbacks/host_storage.h"
#include "protocol/storage/storage_conformance.h"

namespace velkor::ffi::bodies {

std::string run_storage_conformance(StateStorageProviderArg storage) {
  HostStateStorage adapter(std::move(storage.proxy));
  return protocol::run_storage_conformance(adapter);
}

}  // namespace velkor::ffi::bodies
