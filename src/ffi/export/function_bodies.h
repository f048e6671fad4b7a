// The bodies behind the free-function exports, which need no engine object.
// Each takes the lifted arguments and hands back its result. Thread-safe.
#pragma once

#include <expected>
#include <string>

#include "ffi/export/table_types.h"

namespace velkor::ffi::bodies {

using namespace table;

// The conformance report of the host's provider, behind a HostStateStorage.
// A provider's declared errors end up in the report; an unexpected host
// failure fails the call.
std::string run_storage_conformance(StateStorageProviderArg storage);

// The identity functions a host uses without an engine; every failure of
// the MLS component is an Mls error with its text.
std::expected<std::string, VelkorError> derive_address(Bytes public_key);
std::expected<ParsedInvite, VelkorError> parse_invite(std::string invite);
// The address of the identity the assertion speaks for.
std::expected<std::string, VelkorError> verify_identity_assertion(Bytes assertion);

}  // namespace velkor::ffi::bodies
