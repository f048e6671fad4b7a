// The bodies behind the free-function exports, which need no engine object.
// Each takes the lifted arguments and hands back its result. Thread-safe.
#pragma once

#include <string>

#include "ffi/export/table_types.h"

namespace velkor::ffi::bodies {

using namespace table;

// The conformance report of the host's provider, behind a HostStateStorage.
// A provider's declared errors end up in the report; an unexpected host
// failure fails the call.
std::string run_storage_conformance(StateStorageProviderArg storage);

}  // namespace velkor::ffi::bodies
